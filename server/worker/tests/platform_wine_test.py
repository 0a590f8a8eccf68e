"""The worker's Windows layer, cross-built and run under Wine through its probe.

Usage: platform_wine_test.py <cross-build folder>
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', 'tests', 'support', 'windows'))
from wine import WineTestCase, main  # noqa: E402


class WorkerLayerUnderWine(WineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.probe_program = cls.built('test-programs', 'worker_platform_probe.exe')

    def test_only_the_protocol_stream_reaches_standard_output(self):
        run = self.wine.run(self.probe_program, 'take')
        self.assertEqual(run.status, 0, run.stderr)
        # Byte for byte: binary, one line, nothing else.
        self.assertEqual(run.stdout, '{"event": "complete"}\n')
        for stray in ('stray printf', 'stray cout', 'stray descriptor', 'stray handle'):
            self.assertIn(stray, run.stderr)

    def test_a_write_after_the_reader_went_away_fails_without_ending_the_process(self):
        probe = subprocess.Popen([self.wine.loader, self.probe_program, 'reader-gone'],
                                 env=self.wine.env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(probe.stdout.readline(), b'ready\n')
            probe.stdout.close()
            probe.stdin.write(b'go\n')
            probe.stdin.close()
            status = probe.wait(timeout=120)
            errors = probe.stderr.read().decode('utf-8', 'replace')
        finally:
            if probe.poll() is None:
                probe.kill()
                probe.wait(timeout=60)
            probe.stderr.close()
        self.assertEqual(status, 0, errors)
        self.assertIn('write failed', errors)


if __name__ == '__main__':
    main(__doc__)
