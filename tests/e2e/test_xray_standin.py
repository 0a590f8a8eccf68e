"""The testbed's Xray stand-in and its archive, on loopback: what the Happ ingress unit, the
installer and the testbed's probes through the ingress rely on before a whole testbed run finds
out."""

import base64
import contextlib
import hashlib
import importlib.util
import io
import json
import os
import queue
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "standin")
PROGRAM = os.path.join(STANDIN, "xray")
PROBE = os.path.join(HERE, "probe.py")
sys.path.insert(0, STANDIN)
import xray_archive  # noqa: E402

_spec = importlib.util.spec_from_file_location(
    "install_happ", os.path.join(HERE, "..", "..", "server", "install-happ.py"))
install_happ = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(install_happ)

PHONE = str(uuid.uuid4())
TABLET = str(uuid.uuid4())
PRIVATE_KEY, PUBLIC_KEY = (base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode("ascii")
                           for _ in range(2))
WAIT = 10  # seconds for anything to happen on loopback


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def happ_config(port):
    """The configuration exactly as the Happ installer builds it, listening on loopback only."""
    settings = {"endpoint": "127.0.0.1", "port": port, "sni": "www.example.com", "private": PRIVATE_KEY,
                "public": PUBLIC_KEY, "short_id": secrets.token_hex(8)}
    config = install_happ.build_config(settings, [("phone", PHONE), ("tablet", TABLET)])
    config["inbounds"][0]["listen"] = "127.0.0.1"
    return config


def vless_request(client_id, kind, address, port, version=0, command=1, addons=b""):
    return (bytes([version]) + uuid.UUID(client_id).bytes + bytes([len(addons)]) + addons
            + bytes([command]) + port.to_bytes(2, "big") + bytes([kind]) + address)


def read_to_end(conn, limit=8 << 20):
    """Everything the peer sends until it ends (a reset ends it too) within WAIT seconds."""
    data = b""
    deadline = time.monotonic() + WAIT
    while len(data) <= limit and time.monotonic() < deadline:
        try:
            chunk = conn.recv(1 << 16)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk
    raise AssertionError(f"the peer did not end within {WAIT} s; {len(data)} bytes so far")


class EchoServer:
    """Greets each connection with "echo <source address>", then sends back what it receives
    until the peer ends its sending, and closes."""

    def __init__(self, test):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        test.addCleanup(self.close)

    def run(self):
        while not self.stop.is_set():
            try:
                conn, peer = self.listener.accept()
            except TimeoutError:
                continue
            self.accepted += 1
            threading.Thread(target=self.answer, args=(conn, peer), daemon=True).start()

    @staticmethod
    def answer(conn, peer):
        with conn:
            conn.settimeout(3 * WAIT)  # outlasts a reader's wait, so that only a relayed end ends it
            with contextlib.suppress(OSError):
                conn.sendall(f"echo {peer[0]}\n".encode("ascii"))
                while data := conn.recv(1 << 16):
                    conn.sendall(data)

    def close(self):
        self.stop.set()
        self.thread.join(WAIT)
        self.listener.close()


class Standin:
    """The stand-in running a configuration, with its stdout lines as they come."""

    def __init__(self, test, path):
        self.process = subprocess.Popen([PROGRAM, "run", "-config", path], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.said = []
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        test.addCleanup(self.kill)

    def read(self):
        for line in self.process.stdout:
            self.said.append(line)
            self.lines.put(line.rstrip("\n"))

    def expect(self, fragment):
        """The next line that holds fragment; lines before it are passed over."""
        deadline = time.monotonic() + WAIT
        while (left := deadline - time.monotonic()) > 0:
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                break
            if fragment in line:
                return line
        raise AssertionError(f"the stand-in did not say {fragment!r} within {WAIT} s")

    def stop(self, signum):
        """The exit status after signum; all it said then lies in said and stderr."""
        self.process.send_signal(signum)
        status = self.process.wait(timeout=WAIT)
        self.reader.join(WAIT)
        self.stderr = self.process.stderr.read()
        return status

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.reader.join(WAIT)
        self.process.stdout.close()
        self.process.stderr.close()


class XrayStandinTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quolt-xray-standin-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def write(self, config, name="config.json"):
        path = os.path.join(self.work, name)
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(config if isinstance(config, str) else json.dumps(config))
        return path

    def start(self):
        port = free_port()
        standin = Standin(self, self.write(happ_config(port)))
        standin.expect(f"listening on 127.0.0.1:{port} for 2 client(s): phone tablet")
        return standin, port

    def test_carries_a_known_clients_connection_both_ways_until_stopped(self):
        echo = EchoServer(self)
        standin, port = self.start()

        probed = subprocess.run(
            [sys.executable, PROBE, "probe", "--vless", f"127.0.0.1:{port}", "--id", TABLET,
             "--host", "127.0.0.1", "--port", str(echo.port)],
            capture_output=True, text=True, timeout=WAIT * 2, check=False)
        self.assertEqual((probed.returncode, probed.stdout, probed.stderr), (0, "echo 127.0.0.1\n", ""))
        self.assertIn(f"tablet -> 127.0.0.1:{echo.port}", standin.expect(" -> "))

        # Each address form, the addons a Vision client sends, and more than one buffer each way;
        # the client's end of sending must reach the echo server for it to close.
        vision = b"\x0a\x10xtls-rprx-vision"
        payload = secrets.token_bytes(1 << 20)
        forms = [
            ("IPv4", 1, socket.inet_aton("127.0.0.1"), "127.0.0.1"),
            ("domain name", 2, b"\x09localhost", "localhost"),
            ("IPv6 (IPv4-mapped)", 3, socket.inet_pton(socket.AF_INET6, "::ffff:127.0.0.1"),
             "[::ffff:127.0.0.1]"),
        ]
        for label, kind, address, shown in forms:
            with self.subTest(label), socket.create_connection(("127.0.0.1", port), timeout=WAIT) as conn:
                request = vless_request(PHONE, kind, address, echo.port, addons=vision)

                def send():
                    conn.sendall(request + payload)
                    conn.shutdown(socket.SHUT_WR)

                sender = threading.Thread(target=send, daemon=True)
                sender.start()
                got = read_to_end(conn)
                sender.join(WAIT)
                self.assertEqual(got[:2], b"\x00\x00")
                self.assertEqual(got[2:], b"echo 127.0.0.1\n" + payload)
                self.assertIn(f"phone -> {shown}:{echo.port}", standin.expect(" -> "))

        self.assertEqual(echo.accepted, 1 + len(forms))
        self.assertEqual(standin.stop(signal.SIGTERM), 0)
        self.assertIn("stopped", standin.said[-1])
        self.assertNotIn(PRIVATE_KEY, "".join(standin.said) + standin.stderr)

    def test_closes_other_requests_without_a_connection(self):
        echo = EchoServer(self)
        standin, port = self.start()
        loopback = socket.inet_aton("127.0.0.1")
        cases = [
            ("unknown client id", vless_request(str(uuid.uuid4()), 1, loopback, echo.port), "unknown client id"),
            ("VLESS version 1", vless_request(PHONE, 1, loopback, echo.port, version=1), "version 1"),
            ("UDP", vless_request(PHONE, 1, loopback, echo.port, command=2), "command 2 is not TCP"),
            ("mux", vless_request(PHONE, 1, loopback, echo.port, command=3), "command 3 is not TCP"),
            ("unknown address type", vless_request(PHONE, 4, loopback, echo.port), "address type 4"),
            ("request cut short", vless_request(PHONE, 1, loopback, echo.port)[:-2], "closed before"),
        ]
        for label, request, reason in cases:
            with self.subTest(label), socket.create_connection(("127.0.0.1", port), timeout=WAIT) as conn:
                conn.sendall(request)
                conn.shutdown(socket.SHUT_WR)
                self.assertEqual(read_to_end(conn), b"")
                self.assertIn(reason, standin.expect("refused 127.0.0.1:"))

        # The probe reports the refusal as a failure.
        probed = subprocess.run(
            [sys.executable, PROBE, "probe", "--vless", f"127.0.0.1:{port}", "--id", str(uuid.uuid4()),
             "--host", "127.0.0.1", "--port", str(echo.port)],
            capture_output=True, text=True, timeout=WAIT * 2, check=False)
        self.assertEqual((probed.returncode, probed.stdout), (1, ""))
        self.assertIn(f"probe 127.0.0.1:{echo.port}: ", probed.stderr)
        standin.expect("unknown client id")

        # At most 64 connections at once; each frees its place when it ends.
        with contextlib.ExitStack() as held:
            for _ in range(64):
                held.enter_context(socket.create_connection(("127.0.0.1", port), timeout=WAIT))
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as conn:
                self.assertEqual(read_to_end(conn), b"")
            standin.expect("64 connections already open")
        for _ in range(64):
            standin.expect("closed before the request ended")

        # The echo server takes connections in order: once this one is through, any that a refused
        # request had made would have been counted.
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as conn:
            conn.sendall(vless_request(PHONE, 1, loopback, echo.port))
            conn.shutdown(socket.SHUT_WR)
            self.assertEqual(read_to_end(conn), b"\x00\x00echo 127.0.0.1\n")
        self.assertEqual(echo.accepted, 1)
        self.assertEqual(standin.stop(signal.SIGINT), 0)

    def test_refuses_what_xray_would_refuse(self):
        def inbound(config):
            return config["inbounds"][0]

        def reality(config):
            return inbound(config)["streamSettings"]["realitySettings"]

        def first_client_id(value):
            return lambda config: inbound(config)["settings"]["clients"][0].update(id=value)

        edits = [
            ("no REALITY settings", lambda c: inbound(c).pop("streamSettings"), "no REALITY settings"),
            ("TLS instead of REALITY", lambda c: inbound(c)["streamSettings"].update(security="tls"),
             "no REALITY settings"),
            ("client id not a UUID", first_client_id("phone"), "client #1 has no UUID"),
            ("client id cut short", first_client_id(PHONE[:-1]), "client #1 has no UUID"),
            ("port out of range", lambda c: inbound(c).update(port=65536), "no valid port"),
            ("decryption not none", lambda c: inbound(c)["settings"].pop("decryption"), "decryption"),
            ("network not TCP", lambda c: inbound(c)["streamSettings"].update(network="ws"), "network"),
            ("no dest", lambda c: reality(c).pop("dest"), "dest"),
            ("no server names", lambda c: reality(c).update(serverNames=[]), "serverNames"),
            ("private key cut short", lambda c: reality(c).update(privateKey=PRIVATE_KEY[:-1]), "privateKey"),
            ("short id not hex", lambda c: reality(c).update(shortIds=["xyz"]), "shortIds"),
            ("no outbound", lambda c: c.pop("outbounds"), "no outbounds"),
            ("traffic dropped by default", lambda c: c["outbounds"].insert(0, {"protocol": "blackhole"}),
             "freedom"),
        ]
        cases = [
            ("missing configuration", ["run", "-config", os.path.join(self.work, "none.json")], "cannot use"),
            ("not JSON", ["run", "-config", self.write("{", "broken.json")], "cannot use"),
            ("no VLESS inbound", ["run", "-config", self.write(
                {"inbounds": [{"port": free_port(), "protocol": "socks"}]}, "socks.json")], "no VLESS inbound"),
            ("another command", ["version"], "usage"),
        ]
        for number, (label, edit, reason) in enumerate(edits):
            config = happ_config(free_port())
            edit(config)
            cases.append((label, ["run", "-config", self.write(config, f"{number}.json")], reason))
        # All at once: each is a short-lived process of its own.
        running = [subprocess.Popen([PROGRAM, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                   for _, args, _ in cases]
        for (label, _, reason), process in zip(cases, running):
            with self.subTest(label):
                try:
                    out, err = process.communicate(timeout=WAIT)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.communicate()
                self.assertEqual(process.returncode, 1)
                self.assertIn(reason, err)
                self.assertNotIn(PRIVATE_KEY[:32], out + err)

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
