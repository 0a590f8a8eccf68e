"""The setup engine's Windows layer, cross-built and run under Wine through its probe.

Usage: platform_wine_test.py <cross-build folder>
"""

import getpass
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', 'tests', 'support', 'windows'))
from wine import WineTestCase, main  # noqa: E402


class Listener:
    """A loopback TCP listener that accepts one connection and keeps what it reads."""

    def __init__(self):
        self.server = socket.create_server(('127.0.0.1', 0))
        self.server.settimeout(60)
        self.port = self.server.getsockname()[1]
        self.received = b''
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self):
        try:
            connection, _ = self.server.accept()
        except OSError:
            return
        with connection:
            connection.settimeout(60)
            # Read until the peer ends the connection: the probe's "hello", or its shutdown.
            while True:
                try:
                    data = connection.recv(4096)
                except OSError:
                    return
                if not data:
                    return
                self.received += data

    def close(self):
        # The probe has connected and ended by now, but on a busy machine the thread may not
        # have accepted yet: the listening socket stays until the thread is done with it (at
        # most the accept time-out when the probe never came).
        self.thread.join(timeout=60)
        self.server.close()


# Cursor and erase sequences that Wine's console writes to a terminal; it moves the cursor forward
# in place of writing spaces.
TERMINAL_CONTROL = re.compile(r'\x1b\[([0-9;?]*)([A-Za-z])')


def _plain(match):
    if match.group(2) == 'C':
        return ' ' * int(match.group(1) or '1')
    return ''


def on_terminal(wine, program, argument, steps, limit=60):
    """Runs `program argument` with a new terminal as its standard streams, so that Wine gives it a
    console. For each (text, action) step, waits until the output since the previous step shows
    `text`, then sends the signal that `action` names or types the bytes it holds. Keys wait
    until Wine's console reads the terminal (it switches the terminal's own echo off for that):
    typed before, they would meet the terminal's line editing instead of the console. Returns
    the exit status (None if the program did not end within `limit` seconds) and the output
    without terminal control sequences.
    """
    controller, terminal = os.openpty()
    process = subprocess.Popen([wine.loader, program, argument], env=wine.env, stdin=terminal,
                               stdout=terminal, stderr=terminal, start_new_session=True)
    os.close(terminal)
    received = b''
    output = ''
    deadline = time.monotonic() + limit
    steps = list(steps)
    typed_at = 0
    try:
        while time.monotonic() < deadline:
            if steps and steps[0][0] in output[typed_at:]:
                action = steps[0][1]
                if not isinstance(action, bytes):
                    os.kill(process.pid, action)
                    steps.pop(0)
                    typed_at = len(output)
                elif not termios.tcgetattr(controller)[3] & termios.ECHO:
                    os.write(controller, action)
                    steps.pop(0)
                    typed_at = len(output)
            ready, _, _ = select.select([controller], [], [], 0.2)
            if not ready:
                if process.poll() is not None:
                    break
                continue
            try:
                data = os.read(controller, 4096)
            except OSError:  # the program ended and the terminal closed
                break
            if not data:
                break
            received += data
            output = TERMINAL_CONTROL.sub(_plain, received.decode('utf-8', 'replace'))
    finally:
        if process.poll() is None:
            process.kill()
        status = process.wait(timeout=60)
        os.close(controller)
    return (None if time.monotonic() >= deadline else status), output


class SetupLayerUnderWine(WineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.probe_program = cls.built('test-programs', 'setup_platform_probe.exe')

    def probe(self, *arguments, program=None, **options):
        run = self.wine.run(program or self.probe_program, *arguments, **options)
        self.assertEqual(run.status, 0, run.stderr)
        return run.stdout.rstrip('\r\n')

    def test_connects_to_a_loopback_listener(self):
        listener = Listener()
        try:
            self.assertEqual(self.probe('connect', '127.0.0.1', str(listener.port), '5000'),
                             'connected')
        finally:
            listener.close()
        self.assertEqual(listener.received, b'hello')

    def test_a_refused_connection_names_the_address(self):
        closed = socket.create_server(('127.0.0.1', 0))
        port = closed.getsockname()[1]
        closed.close()
        reply = self.probe('connect', '127.0.0.1', str(port), '5000')
        self.assertTrue(
            reply.startswith('OsError: probe: cannot connect to 127.0.0.1:%d: ' % port), reply)
        self.assertNotRegex(reply, r'Windows error \d+$')

    def test_a_connection_that_never_completes_times_out(self):
        # A listener that accepts nothing and whose queue is full drops the next SYN, so the
        # probe's connection neither completes nor is refused.
        full = socket.socket()
        full.bind(('127.0.0.1', 0))
        full.listen(0)
        port = full.getsockname()[1]
        waiting = []
        try:
            for _ in range(3):
                client = socket.socket()
                client.setblocking(False)
                client.connect_ex(('127.0.0.1', port))
                waiting.append(client)
            self.assertEqual(self.probe('connect', '127.0.0.1', str(port), '500'),
                             'TimeoutError: probe: connecting to 127.0.0.1:%d timed out' % port)
        finally:
            for client in waiting:
                client.close()
            full.close()

    def test_shutdown_wakes_a_reader_blocked_on_the_socket(self):
        listener = Listener()
        try:
            self.assertEqual(self.probe('shutdown', '127.0.0.1', str(listener.port)),
                             'recv returned 0')
        finally:
            listener.close()

    def test_home_is_the_users_profile_folder(self):
        home = self.probe('home')
        self.assertEqual(os.path.realpath(self.wine.host_path(home)),
                         os.path.realpath(os.path.join(self.wine.drive_c, 'users',
                                                       getpass.getuser())))

    def test_executable_path_is_the_programs_own_file_under_a_non_ascii_name(self):
        folder = 'C:\\программы'
        os.makedirs(self.wine.host_path(folder), exist_ok=True)
        copy = self.wine.host_path(folder + '\\проба.exe')
        shutil.copy(self.probe_program, copy)
        self.assertEqual(self.probe('exe', program=copy), folder + '\\проба.exe')

    def test_secure_zero_clears_every_byte(self):
        self.assertEqual(self.probe('zero', 'пароль with spaces'), 'zeroed')

    def test_without_a_console_the_line_is_read_as_it_comes(self):
        # Standard input is a pipe here, not a console: nothing to switch off, the read happens.
        run = self.wine.run(self.probe_program, 'hidden-read', input='секрет\n')
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.stdout.rstrip('\r\n'), '> shown секрет')

    def test_a_console_does_not_show_the_hidden_line(self):
        status, output = on_terminal(self.wine, self.probe_program, 'hidden-read',
                                     [('>', b'quiet-word\r')])
        self.assertEqual(status, 0, output)
        # Once, where the probe prints what it read: never as it was typed.
        self.assertEqual(output.count('quiet-word'), 1, output)
        self.assertIn('hidden quiet-word', output)

    def test_ctrl_c_at_a_hidden_prompt_brings_echo_back_and_a_second_one_ends_the_program(self):
        # Wine turns SIGINT into the console's Ctrl+C event for the program's handlers.
        status, output = on_terminal(self.wine, self.probe_program, 'interrupted-read',
                                     [('>', signal.SIGINT), ('type', b'loud-word\r'),
                                      ('interrupted 1 echo on', signal.SIGINT)])
        # Typed after Ctrl+C at the hidden prompt: shown as typed.
        self.assertIn('typeloud-word', output)
        self.assertIn('interrupted 1 echo on', output)
        self.assertNotIn('no second interrupt', output)
        self.assertIn('ERROR:', output)
        self.assertEqual(status, 1, output)

if __name__ == '__main__':
    main(__doc__)
