"""The testbed's Xray stand-in and its archive, on loopback: what the Happ ingress unit and the
installer rely on before a whole testbed run finds out."""

import contextlib
import hashlib
import io
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "standin")
PROGRAM = os.path.join(STANDIN, "xray")
sys.path.insert(0, STANDIN)
import xray_archive  # noqa: E402


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class XrayStandinTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quolt-xray-standin-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def config(self, inbounds):
        path = os.path.join(self.work, "config.json")
        with open(path, "w", encoding="utf-8") as handle:
            json.dump({"log": {"loglevel": "warning"}, "inbounds": inbounds}, handle)
        return path

    def test_listens_on_the_inbound_until_stopped(self):
        port = free_port()
        path = self.config([{"tag": "happ", "listen": "127.0.0.1", "port": port, "protocol": "vless",
                             "settings": {"clients": [{"id": "x", "email": "phone"}]}}])
        process = subprocess.Popen([PROGRAM, "run", "-config", path], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        try:
            said = process.stdout.readline()
            self.assertIn(f"listening on 127.0.0.1:{port} for 1 client(s): phone", said)
            with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
                connection.settimeout(10)
                self.assertEqual(connection.recv(16), b"")  # closed at once: no traffic
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(timeout=10), 0)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
            process.stderr.close()

    def test_refuses_what_xray_would_refuse(self):
        no_vless = self.config([{"port": free_port(), "protocol": "socks"}])
        cases = [
            ("missing configuration", ["run", "-config", os.path.join(self.work, "none.json")], "cannot use"),
            ("no VLESS inbound", ["run", "-config", no_vless], "no VLESS inbound"),
            ("another command", ["version"], "usage"),
        ]
        for label, args, reason in cases:
            with self.subTest(label):
                done = subprocess.run([PROGRAM, *args], capture_output=True, text=True, timeout=30, check=False)
                self.assertEqual(done.returncode, 1)
                self.assertIn(reason, done.stderr)

    def test_archive_is_the_same_every_time_and_holds_the_program(self):
        printed = []
        for folder in ("a", "b"):
            os.mkdir(os.path.join(self.work, folder))
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertEqual(xray_archive.main(["write", os.path.join(self.work, folder)]), 0)
            printed.append(out.getvalue().strip())
        name = xray_archive.archive_name()
        with open(os.path.join(self.work, "a", name), "rb") as one, open(os.path.join(self.work, "b", name), "rb") as two:
            data = one.read()
            self.assertEqual(data, two.read())
        self.assertEqual(printed, [hashlib.sha256(data).hexdigest()] * 2)
        with zipfile.ZipFile(io.BytesIO(data)) as bundle, open(PROGRAM, "rb") as program:
            self.assertEqual(bundle.namelist(), ["xray"])
            self.assertEqual(bundle.read("xray"), program.read())
            self.assertEqual(bundle.getinfo("xray").external_attr >> 16, 0o100755)

if __name__ == "__main__":
    unittest.main()
