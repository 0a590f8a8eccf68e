"""The Happ installer against a release archive built here and served over HTTP on loopback.

The installer is staged the way the build stages it, with the digest of that archive pinned for
this machine type. The archive holds a stand-in xray; the installer never runs it. The account is
`nobody` instead of quoltpxy, the root folder a temporary one.
"""

import hashlib
import http.server
import importlib.util
import io
import json
import os
import pwd
import shutil
import subprocess
import tempfile
import threading
import unittest
import zipfile

from file_server import Handler

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.dirname(HERE)
INSTALLER = os.path.join(SERVER, "install-happ.py")
PYTHON = "/usr/bin/python3"
ACCOUNT = "nobody"

PRIVATE = "cPe5R0nUx7tWq3VJ9bXhZ2kLmA8sDfGyH1oI4uT6-_w"
PUBLIC = "Ab-_" + "c" * 39
SETTINGS = json.dumps({"endpoint": "192.0.0.9", "port": 2443, "sni": "www.example.com",
                       "private": PRIVATE, "public": PUBLIC, "short_id": "0123456789abcdef"},
                      separators=(", ", ": "))
PHONE = "3f1c2b7a-9d4e-4f60-8a1b-2c3d4e5f6a7b"
LAPTOP = "7e2d1c0b-8a9f-4e3d-b2c1-0a9f8e7d6c5b"
TABLET = "a1b2c3d4-e5f6-4a7b-9c8d-0e1f2a3b4c5d"


def store(*devices):
    return json.dumps({"version": 1, "devices": [
        {"name": name, "kind": kind, "created": 1700000000, "enabled": enabled,
         **({"uuid": client_id} if client_id else {})}
        for name, kind, enabled, client_id in devices]}, indent=2)


STORE = store(("phone", "happ", True, PHONE), ("router", "awg", True, None),
              ("laptop", "happ", False, LAPTOP))


def archive(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as bundle:
        for name, data in members.items():
            bundle.writestr(name, data)
    return buffer.getvalue()


PROGRAM = b"#!/bin/sh\necho stand-in xray\n"
GOOD = archive({"xray": PROGRAM, "geoip.dat": b"geo", "LICENSE": b"license"})


def stage(target, source=None, **digests):
    """Stages the installer as the build does, with QUOLT_XRAY_SHA256_<machine type> settings and,
    when given, the QUOLT_XRAY_SOURCE download folder."""
    return subprocess.run(
        ["cmake", f"-DQUOLT_HAPP_INSTALLER_SOURCE={INSTALLER}", f"-DQUOLT_HAPP_INSTALLER_TARGET={target}",
         *(f"-DQUOLT_XRAY_SHA256_{machine.upper()}={digest}" for machine, digest in digests.items()),
         *([f"-DQUOLT_XRAY_SOURCE={source}"] if source is not None else []),
         "-P", os.path.join(SERVER, "happ_installer.cmake")],
        capture_output=True, text=True, timeout=60, check=False)


class StagingTest(unittest.TestCase):
    def test_download_folder(self):
        folder = tempfile.mkdtemp(prefix="quolt-happ-stage-")
        self.addCleanup(shutil.rmtree, folder, True)
        target = os.path.join(folder, "install-happ.py")
        cases = [
            (None, "https://github.com/XTLS/Xray-core/releases/download/"),
            ("", "https://github.com/XTLS/Xray-core/releases/download/"),
            ("http://192.0.0.1:8080/xray", "http://192.0.0.1:8080/xray"),
            ('https://mirror.example/x"; import os; "', None),
            ("ftp://mirror.example/xray", None),
        ]
        for source, expected in cases:
            with self.subTest(source=source):
                staged = stage(target, source)
                if expected is None:
                    self.assertNotEqual(staged.returncode, 0)
                    self.assertIn("QUOLT_XRAY_SOURCE", staged.stderr)
                    continue
                self.assertEqual(staged.returncode, 0, staged.stderr)
                with open(target, encoding="utf-8") as handle:
                    line = next(l for l in handle if l.startswith("SOURCE = "))
                self.assertTrue(line.startswith(f'SOURCE = "{expected}'), line)


class InstallHappTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the installer hands files to root and an account's group")
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.base = f"http://127.0.0.1:{cls.server.server_address[1]}/release"
        spec = importlib.util.spec_from_file_location("install_happ", INSTALLER)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        cls.archive = module.ARCHIVES[os.uname().machine]
        cls.gid = pwd.getpwnam(ACCOUNT).pw_gid

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quolt-happ-root-")
        self.work = tempfile.mkdtemp(prefix="quolt-happ-tmp-")
        for folder in (self.root, self.work):
            self.addCleanup(shutil.rmtree, folder, True)
        os.makedirs(self.path("etc/rer-azezodo/happ"), mode=0o750)
        self.put("etc/rer-azezodo/happ/settings.json", SETTINGS)
        self.put("etc/rer-azezodo/devices.json", STORE)
        self.serve(GOOD)
        Handler.requests = []
        self.pinned = self.staged_installer(GOOD)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def put(self, rel, text):
        with open(self.path(rel), "w", encoding="ascii") as handle:
            handle.write(text)
        os.chmod(self.path(rel), 0o600)

    def read(self, rel):
        with open(self.path(rel), "rb") as handle:
            return handle.read()

    def serve(self, data, length=None):
        Handler.routes = {f"/release/{self.archive}": (200, data, length)}

    def install(self, *args, status=0, installer=None):
        result = subprocess.run(
            [PYTHON, installer or self.pinned, "--root", self.root, "--source", self.base,
             "--account", ACCOUNT, *args],
            capture_output=True, text=True, timeout=60, check=False, env=dict(os.environ, TMPDIR=self.work))
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertNotIn(PRIVATE, result.stdout + result.stderr)
        self.assertEqual(os.listdir(self.work), [])  # downloads are removed whatever happened
        return result

    def config(self):
        info = os.stat(self.path("etc/rer-azezodo/happ/config.json"))
        self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o7777), (0, self.gid, 0o640))
        return json.loads(self.read("etc/rer-azezodo/happ/config.json"))

    def clients(self):
        return [(c["email"], c["id"], c["flow"]) for c in self.config()["inbounds"][0]["settings"]["clients"]]

    def test_install_configure_and_repeat(self):
        self.install()
        self.assertEqual(self.read("usr/local/libexec/quolt-xray/xray"), PROGRAM)
        self.assertEqual(os.stat(self.path("usr/local/libexec/quolt-xray/xray")).st_mode & 0o7777, 0o755)
        inbound = self.config()["inbounds"][0]
        self.assertEqual((inbound["port"], inbound["protocol"], inbound["settings"]["decryption"]),
                         (2443, "vless", "none"))
        self.assertEqual(inbound["streamSettings"], {
            "network": "tcp", "security": "reality",
            "realitySettings": {"show": False, "dest": "www.example.com:443", "xver": 0,
                                "serverNames": ["www.example.com"], "privateKey": PRIVATE,
                                "shortIds": ["0123456789abcdef"]}})
        self.assertEqual(self.clients(), [("phone", PHONE, "xtls-rprx-vision")])  # laptop is off
        self.assertEqual(self.config()["outbounds"], [{"tag": "direct", "protocol": "freedom"}])
        self.assertEqual(len(Handler.requests), 1)

        # A repeat keeps the installed release and everything the clients hold.
        config = self.read("etc/rer-azezodo/happ/config.json")
        result = self.install()
        self.assertIn("already installed", result.stdout)
        self.assertEqual(len(Handler.requests), 1)
        self.assertEqual(self.read("etc/rer-azezodo/happ/config.json"), config)
        self.assertEqual(self.read("etc/rer-azezodo/happ/settings.json"), SETTINGS.encode())

        # The panel adds a device and switches the laptop on: only the client list changes.
        self.put("etc/rer-azezodo/devices.json", store(
            ("phone", "happ", True, PHONE), ("laptop", "happ", True, LAPTOP),
            ("tablet", "happ", True, TABLET)))
        self.install("--config-only")
        self.assertEqual(len(Handler.requests), 1)
        self.assertEqual(self.clients(), [("phone", PHONE, "xtls-rprx-vision"),
                                          ("laptop", LAPTOP, "xtls-rprx-vision"),
                                          ("tablet", TABLET, "xtls-rprx-vision")])
        self.assertEqual(self.config()["inbounds"][0]["streamSettings"], inbound["streamSettings"])

        # A damaged program is noticed and replaced from a fresh, checked download.
        self.put("usr/local/libexec/quolt-xray/xray", "tampered")
        self.install()
        self.assertEqual(self.read("usr/local/libexec/quolt-xray/xray"), PROGRAM)
        self.assertEqual(len(Handler.requests), 2)

    def test_failed_checks_install_nothing(self):
        other = archive({"xray": b"#!/bin/sh\necho other\n"})
        no_program = archive({"LICENSE": b"x"})
        unpinned, with_no_program = self.staged_installer(), self.staged_installer(no_program)
        cases = [
            ("another archive than the pinned one", other, None, None, "does not match the pinned SHA-256"),
            ("source tree copy, nothing pinned", GOOD, None, INSTALLER, "pins no SHA-256"),
            ("build without a digest", GOOD, None, unpinned, "pins no SHA-256"),
            ("truncated archive", GOOD, len(GOOD) + 100, None, "truncated"),
            ("no program", no_program, None, with_no_program, "holds no xray"),
            ("archive missing", None, None, None, "HTTP Error 404"),
        ]
        for label, data, length, installer, reason in cases:
            with self.subTest(label):
                Handler.routes = {}
                if data is not None:
                    self.serve(data, length)
                result = self.install(status=1, installer=installer)
                self.assertIn(reason, result.stderr)
                self.assert_nothing_installed()
        with self.subTest("a build setting that is not a digest"):
            result = stage(os.path.join(self.root, "installer.py"), x86_64="0" * 63)
            self.assertIn("must be 64 hexadecimal digits", result.stderr)
            self.assertNotEqual(result.returncode, 0)

    def staged_installer(self, pinned_archive=None):
        """An installer staged with the digest of the given archive for this machine, or none. The
        digest is given in upper case, as it may be pasted into a build setting."""
        folder = tempfile.mkdtemp(prefix="quolt-happ-staged-")
        self.addCleanup(shutil.rmtree, folder, True)
        target = os.path.join(folder, "install-happ.py")
        digests = {os.uname().machine: hashlib.sha256(pinned_archive).hexdigest().upper()} if pinned_archive else {}
        result = stage(target, **digests)
        self.assertEqual(result.returncode, 0, result.stderr)
        return target

    def assert_nothing_installed(self):
        self.assertFalse(os.path.exists(self.path("usr")))
        self.assertFalse(os.path.exists(self.path("etc/rer-azezodo/happ/config.json")))

    def test_damaged_inputs_keep_the_configuration(self):
        self.install("--config-only")
        config = self.read("etc/rer-azezodo/happ/config.json")
        damaged = [
            ("etc/rer-azezodo/devices.json", store(("phone", "happ", True, "not-a-uuid")), "damaged"),
            ("etc/rer-azezodo/devices.json", store(("phone", "happ", True, PHONE),
                                                   ("phone", "happ", True, LAPTOP)), "listed twice"),
            ("etc/rer-azezodo/devices.json", "{", "not JSON"),
            ("etc/rer-azezodo/happ/settings.json", SETTINGS.replace(PRIVATE, PRIVATE[:-1] + "="),
             "private missing or malformed"),
            ("etc/rer-azezodo/happ/settings.json", SETTINGS.replace("2443", "true"), "port"),
            ("etc/rer-azezodo/happ/settings.json", "", "missing"),
        ]
        for rel, text, reason in damaged:
            with self.subTest(rel=rel, text=text[:60]):
                self.put(rel, text)
                self.assertIn(reason, self.install("--config-only", status=1).stderr)
                self.assertEqual(self.read("etc/rer-azezodo/happ/config.json"), config)
                self.put("etc/rer-azezodo/devices.json", STORE)
                self.put("etc/rer-azezodo/happ/settings.json", SETTINGS)


if __name__ == "__main__":
    unittest.main()
