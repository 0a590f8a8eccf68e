"""The Windows half of core's child-process facility, cross-built and run under Wine.

Usage: process_wine_test.py <cross-build folder>

process_probe.exe is both the parent, which runs one case through the facility and prints what it
saw, and the child it starts.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', 'tests', 'support', 'windows'))
from wine import WineTestCase, main  # noqa: E402


class ProcessUnderWine(WineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.probe = cls.built('test-programs', 'process_probe.exe')

    def case(self, name):
        run = self.wine.run(self.probe, 'parent', name)
        self.assertEqual(run.status, 0, run.stderr)
        # Wine gives every new process its own WINE* variables and SystemDrive, whatever the
        # parent passed.
        return ''.join(line for line in run.stdout.replace('\r\n', '\n').splitlines(True)
                       if not line.startswith(('WINE', 'SystemDrive=')))

    def test_cases(self):
        cases = {
            # Lines through the pipes; the error output is read meanwhile and kept.
            'echo': 'line first\nline second line\nstatus 0\nerrors 32\n',
            # Only the given environment, non-ASCII values intact.
            'environment': 'QUOLT_A=1\nQUOLT_B=Иван Петров\nSystemRoot=C:\\windows\n',
            'deadline': ('read timed out\nrun timed out\nendless output timed out\nkilled 137\n'
                         'exit 7\n'),
            # Writing to a child that has ended is an error; so is a program that does not exist.
            'dead': 'write failed\nstart failed\n',
            # An inheritable handle of the parent that is not in the child's list stays ours.
            'inherit': 'writer closed\n',
            'threads': 'ok\nok\nok\nok\n',
            # Signalled from another thread while one reads: ended as by kill().
            'signal': 'output ended\nstatus 137\n',
        }
        for name, transcript in cases.items():
            with self.subTest(name):
                self.assertEqual(self.case(name), transcript)


if __name__ == '__main__':
    main(__doc__)
