"""The control service's Windows layer, cross-built and run under Wine through its probe.

Usage: platform_wine_test.py <cross-build folder>

What Wine cannot show: a console window closing (it has none to close here; Ctrl+C is shown, and
the close goes to the same handler), and accept running out of descriptors.
"""

import os
import select
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', '..', 'tests', 'support', 'windows'))
from wine import WineTestCase, main  # noqa: E402


class ControlLayerUnderWine(WineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.probe_program = cls.built('test-programs', 'control_platform_probe.exe')

    def probe(self, *arguments):
        run = self.wine.run(self.probe_program, *arguments)
        self.assertEqual(run.status, 0, run.stdout + run.stderr)
        return run.stdout.replace('\r\n', '\n').splitlines()

    def test_sockets_wake_ups_threads_and_clock(self):
        before = time.time()
        lines = self.probe('sockets')
        after = time.time()
        *steps, clock = lines
        self.assertEqual(steps, [
            'listener private',
            # (listener ready, wake-up raised)
            'idle 00',
            'nothing waiting nothing',
            'connection 10',
            'accepted private blocking',
            'raised 01',
            'still raised 1',
            'cleared 00',
            # The reader stays blocked until the cut, then wakes; the client sees the end.
            'cut woke client got 0',
            'drain limit left data',
            'drain read on to the time',
            'drain ended at the close',
            'thread stack 1048576',
        ])
        label, seconds = clock.split()
        self.assertEqual(label, 'utc')
        self.assertLessEqual(before - 1, int(seconds))
        self.assertLessEqual(int(seconds), after + 1)

    def test_regular_files_only(self):
        folder = 'C:\\загрузки'
        os.makedirs(self.wine.host_path(folder + '\\папка'), exist_ok=True)
        with open(self.wine.host_path(folder + '\\файл 1.txt'), 'wb') as f:
            f.write('привет, мир'.encode())
        cases = {
            folder + '\\файл 1.txt': 'size 20 привет, мир',
            folder + '\\папка': 'none',
            folder + '\\нет.txt': 'none',
            'NUL': 'none',
            'CON': 'none',
        }
        for path, expected in cases.items():
            with self.subTest(path):
                self.assertEqual(self.probe('file', path), [expected])

    def test_a_child_inherits_none_of_the_sockets(self):
        # An ordinary inheritable socket first: it shows that a child started with inheritance on
        # does receive sockets; then the listener, an accepted connection and the wake-up.
        self.assertEqual(self.probe('inherit'), ['present absent absent absent'])

    def test_ctrl_c_wakes_the_waiting_thread_instead_of_ending_the_program(self):
        # Wine turns SIGINT into the console's Ctrl+C event.
        program = subprocess.Popen([self.wine.loader, self.probe_program, 'interrupt'],
                                   env=self.wine.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            readable, _, _ = select.select([program.stdout], [], [], 60)
            self.assertTrue(readable, 'the probe never became ready')
            self.assertEqual(program.stdout.readline().rstrip(b'\r\n'), b'ready')
            program.send_signal(signal.SIGINT)
            out, err = program.communicate(timeout=60)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait(timeout=60)
        self.assertEqual((program.returncode, out.replace(b'\r\n', b'\n')),
                         (0, b'interrupted\n'), err)


if __name__ == '__main__':
    main(__doc__)
