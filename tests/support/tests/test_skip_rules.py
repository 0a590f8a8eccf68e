"""The skip rules of the test command, forced on tests that skip on purpose (skip_probe/).

The probe project registers its tests with the build's own helpers (quolt_test, quolt_script_test)
and runs under real CTest, without and with CI: a skip shows as skipped, and with CI set as a
failure that names the skip's reason. The count that ends the test command (ctest_skips.py) reads
the same runs' reports.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "skip_probe")
SUPPORT = os.path.dirname(HERE)
RUNNER = os.path.join(SUPPORT, "unittest_runner.py")
COUNTER = os.path.join(SUPPORT, "ctest_skips.py")
REASON = "skips on purpose"


def environment(ci):
    """This process's environment, with CI set or not, and without a skip note of an outer run."""
    env = {name: value for name, value in os.environ.items()
           if name not in ("CI", "QUOLT_SKIP_NOTE")}
    if ci:
        env["CI"] = "1"
    return env


def run(args, ci=False, timeout=120, env=None, cwd=None):
    return subprocess.run(args, env=env or environment(ci), cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, check=False)


class RunnerTest(unittest.TestCase):
    """unittest_runner.py's exit status, as `python3 -m unittest` would be called."""

    def test_statuses(self):
        cases = [
            # names, CI set, status, texts on standard error, reason noted for skippable.sh
            (["probe_suite.Runs"], False, 0, [], False),
            (["probe_suite.Runs"], True, 0, [], False),
            (["probe_suite.Runs", "probe_suite.Skips"], False, 77, [REASON], True),
            (["probe_suite.Runs", "probe_suite.Skips"], True, 1, ["skipped with CI set", REASON],
             False),
            # A failure is a failure, skips or not.
            (["probe_suite.Skips", "probe_suite.Fails"], False, 1, ["fails on purpose"], False),
            (["probe_suite.Empty"], False, 1, ["no test ran"], False),
            (["probe_exits"], False, 1, [], False),
        ]
        for names, ci, status, texts, noted in cases:
            with self.subTest(names=names, ci=ci), tempfile.NamedTemporaryFile("r") as note:
                env = dict(environment(ci), QUOLT_SKIP_NOTE=note.name)
                finished = run([sys.executable, "-B", RUNNER, *names], env=env, cwd=PROBE)
                self.assertEqual(finished.returncode, status, finished.stderr)
                for text in texts:
                    self.assertIn(text, finished.stderr)
                self.assertEqual(REASON in note.read(), noted)


class CTestTest(unittest.TestCase):
    """The probe project under CTest: each test's outcome without CI and with CI set."""

    # test: (status without CI, status with CI), as CTest's JUnit report has them
    OUTCOMES = {
        "Probe.Runs": ("run", "run"),
        "Probe.Skips": ("notrun", "fail"),
        "Probe.Off": ("disabled", "disabled"),
        "ProbeEnvironment.NeverRuns": ("notrun", "fail"),
        "probe_suite": ("notrun", "fail"),
        "probe_suite_runs": ("run", "run"),
        "probe_script_skips": ("notrun", "fail"),
        # A failing command's 77 is no skip, with or without CI.
        "probe_script_status_77": ("fail", "fail"),
    }

    @classmethod
    def setUpClass(cls):
        cls.build = tempfile.mkdtemp(prefix="quolt-skip-probe-")
        configure = ["cmake", "-S", PROBE, "-B", cls.build]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        if shutil.which("ccache"):
            configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
        for command in (configure, ["cmake", "--build", cls.build, "--parallel", "1"]):
            done = run(command, timeout=600)
            if done.returncode != 0:
                shutil.rmtree(cls.build, ignore_errors=True)
                raise AssertionError(f"{command} failed:\n{done.stdout}{done.stderr}")
        cls.reports = {ci: cls.ctest(f"all-{ci}", ci) for ci in (False, True)}
        cls.passing = cls.ctest("passing", False, "-R", r"^(Probe\.Runs|probe_suite_runs)$")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build, ignore_errors=True)

    @classmethod
    def ctest(cls, name, ci, *args):
        report = os.path.join(cls.build, name + ".xml")
        run(["ctest", "--test-dir", cls.build, "--output-junit", report, *args], ci, timeout=300)
        return report

    @staticmethod
    def outcomes(report):
        return {case.get("name"): (case.get("status"), case.findtext("system-out") or "")
                for case in ElementTree.parse(report).getroot().iter("testcase")}

    def test_skips_are_skipped_without_ci_and_fail_with_ci(self):
        for ci in (False, True):
            outcomes = self.outcomes(self.reports[ci])
            self.assertEqual(set(outcomes), set(self.OUTCOMES))
            for test, expected in self.OUTCOMES.items():
                with self.subTest(test=test, ci=ci):
                    status, output = outcomes[test]
                    self.assertEqual(status, expected[ci], output)
                    if expected == ("notrun", "fail"):
                        self.assertIn(REASON, output)
                        if ci:
                            self.assertIn("skipped with CI set", output)

    def test_count_of_skipped_tests(self):
        cases = [
            # reports, CI set, status, tests named, last line
            ([self.reports[False]], False, 0, ["Probe.Skips", "probe_script_skips"],
             "5 tests skipped"),
            ([self.reports[False]], True, 1, ["Probe.Skips", "probe_script_skips"],
             "5 tests skipped"),
            # With CI set the rules turn skips into failures; a disabled test is left to the count.
            ([self.reports[True]], True, 1, ["Probe.Off"], "1 test skipped"),
            ([self.reports[False], self.reports[True]], False, 0, [], "6 tests skipped"),
            ([self.passing], True, 0, [], "0 tests skipped"),
            ([os.path.join(self.build, "missing.xml")], False, 1, [], None),
        ]
        for reports, ci, status, named, last in cases:
            with self.subTest(reports=[os.path.basename(r) for r in reports], ci=ci):
                counted = run([sys.executable, "-B", COUNTER, *reports], ci)
                self.assertEqual(counted.returncode, status, counted.stdout + counted.stderr)
                for test in named:
                    self.assertIn(f"skipped: {test} (", counted.stdout)
                if last:
                    self.assertEqual(counted.stdout.splitlines()[-1], last)


if __name__ == "__main__":
    unittest.main()
