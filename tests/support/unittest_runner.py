#!/usr/bin/env python3
"""Runs Python unittest suites for CTest under the skip rule of our test command.

    unittest_runner.py [unittest options] <module or test name>...

takes what `python3 -m unittest` takes. Exit status:
  0   every test ran and passed;
  1   a test failed or erred, or no test ran at all;
  77  some tests were skipped (the tests' SKIP_RETURN_CODE), so that CTest shows the suite as
      skipped: unittest itself exits 0 then, and CTest would call it passed;
  1   for a skip too when the environment variable CI is set: a CI run proves only what it runs.

A skip also leaves its reasons in the file that QUOLT_SKIP_NOTE names, if it is set: skippable.sh
takes a 77 as a skip only with that note.
"""

import os
import sys
import unittest

SKIPPED = 77


def _ci_run():
    return bool(os.environ.get("CI"))


def exit_status(result):
    """The status above for a finished unittest result; says why on standard error."""
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        reasons = [f"{test}: {reason}" for test, reason in result.skipped]
        if _ci_run():
            print(f"FAILED: {len(reasons)} skipped with CI set, where every test must run:",
                  *reasons, sep="\n  ", file=sys.stderr)
            return 1
        print(f"SKIPPED: {len(reasons)}:", *reasons, sep="\n  ", file=sys.stderr)
        note = os.environ.get("QUOLT_SKIP_NOTE")
        if note:
            with open(note, "w", encoding="utf-8") as handle:
                handle.write("\n".join(reasons) + "\n")
        return SKIPPED
    if result.testsRun == 0:
        print("FAILED: no test ran", file=sys.stderr)
        return 1
    return 0


def main(module=None, argv=None, **options):
    """Runs the suites named on the command line (with `module`, that module's tests) and exits."""
    try:
        program = unittest.main(module=module, argv=argv, exit=False, **options)
    except SystemExit as stop:
        # unittest's own exits (a bad command line) and anything a test module ends with at
        # import: a 77 from there is no skip.
        sys.exit(1 if stop.code == SKIPPED else stop.code)
    sys.exit(exit_status(program.result))


if __name__ == "__main__":
    # As `python3 -m unittest`: the suites are imported from the working directory.
    sys.path[0] = os.getcwd()
    main(argv=["python3 -m unittest"] + sys.argv[1:])
