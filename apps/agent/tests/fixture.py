"""A prepared entry-server root with recording fakes, and the real panel serving it on loopback."""

import base64
import http.client
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
AGENT = os.path.dirname(HERE)
FAKES = os.path.join(HERE, "fakes")
PYTHON = "/usr/bin/python3"


def key():
    return base64.b64encode(secrets.token_bytes(32)).decode()


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text, mode=0o600):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class Server:
    """A temporary folder holding root/ (the panel's file root), bin/ (fakes) and state/."""

    def __init__(self, wireguard=True, happ=True):
        self.base = tempfile.mkdtemp(prefix="quolt-panel-")
        self.root = os.path.join(self.base, "root")
        self.bin = os.path.join(self.base, "bin")
        self.state = os.path.join(self.base, "state")
        os.makedirs(self.bin)
        os.makedirs(self.state)
        self.token = base64.urlsafe_b64encode(secrets.token_bytes(36)).decode().rstrip("=")
        self.secrets = [self.token]
        self.process = None
        self.log = []
        self._prepare(wireguard, happ)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def _prepare(self, wireguard, happ):
        etc = self.path("etc/rer-azezodo")
        os.makedirs(etc, mode=0o711)
        write(f"{etc}/panel.token", self.token + "\n")
        write(f"{etc}/panel.json", '{"endpoint": "192.0.0.9", "bind": "127.0.0.1"}')
        write(f"{etc}/state.json", '{"exit": "192.0.0.10", "subnet": "10.8.1.0/24", "link": "awg"}')
        nets = [{"hostname": f"5.{i}.0.0/16"} for i in range(120)] + [{"hostname": " 5.0.0.0/16 "}]
        write(f"{etc}/amnezia-ip.json", json.dumps(nets))
        write(self.path("proc/uptime"), "93784.25 180000.10\n")

        awg_private = key()
        self.secrets.append(awg_private)
        write(self.path("etc/amnezia/amneziawg/awg0.conf"),
              f"[Interface]\nPrivateKey = {awg_private}\nAddress = 10.8.1.1/24\nListenPort = 51820\n"
              "Jc = 4\nJmin = 40\nJmax = 70\n")
        write(self.path("root/awg/manage_amneziawg.sh"),
              f"#!/bin/bash\nexec {PYTHON} {FAKES}/manager.py \"$@\"\n", 0o700)
        self.set_interface("awg", "awg0", {"private_key": awg_private, "peers": {}})
        self.set_interface("awg", "awg1", {"private_key": key(), "peers": {
            key(): {"allowed_ips": "0.0.0.0/0", "handshake": int(time.time()) - 30}}})

        if wireguard:
            wg_private = key()
            self.secrets.append(wg_private)
            write(f"{etc}/wg-ingress.json", '{"subnet": "10.77.0.0/24", "port": 51822}')
            write(self.path("etc/wireguard/wg0.conf"),
                  f"[Interface]\nPrivateKey = {wg_private}\nAddress = 10.77.0.1/24\n"
                  "ListenPort = 51822\nMTU = 1280\n")
            self.set_interface("wg", "wg0", {"private_key": wg_private, "peers": {}})
        if happ:
            happ_private = base64.urlsafe_b64encode(secrets.token_bytes(32)).decode().rstrip("=")
            self.secrets.append(happ_private)
            write(f"{etc}/happ/settings.json",
                  '{"endpoint": "192.0.0.9", "port": 2443, "sni": "www.example.com", '
                  '"private": "' + happ_private + '", "public": "Ab-_' + "c" * 39 + '", '
                  '"short_id": "0123456789abcdef"}')
            write(self.path("usr/local/sbin/quolt-install-happ"),
                  read(os.path.join(FAKES, "install_happ.py")), 0o700)

        # Without the WireGuard ingress the server has no WireGuard tools either.
        for tool in ("wg", "awg") if wireguard else ("awg",):
            os.symlink(os.path.join(FAKES, "wgtool.py"), os.path.join(self.bin, tool))
        os.symlink(os.path.join(FAKES, "systemctl"), os.path.join(self.bin, "systemctl"))
        self.set_units({
            "awg-quick@awg0.service": "active", "awg-quick@awg1.service": "active",
            "wg-quick@wg0.service": "active" if wireguard else "inactive",
            "quolt-happ.service": "active" if happ else "inactive",
            "rer-azezodo-routing.service": "inactive", "rer-azezodo-routing.timer": "active",
            "rer-azezodo-update.timer": "active",
        })

    # Fake live state -----------------------------------------------------------------------

    def set_interface(self, tool, name, data):
        write(os.path.join(self.state, f"{tool}-{name}.json"), json.dumps(data))

    def interface(self, tool, name):
        with open(os.path.join(self.state, f"{tool}-{name}.json")) as f:
            return json.load(f)

    def set_units(self, states):
        units = {u: {"ActiveState": s, "Result": "success"} for u, s in states.items()}
        write(os.path.join(self.state, "units.json"), json.dumps(units))

    def calls(self, tool=None):
        try:
            with open(os.path.join(self.state, "calls.log")) as f:
                calls = [json.loads(line) for line in f]
        except FileNotFoundError:
            return []
        return [c for c in calls if tool is None or c[0] == tool]

    def flag(self, name, on=True):
        p = os.path.join(self.state, name)
        if on:
            write(p, "")
        elif os.path.exists(p):
            os.unlink(p)

    def store(self):
        try:
            with open(self.path("etc/rer-azezodo/devices.json")) as f:
                return json.load(f)["devices"]
        except FileNotFoundError:
            return []

    def env(self):
        return dict(os.environ, PATH=f"{self.bin}:/usr/bin:/bin", FAKE_STATE=self.state,
                    FAKE_ROOT=self.root)

    def tool(self, *argv, stdin=None):
        """Runs a fake tool (or the fake client manager) as the panel would."""
        if argv[0] == "manage_amneziawg.sh":
            argv = ("bash", self.path("root/awg/manage_amneziawg.sh")) + argv[1:]
        return subprocess.run(argv, input=stdin, env=self.env(), capture_output=True, text=True,
                              check=True, timeout=30).stdout.strip()

    # The panel -----------------------------------------------------------------------------

    def start(self, reconcile_seconds=3600, port=0):
        env = self.env()
        self.process = subprocess.Popen(
            [PYTHON, os.path.join(HERE, "launch_panel.py"), self.root, str(reconcile_seconds),
             str(port), "--bind", "127.0.0.1"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True)
        first = len(self.log)
        started = threading.Event()
        threading.Thread(target=self._drain, args=(self.process, started), daemon=True).start()
        started.wait(20)
        line = self.log[first] if len(self.log) > first else ""
        if "listening on" not in line:
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                pass
            self.stop()
            raise RuntimeError("panel did not start: " + line)
        self.port = int(line.split()[-1])
        return self

    def _drain(self, process, started):
        for line in process.stderr:
            self.log.append(line)
            started.set()
        started.set()

    def stop(self):
        if self.process:
            if self.process.poll() is None:
                self.process.terminate()
            self.returncode = self.process.wait(10)
            self.process.stderr.close()
        self.process = None

    def close(self):
        self.stop()
        shutil.rmtree(self.base, ignore_errors=True)

    def request(self, method, path, body=None, token=True, headers=None, raw_body=None):
        """One request; returns (status, headers, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        sent = dict(headers or {})
        if token is True:
            sent.setdefault("Authorization", "Bearer " + self.token)
        elif token:
            sent["Authorization"] = token
        data = raw_body
        if body is not None:
            data = json.dumps(body).encode()
        if data is not None:
            sent.setdefault("Content-Type", "application/json")
        try:
            conn.request(method, path, body=data, headers=sent)
            reply = conn.getresponse()
            return reply.status, reply.headers, reply.read()
        finally:
            conn.close()

    def api(self, method, path, body=None, expect=200):
        status, headers, data = self.request(method, path, body)
        if status != expect:
            raise AssertionError(f"{method} {path}: {status} {data.decode(errors='replace')}")
        return json.loads(data) if headers["Content-Type"].startswith("application/json") else data


def main():
    """Serves a prepared panel for the browser tests and the relay's entry host; prints its
    address, token and file root as one JSON line. The line "stop" on standard input stops the
    panel and leaves its files (answered with "stopped"); the end of input removes everything.
    fixture.py [port]: the panel's port on 127.0.0.1 (default: a free one)."""
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = Server()
    try:
        # A device made during setup, before the panel existed.
        server.tool("manage_amneziawg.sh", "add", "pc")
        server.start(port=port)
        print(json.dumps({"url": f"http://127.0.0.1:{server.port}/", "token": server.token,
                          "root": server.root}), flush=True)
        for line in sys.stdin:
            if line.strip() == "stop":
                server.stop()
                print("stopped", flush=True)
    finally:
        server.close()


if __name__ == "__main__":
    main()
