"""Runs cross-built Windows programs under Wine for tests, in a throw-away prefix.

Headless: no display is passed on, so a message box returns at once. Wine's relay trace of
user32.MessageBoxW, restricted to that one call, shows each box's text, title and style.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field

# The unittest runner that reports skips to CTest, one folder up.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import unittest_runner  # noqa: E402

BOX_CALL = re.compile(
    r'^[0-9a-f]+:Call user32\.MessageBoxW\([0-9a-f]+,[0-9a-f]+ L"((?:[^"\\]|\\.)*)",'
    r'[0-9a-f]+ L"((?:[^"\\]|\\.)*)",([0-9a-f]+)\) ret=[0-9a-f]+$')
ESCAPE = re.compile(r'\\([0-9a-f]{4}|.)')
ESCAPED_CHARACTERS = {'n': '\n', 'r': '\r', 't': '\t', '"': '"', '\\': '\\'}


def _unescape(text):
    """Wine's trace form of a wide string: \\n, \\r, \\t, \\", \\\\ and \\XXXX (hexadecimal)."""
    def one(match):
        code = match.group(1)
        return chr(int(code, 16)) if len(code) == 4 else ESCAPED_CHARACTERS[code]
    return ESCAPE.sub(one, text)


def _read_text(file):
    file.seek(0)
    return file.read().decode('utf-8', 'replace')


@dataclass
class MessageBox:
    text: str
    title: str
    style: int


@dataclass
class Run:
    status: int
    stdout: str
    stderr: str
    boxes: list = field(default_factory=list)


def _find(*names):
    for name in names:
        path = shutil.which(name) or (os.path.join('/usr/lib/wine', name)
                                      if os.access(os.path.join('/usr/lib/wine', name), os.X_OK)
                                      else None)
        if path:
            return path
    raise RuntimeError('Wine is not installed (scripts/setup.sh installs wine and wine64)')


class Wine:
    """A Wine prefix of our own in a temporary folder, with its own wineserver.

    Use as a context manager; leaving it stops the prefix's wineserver and removes the folder.
    """

    def __init__(self, boot_timeout=240):
        # wine64 directly: Debian's wine wrapper would warn about the missing 32-bit half.
        self.loader = _find('wine64', 'wine')
        self.server = _find('wineserver', 'wineserver64')
        self.root = tempfile.mkdtemp(prefix='quolt-wine-')
        # No display, and a home and temporary folder of its own: Wine links the prefix's user
        # folders into the home, would add menu entries there, and keeps its server's socket
        # under TMPDIR.
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ('DISPLAY', 'WAYLAND_DISPLAY')
                    and not k.startswith(('WINE', 'XDG_'))}
        self.env.update(HOME=self.root, TMPDIR=self.root,
                        WINEPREFIX=os.path.join(self.root, 'prefix'),
                        WINEDEBUG='-all', WINEARCH='win64',
                        # No Mono or Gecko (nothing to offer to install, nothing to wait for), no
                        # menu builder.
                        WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d')
        try:
            os.mkdir(self.env['WINEPREFIX'])
            # One persistent server for the whole run: each program then starts in a fraction of
            # a second instead of bringing a server up and down.
            subprocess.run([self.server, '-p'], env=self.env, check=True, timeout=60)
            subprocess.run([self.loader, 'wineboot', '--init'], env=self.env, check=True,
                           timeout=boot_timeout, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            self._run_quietly('reg', 'add', r'HKCU\Software\Wine\Debug', '/v', 'RelayInclude',
                              '/t', 'REG_SZ', '/d', 'user32.MessageBoxW', '/f')
        except BaseException:
            self.close()
            raise

    def _run_quietly(self, *arguments):
        subprocess.run([self.loader, *arguments], env=self.env, check=True, timeout=120,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @property
    def drive_c(self):
        return os.path.join(self.env['WINEPREFIX'], 'drive_c')

    def host_path(self, windows_path):
        """The Linux path of a C:\\ path inside the prefix."""
        assert windows_path[:3].upper() == 'C:\\', windows_path
        return os.path.join(self.drive_c, *windows_path[3:].split('\\'))

    def run(self, program, *arguments, timeout=120, watch_boxes=False, input=None):
        """Runs a Windows program (a Linux path) and waits for it, at most `timeout` seconds.

        `input`, a text, is given to the program's standard input as UTF-8.
        """
        env = dict(self.env)
        if watch_boxes:
            env['WINEDEBUG'] = '-all,+relay'
        # Output goes to files, not pipes: Wine gives a console child of the program a conhost
        # that inherits the program's Unix descriptors and, on a busy machine, sometimes outlives
        # the child; a pipe would then not end before the prefix's server is stopped.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run([self.loader, program, *arguments], env=env, timeout=timeout,
                                  stdout=out, stderr=err,
                                  input=None if input is None else input.encode('utf-8'))
            stdout, stderr = (_read_text(captured) for captured in (out, err))
        boxes = []
        if watch_boxes:
            kept = []
            for line in stderr.splitlines():
                match = BOX_CALL.match(line)
                if match:
                    boxes.append(MessageBox(_unescape(match.group(1)), _unescape(match.group(2)),
                                            int(match.group(3), 16)))
                elif not re.match(r'^[0-9a-f]+:(Call|Ret|Starting|trace:relay)', line):
                    kept.append(line)
            stderr = '\n'.join(kept)
        return Run(done.returncode, stdout, stderr, boxes)

    def close(self):
        if os.path.isdir(self.env['WINEPREFIX']):
            subprocess.run([self.server, '-k'], env=self.env, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run([self.server, '-w'], env=self.env, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class WineTestCase(unittest.TestCase):
    """Tests that share one Wine prefix, `self.wine`, for their class.

    `build` is the cross-build folder that main() takes from the command line.
    """
    build = None

    @classmethod
    def setUpClass(cls):
        cls.wine = Wine()

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()

    @classmethod
    def built(cls, *parts):
        """A path in the cross-build folder."""
        return os.path.join(cls.build, *parts)


def main(usage):
    """Runs the calling script's tests; its one argument is the cross-build folder.

    Exits as unittest_runner does: 77 when tests were skipped, a failure instead when CI is set.
    """
    if len(sys.argv) < 2:
        sys.exit(usage)
    WineTestCase.build = os.path.abspath(sys.argv.pop(1))
    unittest_runner.main(module='__main__', verbosity=2)
