"""Suites that the skip rules are checked on; only the classes that a test names run."""

import unittest


class Runs(unittest.TestCase):
    def test_runs(self):
        self.assertEqual(2 + 2, 4)


class Skips(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise unittest.SkipTest("the probe skips on purpose")

    def test_never_runs(self):
        self.fail("a skipped class ran")


class Fails(unittest.TestCase):
    def test_fails(self):
        self.fail("the probe fails on purpose")


class Empty(unittest.TestCase):
    pass
