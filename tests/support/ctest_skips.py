#!/usr/bin/env python3
"""Counts the tests that CTest did not run, over the JUnit reports of the test command's CTest runs.

    ctest_skips.py <report.xml>...

Prints each such test (skipped, or disabled) with CTest's reason, then "<N> tests skipped" as the
last line. Exits 1 when the environment variable CI is set and N > 0, since a CI run proves only
what it runs, or when a report cannot be read.
"""

import os
import sys
import xml.etree.ElementTree as ElementTree


def did_not_run(report):
    """(test name, CTest's reason) for each test of a report that did not run."""
    for case in ElementTree.parse(report).getroot().iter("testcase"):
        status = case.get("status")
        if status == "notrun":
            skipped = case.find("skipped")
            yield case.get("name"), skipped.get("message") if skipped is not None else status
        elif status == "disabled":
            yield case.get("name"), "disabled"


def main(reports):
    skipped = []
    for report in reports:
        try:
            skipped += [(name, reason, report) for name, reason in did_not_run(report)]
        except (OSError, ElementTree.ParseError) as error:
            print(f"cannot read the CTest report {report}: {error}", file=sys.stderr)
            return 1
    for name, reason, report in skipped:
        print(f"skipped: {name} ({reason}; {report})", flush=True)
    failed = bool(skipped) and bool(os.environ.get("CI"))
    if failed:
        print("FAILED: CI is set, and with CI set every test must run", file=sys.stderr, flush=True)
    print(f"{len(skipped)} {'test' if len(skipped) == 1 else 'tests'} skipped", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
