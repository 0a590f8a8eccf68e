"""QuoltVPN-helper.exe for real, under Wine, with stand-in engines that record their arguments.

Usage: wine_test.py <helper cross-build folder>

Wine cannot show some of the helper's behaviour; the test names say where, and the unit tests
against the Windows layer's double cover it:
- Wine reports the user, never Administrators, as the owner of a folder, so any run that finds the
  helper folder already there is refused. Each test here therefore starts without that folder,
  and deleting an existing copy on `down` or refusing its second hard link cannot be reached; the
  probe shows the layer's hard-link count and file removal on their own instead.
- Wine always runs programs with administrator rights and makes no reparse points: setting a
  junction's reparse data fails as not supported, making a symbolic link reports success but makes
  nothing, and a Unix symbolic link in the prefix shows as a plain folder. A helper folder that is
  a junction, or becomes one before the helper holds it, is refused in the unit tests instead;
  here the hold itself is shown, on real folders and on a file in the folder's place.
"""

import hashlib
import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', '..', 'tests', 'support', 'windows'))
from wine import WineTestCase, main  # noqa: E402

WG_CANONICAL = (
    '[Interface]\n'
    'PrivateKey = QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=\n'
    'Address = 10.8.1.2/32, fd00::2/128\n'
    '[Peer]\n'
    'PublicKey = AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n'
    'Endpoint = vpn.example.com:51820\n'
    'AllowedIPs = 0.0.0.0/0, ::/0\n')
AWG_CANONICAL = WG_CANONICAL.replace('[Peer]', 'Jc = 4\nH1 = 1234567\n[Peer]')
OWNER_MESSAGE = ('QuoltVPN folder must be owned by Administrators; '
                 'remove the untrusted folder first')

ENGINES = {'awg': r'C:\Program Files\AmneziaWG\amneziawg.exe',
           'wg': r'C:\Program Files\WireGuard\wireguard.exe'}
FOLDER = r'C:\ProgramData\QuoltVPN'
PROFILE = r'C:\users\Иван Петров\профиль 1.conf'
MB_ICONERROR = 16


def profile_id(canonical):
    return 'quolt' + hashlib.sha256(canonical.encode()).hexdigest()[:8]


def windows_file(canonical):
    """The profile as a Windows editor may save it: a byte-order mark and CR LF line ends."""
    return b'\xef\xbb\xbf' + canonical.replace('\n', '\r\n').encode()


class HelperUnderWine(WineTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.helper = cls.built('bin', 'QuoltVPN-helper.exe')
        cls.probe = cls.built('test-programs', 'windows_helper_probe.exe')
        cls.standin = cls.built('test-programs', 'standin.exe')

    def setUp(self):
        # Every test starts with both engines installed and no helper folder (see above).
        shutil.rmtree(self.host(FOLDER), ignore_errors=True)
        for engine in ENGINES.values():
            path = self.host(engine)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copy(self.standin, path)
            for leftover in (path + '.calls', path + '.exit', path + '.rename', path + '.renamed'):
                if os.path.exists(leftover):
                    os.remove(leftover)

    def host(self, windows_path):
        return self.wine.host_path(windows_path)

    def host_in(self, windows_folder, name):
        return self.host(windows_folder + '\\' + name)

    def write_profile(self, data, path=PROFILE):
        os.makedirs(os.path.dirname(self.host(path)), exist_ok=True)
        with open(self.host(path), 'wb') as f:
            f.write(data)

    def engine_calls(self, protocol):
        path = self.host(ENGINES[protocol]) + '.calls'
        if not os.path.exists(path):
            return []
        with open(path, encoding='utf-8') as f:
            return [json.loads(line)['args'] for line in f]

    def set_engine_status(self, protocol, status):
        with open(self.host(ENGINES[protocol]) + '.exit', 'w') as f:
            f.write(str(status))

    def helper_run(self, *arguments):
        return self.wine.run(self.helper, *arguments, watch_boxes=True)

    def assert_failed_with(self, run, message):
        self.assertEqual(run.status, 1, run.stderr)
        self.assertEqual(len(run.boxes), 1, run.stderr)
        self.assertEqual(run.boxes[0].text, message)
        self.assertEqual(run.boxes[0].title, 'QuoltVPN')
        self.assertEqual(run.boxes[0].style, MB_ICONERROR)

    def tunnel_file(self, canonical):
        return FOLDER + '\\' + profile_id(canonical) + '.conf'

    def test_up_writes_the_canonical_copy_and_installs_it(self):
        self.write_profile(windows_file(WG_CANONICAL))
        run = self.helper_run('up', PROFILE)

        self.assertEqual((run.status, run.boxes), (0, []), run.stderr)
        tunnel = self.tunnel_file(WG_CANONICAL)
        with open(self.host(tunnel), 'rb') as f:
            self.assertEqual(f.read(), WG_CANONICAL.encode())  # LF, no byte-order mark
        self.assertEqual(self.engine_calls('wg'), [['/installtunnelservice', tunnel]])
        self.assertEqual(self.engine_calls('awg'), [])

    def test_the_folder_cannot_be_renamed_while_the_helper_works_in_it(self):
        # The engine, started by the helper, tries to move the helper folder aside: Windows'
        # sharing violation (32) while the helper holds it; the same program run on its own, once
        # the helper has ended, moves it (0).
        engine = self.host(ENGINES['wg'])
        with open(engine + '.rename', 'w', encoding='utf-8') as f:
            f.write(FOLDER)
        self.write_profile(windows_file(WG_CANONICAL))
        for program, arguments, renamed in ((self.helper, ('up', PROFILE), '32'),
                                            (engine, (), '0')):
            with self.subTest(program):
                run = self.wine.run(program, *arguments)
                self.assertEqual(run.status, 0, run.stderr)
                with open(engine + '.renamed') as f:
                    self.assertEqual(f.read(), renamed)
        with open(self.host(self.tunnel_file(WG_CANONICAL)), 'rb') as f:
            self.assertEqual(f.read(), WG_CANONICAL.encode())

    def test_second_run_is_refused_since_wine_records_the_user_as_the_folders_owner(self):
        self.write_profile(windows_file(AWG_CANONICAL))
        self.assertEqual(self.helper_run('up', PROFILE).status, 0)

        run = self.helper_run('down', PROFILE)
        self.assert_failed_with(run, OWNER_MESSAGE)
        self.assertEqual(len(self.engine_calls('awg')), 1)  # the install only
        self.assertTrue(os.path.exists(self.host(self.tunnel_file(AWG_CANONICAL))))

    def test_down_uninstalls_by_profile_id_wine_cannot_show_deleting_an_existing_copy(self):
        self.write_profile(windows_file(AWG_CANONICAL))
        run = self.helper_run('down', PROFILE)

        self.assertEqual((run.status, run.boxes), (0, []), run.stderr)
        self.assertEqual(self.engine_calls('awg'),
                         [['/uninstalltunnelservice', profile_id(AWG_CANONICAL)]])
        self.assertFalse(os.path.exists(self.host(self.tunnel_file(AWG_CANONICAL))))

    def test_a_failing_engine_gives_status_1_and_keeps_the_copy(self):
        self.write_profile(windows_file(AWG_CANONICAL))
        tunnel = self.tunnel_file(AWG_CANONICAL)
        self.set_engine_status('awg', 3)

        run = self.helper_run('up', PROFILE)
        self.assert_failed_with(run, '"%s" /installtunnelservice %s failed with exit status 3'
                                % (ENGINES['awg'], tunnel))
        with open(self.host(tunnel), 'rb') as f:
            self.assertEqual(f.read(), AWG_CANONICAL.encode())

        shutil.rmtree(self.host(FOLDER))
        run = self.helper_run('down', PROFILE)
        self.assert_failed_with(run, '"%s" /uninstalltunnelservice %s failed with exit status 3'
                                % (ENGINES['awg'], profile_id(AWG_CANONICAL)))

    def test_a_file_in_the_folders_place_is_refused_on_the_held_handle(self):
        os.makedirs(os.path.dirname(self.host(FOLDER)), exist_ok=True)
        with open(self.host(FOLDER), 'w') as f:
            f.write('planted')
        try:
            self.write_profile(windows_file(WG_CANONICAL))
            self.assert_failed_with(self.helper_run('up', PROFILE), FOLDER + ': not a folder')
            self.assertEqual(self.engine_calls('wg'), [])
        finally:
            os.remove(self.host(FOLDER))

    def test_a_missing_engine_gives_status_1_and_creates_no_folder(self):
        for protocol, canonical, message in (('wg', WG_CANONICAL, 'Install official WireGuard'),
                                             ('awg', AWG_CANONICAL, 'Install official AmneziaWG')):
            with self.subTest(protocol):
                os.remove(self.host(ENGINES[protocol]))
                self.write_profile(windows_file(canonical))
                self.assert_failed_with(self.helper_run('up', PROFILE), message)
                self.assertFalse(os.path.exists(self.host(FOLDER)))

    def test_a_refused_profile_shows_the_validators_message_and_changes_nothing(self):
        self.write_profile(windows_file(WG_CANONICAL + 'PostUp = cmd.exe /c calc\n'))
        self.assert_failed_with(self.helper_run('up', PROFILE), 'Недопустимая директива: PostUp')
        self.assertFalse(os.path.exists(self.host(FOLDER)))
        self.assertEqual(self.engine_calls('wg'), [])

    def test_a_command_line_that_does_not_parse_gives_status_2_without_a_box(self):
        self.write_profile(windows_file(WG_CANONICAL))
        for arguments in ([], ['up'], ['restart', PROFILE], ['up', PROFILE, 'extra']):
            with self.subTest(arguments):
                run = self.helper_run(*arguments)
                self.assertEqual(run.status, 2)
                self.assertEqual(run.boxes, [])
                self.assertIn('Usage: QuoltVPN-helper.exe up|down <profile file>', run.stderr)
                self.assertFalse(os.path.exists(self.host(FOLDER)))

    # The Windows layer and core's CNG side on their own, through the probe.

    def probe_run(self, *arguments):
        run = self.wine.run(self.probe, *arguments)
        self.assertEqual(run.status, 0, run.stderr)
        return run.stdout.strip()

    def test_layer_holds_the_folder_so_that_it_can_be_neither_renamed_nor_deleted(self):
        # Each line: created, a directory, a reparse point; then the error codes of renaming and of
        # deleting it while held (32: sharing violation), and of both after it was let go (0).
        existing, fresh = r'C:\held\existing', r'C:\held\fresh'
        shutil.rmtree(self.host(r'C:\held'), ignore_errors=True)
        os.makedirs(self.host(existing))
        for folder, shown in ((existing, '0 1 0 32 32 0 0'), (fresh, '1 1 0 32 32 0 0')):
            with self.subTest(folder):
                self.assertEqual(self.probe_run('hold', folder), shown)
                self.assertTrue(os.path.isdir(self.host(folder)))

    def test_layer_counts_hard_links_since_wine_stops_the_helper_before_its_link_check(self):
        folder = r'C:\links'
        single, linked, twin = 'single.conf', 'linked.conf', 'twin.conf'
        os.makedirs(self.host(folder), exist_ok=True)
        for name in (single, linked):
            with open(self.host_in(folder, name), 'w') as f:
                f.write('x')
        if os.path.exists(self.host_in(folder, twin)):
            os.remove(self.host_in(folder, twin))
        os.link(self.host_in(folder, linked), self.host_in(folder, twin))

        self.assertEqual(self.probe_run('link', folder, single), '1 0 1')
        self.assertEqual(self.probe_run('link', folder, linked), '1 0 2')
        self.assertEqual(self.probe_run('link', folder, 'missing.conf'), '0 0 0')
        self.assertEqual(self.probe_run('link', folder), '1 0 1')  # a plain folder, by its path
        self.probe_run('remove', folder, single)
        self.assertFalse(os.path.exists(self.host_in(folder, single)))
        self.probe_run('remove', folder, single)  # already gone: no failure

    def test_layer_reads_at_most_its_limit_and_writes_only_through_a_checked_handle(self):
        folder = r'C:\limits'
        os.makedirs(self.host(folder), exist_ok=True)
        with open(self.host(folder + r'\big.conf'), 'wb') as f:
            f.write(b'#' * 100000)
        self.assertEqual(self.probe_run('read', folder + r'\big.conf', '32772'), '32772')
        self.assertEqual(self.probe_run('read', folder + r'\big.conf', '200000'), '100000')

        fresh, linked, twin = 'fresh.conf', 'linked.conf', 'twin.conf'
        for name in (fresh, linked, twin):
            if os.path.exists(self.host_in(folder, name)):
                os.remove(self.host_in(folder, name))
        self.assertEqual(self.probe_run('write', folder, fresh, 'new text'), '1 0 1')
        self.assertEqual(self.probe_run('write', folder, fresh, 'short'), '1 0 1')
        with open(self.host_in(folder, fresh), 'rb') as f:
            self.assertEqual(f.read(), b'short')  # the old, longer content is gone
        with open(self.host_in(folder, linked), 'wb') as f:
            f.write(b'kept')
        os.link(self.host_in(folder, linked), self.host_in(folder, twin))
        self.assertEqual(self.probe_run('write', folder, twin, 'planted'), '1 0 2')
        with open(self.host_in(folder, linked), 'rb') as f:
            self.assertEqual(f.read(), b'kept')

    def test_layer_runs_a_program_with_its_arguments_intact_and_reads_its_status(self):
        arguments = ['/installtunnelservice', '', 'a b', 'tab\there', 'say "hi"', 'a\\"b',
                     'C:\\dir with space\\', 'C:\\plain\\', 'Иван Петров']
        self.set_engine_status('wg', 7)
        self.assertEqual(self.probe_run('run', ENGINES['wg'], *arguments), '7')
        self.assertEqual(self.engine_calls('wg'), [arguments])

    def test_cng_sha256_random_and_comparison(self):
        os.makedirs(self.host(r'C:\data'), exist_ok=True)
        for name, data in (('empty', b''), ('abc', b'abc'), ('big', os.urandom(1 << 20))):
            with self.subTest(name):
                with open(self.host('C:\\data\\' + name), 'wb') as f:
                    f.write(data)
                self.assertEqual(self.probe_run('sha256', 'C:\\data\\' + name),
                                 hashlib.sha256(data).hexdigest())

        first, second = self.probe_run('random', '32'), self.probe_run('random', '32')
        self.assertRegex(first, r'^[0-9a-f]{64}$')
        self.assertNotEqual(first, second)
        self.assertEqual(self.probe_run('random', '0'), '')
        self.assertRegex(self.probe_run('token', '36'), r'^[A-Za-z0-9_-]{48}$')
        self.assertRegex(self.probe_run('uuid'),
                         r'^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$')
        for a, b, equal in (('secret', 'secret', '1'), ('secret', 'secreT', '0'),
                            ('secret', 'secret2', '0')):
            self.assertEqual(self.probe_run('equal', a, b), equal)


if __name__ == '__main__':
    main(__doc__)
