"""The system helper against hostile files and with fake awg-quick / wg-quick engines."""

import contextlib
import importlib.util
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HELPER = os.path.join(HERE, "..", "linux_helper.py")

spec = importlib.util.spec_from_file_location("linux_helper", HELPER)
helper = importlib.util.module_from_spec(spec)
spec.loader.exec_module(helper)

# Canonical Base64: the last character before the padding leaves the unused low bits zero.
KEY_A = "A" * 43 + "="
KEY_B = "B" * 42 + "A="
WG = ("[Interface]\nPrivateKey = %s\nAddress = 10.8.0.2/32\n\n[Peer]\nPublicKey = %s\n"
      "Endpoint = vpn.example.com:51820\nAllowedIPs = 0.0.0.0/0\n" % (KEY_A, KEY_B))
AWG = WG.replace("Address = 10.8.0.2/32\n", "Address = 10.8.0.3/32\nJc = 4\nH1 = x\n")

# Records its arguments, the PATH it got and the file it was handed, as one JSON line.
FAKE_ENGINE = """#!/usr/bin/python3
import json, os, stat, sys
copy = sys.argv[2]
info = os.stat(copy)
with open(copy, encoding="utf-8") as f:
    text = f.read()
record = {"engine": os.path.basename(sys.argv[0]), "args": sys.argv[1:], "path": os.environ.get("PATH"),
          "text": text, "mode": stat.S_IMODE(info.st_mode),
          "folder_mode": stat.S_IMODE(os.stat(os.path.dirname(copy)).st_mode)}
with open(os.path.join(os.path.dirname(sys.argv[0]), "calls"), "a") as f:
    f.write(json.dumps(record) + "\\n")
status = int(open(os.path.join(os.path.dirname(sys.argv[0]), "status")).read())
if status:
    print("engine: RTNETLINK answers: Operation not permitted", file=sys.stderr)
sys.exit(status)
"""


class HelperTest(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)
        root = self.temp.name
        self.bin = os.path.join(root, "bin")
        self.state = os.path.join(root, "var", "tunnels")
        self.net = os.path.join(root, "net")
        self.home = os.path.join(root, "home")
        for folder in (self.bin, self.net, self.home):
            os.makedirs(folder)
        for engine in ("awg-quick", "wg-quick"):
            self.write(os.path.join(self.bin, engine), FAKE_ENGINE, 0o755)
        self.engine_status(0)

    def write(self, path, text, mode=0o600):
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def engine_status(self, status):
        self.write(os.path.join(self.bin, "status"), str(status))

    def calls(self):
        path = os.path.join(self.bin, "calls")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def run_helper(self, action, path, environ=None):
        """The exit status and everything written to standard error, the engine's included."""
        error = io.StringIO()
        with tempfile.TemporaryFile() as engine_error:
            saved = os.dup(2)
            os.dup2(engine_error.fileno(), 2)
            try:
                with contextlib.redirect_stderr(error):
                    status = helper.main([action, path], state_folder=self.state,
                                         search_path=self.bin, net_folder=self.net,
                                         environ=environ or {})
            finally:
                os.dup2(saved, 2)
                os.close(saved)
            engine_error.seek(0)
            return status, engine_error.read().decode() + error.getvalue()

    def test_refuses_hostile_files_before_any_engine_runs(self):
        good = self.write(os.path.join(self.home, "good.conf"), WG)
        link = os.path.join(self.home, "link.conf")
        os.symlink(good, link)
        folder = os.path.join(self.home, "folder.conf")
        os.mkdir(folder)
        fifo = os.path.join(self.home, "fifo.conf")
        os.mkfifo(fifo)
        huge = self.write(os.path.join(self.home, "huge.conf"), WG + "#" * 32768)
        post_up = self.write(os.path.join(self.home, "postup.conf"),
                             WG.replace("[Peer]", "PostUp = touch /tmp/pwned\n[Peer]"))
        outside = self.write(os.path.join(self.home, "table.conf"),
                             WG.replace("[Peer]", "Table = off\n[Peer]"))
        peer_jc = self.write(os.path.join(self.home, "peerjc.conf"), WG + "Jc = 4\n")
        nul = self.write(os.path.join(self.home, "nul.conf"), WG.replace("0.0.0.0/0", "0.0.0.0/0\0"))
        cases = [
            (link, "не обычный файл", None),
            (folder, "не обычный файл", None),
            (fifo, "не обычный файл", None),
            ("/nonexistent/quolt.conf", "No such file or directory", None),
            (huge, "Слишком большой профиль", None),
            (post_up, "Недопустимая директива: PostUp", None),
            (outside, "Недопустимая директива: Table", None),
            (peer_jc, "Недопустимая директива: Jc", None),
            (nul, "Управляющий символ в профиле", None),
            # The caller may hand over only files of their own, never one that only root can read.
            (good, "файл принадлежит другому пользователю", {"PKEXEC_UID": "4242"}),
        ]
        for path, message, environ in cases:
            for action in ("up", "down"):
                with self.subTest(path=os.path.basename(path), action=action):
                    status, error = self.run_helper(action, path, environ)
                    self.assertEqual(status, 1)
                    self.assertIn(message, error)
        self.assertEqual(self.calls(), [])
        self.assertFalse(os.path.exists(self.state))

    def test_up_hands_the_engine_a_root_only_canonical_copy(self):
        for text, engine in ((AWG, "awg-quick"), (WG, "wg-quick")):
            canonical, protocol, profile_id = helper.validate(text)
            # What a user's editor may leave: CRLF, a byte-order mark, comments.
            source = self.write(os.path.join(self.home, profile_id + ".conf"),
                                "\ufeff# mine\r\n" + text.replace("\n", "  # note\r\n"))
            status, error = self.run_helper("up", source, {"PKEXEC_UID": str(os.getuid())})
            self.assertEqual((status, error), (0, ""))
            copy = os.path.join(self.state, profile_id + ".conf")
            call = self.calls()[-1]
            self.assertEqual(call["engine"], engine)
            self.assertEqual(call["args"], ["up", copy])
            self.assertEqual(call["path"], self.bin)
            self.assertEqual(call["text"], canonical)
            self.assertEqual((call["mode"], call["folder_mode"]), (0o600, 0o700))
            self.assertEqual(protocol, engine.split("-")[0])
        self.assertEqual(len(self.calls()), 2)
        self.assertEqual(sorted(f for f in os.listdir(self.state)),
                         sorted(helper.validate(t)[2] + ".conf" for t in (AWG, WG)))

    def test_down_runs_the_engine_only_for_a_present_interface_and_drops_the_copy(self):
        canonical, _, profile_id = helper.validate(WG)
        source = self.write(os.path.join(self.home, profile_id + ".conf"), canonical)
        self.assertEqual(self.run_helper("up", source), (0, ""))
        copy = os.path.join(self.state, profile_id + ".conf")
        os.mkdir(os.path.join(self.net, profile_id))
        self.assertEqual(self.run_helper("down", source), (0, ""))
        self.assertEqual([c["args"] for c in self.calls()], [["up", copy], ["down", copy]])
        self.assertFalse(os.path.exists(copy))

        # Without the interface there is nothing to bring down: done, no engine, no copy left.
        os.rmdir(os.path.join(self.net, profile_id))
        self.write(copy, canonical)
        self.assertEqual(self.run_helper("down", source), (0, ""))
        self.assertEqual(len(self.calls()), 2)
        self.assertFalse(os.path.exists(copy))

    def test_engine_failures_are_reported_on_standard_error(self):
        source = self.write(os.path.join(self.home, "p.conf"), AWG)
        self.engine_status(3)
        status, error = self.run_helper("up", source)
        self.assertEqual(status, 1)
        self.assertEqual(error, "engine: RTNETLINK answers: Operation not permitted\n"
                                "QuoltVPN: awg-quick up завершился с ошибкой (код 3)\n")

        os.unlink(os.path.join(self.bin, "awg-quick"))
        status, error = self.run_helper("up", source)
        self.assertEqual((status, error), (1, "QuoltVPN: awg-quick не установлен\n"))

    def test_a_folder_in_the_way_of_the_copies_is_refused(self):
        os.makedirs(os.path.dirname(self.state), exist_ok=True)
        os.symlink(self.home, self.state)
        source = self.write(os.path.join(self.home, "p.conf"), WG)
        status, error = self.run_helper("up", source)
        self.assertEqual(status, 1)
        self.assertIn("это не собственная папка помощника", error)
        self.assertEqual(self.calls(), [])

    def test_command_line_needs_an_action_and_a_file(self):
        for argv in ([], ["up"], ["start", "/tmp/x.conf"], ["up", "a", "b"]):
            with self.subTest(argv=argv):
                finished = subprocess.run([sys.executable, HELPER] + argv, capture_output=True,
                                          text=True, timeout=30, check=False)
                self.assertEqual(finished.returncode, 2)
                self.assertIn("up|down", finished.stderr)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip") and shutil.which("wg-quick")
                     and shutil.which("wg"), "needs root, iproute2 and wireguard-tools")
class RealEngineTest(unittest.TestCase):
    """The real wg-quick, in a network namespace of the test's own that has no route out."""

    def test_up_creates_the_profiles_interface_and_down_removes_it(self):
        namespace = "quolt-helper-%d" % os.getpid()
        subprocess.run(["ip", "netns", "add", namespace], check=True, timeout=30)

        def remove_namespace():
            # wireguard-go (the userspace engine) may still run in it after a failure.
            pids = subprocess.run(["ip", "netns", "pids", namespace], capture_output=True,
                                  text=True, timeout=30, check=False).stdout.split()
            for pid in pids:
                os.kill(int(pid), 9)
            subprocess.run(["ip", "netns", "del", namespace], timeout=30, check=False)
        self.addCleanup(remove_namespace)
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)

        def key_pair():
            private = subprocess.run(["wg", "genkey"], capture_output=True, text=True,
                                     timeout=30, check=True).stdout.strip()
            public = subprocess.run(["wg", "pubkey"], input=private, capture_output=True,
                                    text=True, timeout=30, check=True).stdout.strip()
            return private, public
        own, _ = key_pair()
        _, server = key_pair()
        profile = os.path.join(temp.name, "profile.conf")
        with open(profile, "w", encoding="utf-8") as f:
            f.write("[Interface]\nPrivateKey = %s\nAddress = 10.77.0.2/32\n[Peer]\n"
                    "PublicKey = %s\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 10.77.0.0/24\n"
                    % (own, server))
        os.chmod(profile, 0o600)
        profile_id = helper.validate(open(profile, encoding="utf-8").read())[2]
        state = os.path.join(temp.name, "state")
        program = ("import importlib.util, sys\n"
                   "spec = importlib.util.spec_from_file_location('h', %r)\n"
                   "h = importlib.util.module_from_spec(spec); spec.loader.exec_module(h)\n"
                   "sys.exit(h.main(sys.argv[1:], state_folder=%r))\n" % (HELPER, state))

        def in_namespace(*command):
            return subprocess.run(["ip", "netns", "exec", namespace, *command],
                                  capture_output=True, text=True, timeout=120, check=False)

        def interfaces():
            return in_namespace("ls", "/sys/class/net").stdout.split()

        finished = in_namespace(sys.executable, "-B", "-c", program, "up", profile)
        self.assertEqual(finished.returncode, 0, finished.stderr)
        self.assertIn(profile_id, interfaces())
        addresses = in_namespace("ip", "-o", "address", "show", "dev", profile_id).stdout
        self.assertIn("10.77.0.2/32", addresses)

        finished = in_namespace(sys.executable, "-B", "-c", program, "down", profile)
        self.assertEqual(finished.returncode, 0, finished.stderr)
        self.assertNotIn(profile_id, interfaces())
        self.assertEqual(os.listdir(state), [])


class ValidatorTest(unittest.TestCase):
    """The rules that keep commands away from the engine; the desktop's own validator is compared
    with this one case by case in the desktop's tests."""

    def test_messages(self):
        cases = [
            (WG.replace("[Interface]", "[interface]"), "Неизвестная секция"),
            ("PrivateKey = x\n" + WG, "Неверный формат профиля"),
            (WG.replace("Address = 10.8.0.2/32", "Address 10.8.0.2/32"), "Неверный формат профиля"),
            (WG + "PublicKey = %s\n" % KEY_B, "Пустое или повторное поле"),
            (WG.replace("\n[Peer]", "DNS =\n[Peer]"), "Пустое или повторное поле"),
            (WG.replace("vpn.example.com", "2001:db8::1"), "Неверный Endpoint"),
            (WG.replace("0.0.0.0/0", "0.0.0.0/0\t,::/0"), "Управляющий символ в профиле"),
            (WG + "[Peer]\n", "Нужен один Interface и один Peer"),
            (WG.replace("Endpoint = vpn.example.com:51820\n", ""),
             "В профиле отсутствуют обязательные поля"),
            (WG.replace(KEY_A, "A" * 44), "Неверный ключ"),
            (WG.replace("vpn.example.com:51820", "vpn_x.example.com:51820"), "Неверный Endpoint"),
            (WG.replace("vpn.example.com:51820", "vpn.example.com:65536"), "Неверный порт"),
            (WG.replace("\n[Peer]", "MTU = 14 20\n[Peer]"), "Неверное числовое поле"),
            ("x" * 32769, "Слишком большой профиль"),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(helper.Refused) as caught:
                    helper.validate(text)
                self.assertEqual(str(caught.exception), message)

    def test_canonical_text_protocol_and_id(self):
        canonical, protocol, profile_id = helper.validate(
            "\ufeff\ufeff[Interface] # x\r\nprivatekey=%s\r\nAddress = 10.8.1.2/24\x85"
            "MTU = \u0661\u0664\u0662\u0660\n[Peer]\u2028PublicKey=%s\nEndpoint = [2001:db8::1]:51820"
            "\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25 # every 25 s\n" % (KEY_A, KEY_B))
        self.assertEqual(canonical,
                         "[Interface]\nprivatekey = %s\nAddress = 10.8.1.2/24\nMTU = \u0661\u0664\u0662\u0660"
                         "\n[Peer]\nPublicKey = %s\nEndpoint = [2001:db8::1]:51820\n"
                         "AllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n" % (KEY_A, KEY_B))
        self.assertEqual(protocol, "wg")
        self.assertRegex(profile_id, r"^quolt[0-9a-f]{8}$")
        self.assertEqual(helper.validate(canonical), (canonical, protocol, profile_id))


if __name__ == "__main__":
    unittest.main()
