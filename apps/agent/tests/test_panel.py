"""The device panel served for real on 127.0.0.1, over a prepared server root with recording fakes
of the client manager, wg, awg, systemctl and the Happ installer."""

import glob
import json
import os
import re
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import uuid
from urllib.parse import parse_qsl, urlsplit

import fixture
import profile_check

CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
       "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'")


def zbar(png):
    with tempfile.NamedTemporaryFile(suffix=".png") as f:
        f.write(png)
        f.flush()
        out = subprocess.run(["zbarimg", "--raw", "-q", f.name], capture_output=True, timeout=30)
    assert out.returncode == 0, "zbarimg found no code"
    return out.stdout.decode().removesuffix("\n")


def read(path):
    with open(path) as f:
        return f.read()


def wait_for(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class PanelCase(unittest.TestCase):
    options = {}

    def setUp(self):
        self.srv = fixture.Server(**self.options)
        self.addCleanup(self.srv.close)
        self.srv.start()

    def tearDown(self):
        # The panel survived whatever the test sent, and nothing secret reached its log.
        if self.srv.process:
            self.assertIsNone(self.srv.process.poll(), "panel exited")
        keys = list(self.srv.secrets)
        for path in glob.glob(self.srv.path("root/awg/*.conf")) + glob.glob(
                self.srv.path("etc/rer-azezodo/wg-clients/*.conf")):
            keys += re.findall(r"(?:PrivateKey|PresharedKey) = (\S+)", read(path))
        log = "".join(self.srv.log)
        for key in keys:
            self.assertNotIn(key, log)

    def get(self, path, expect=200):
        return self.srv.api("GET", path, expect=expect)

    def post(self, path, body, expect=200):
        return self.srv.api("POST", path, body, expect=expect)

    def devices(self):
        return {d["name"]: d for d in self.get("/api/devices")["devices"]}

    def public_key(self, tool, private):
        return self.srv.tool(tool, "pubkey", stdin=private)

    def private_key(self, path):
        return re.search(r"PrivateKey = (\S+)", read(path)).group(1)


class AccessTest(PanelCase):
    def test_api_needs_the_bearer_token_and_the_page_does_not(self):
        token = self.srv.token
        for header, status in [(None, 401), ("Bearer wrong-token", 401), (token, 401),
                               ("bearer " + token, 401), ("Bearer " + token + "x", 401),
                               ("Bearer " + token[:-1], 401), ("Bearer " + token, 200)]:
            got, headers, body = self.srv.request("GET", "/api/devices", token=header or False)
            self.assertEqual(got, status, header)
            self.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")
            if status == 401:
                self.assertIsInstance(json.loads(body)["error"], str)
        got, _, _ = self.srv.request("POST", "/api/update", {"name": "x", "kind": "awg"}, token=False)
        self.assertEqual(got, 401)
        self.assertEqual(self.srv.calls("manage_amneziawg.sh"), [])
        self.assertEqual(self.srv.request("GET", "/api/nothing", token=False)[0], 401)
        self.assertEqual(self.srv.request("GET", "/api/nothing")[0], 404)

        for path, kind in [("/", "text/html"), ("/app.js", "text/javascript"), ("/app.css", "text/css")]:
            got, headers, body = self.srv.request("GET", path, token=False)
            self.assertEqual(got, 200)
            self.assertEqual(headers["Content-Type"], kind + "; charset=utf-8")
            self.assertEqual(headers["Content-Security-Policy"], CSP)
            self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
            self.assertEqual(headers["Cache-Control"], "no-store")
            if kind == "text/html":
                page = body.decode()
                self.assertIn('<script src="/app.js" defer></script>', page)
                self.assertEqual(len(re.findall(r"<script", page)), 1)
                self.assertNotRegex(page, r"<style|\sstyle=|\son[a-z]+=")
            if kind == "text/javascript":
                self.assertNotRegex(body.decode(), r"innerHTML|outerHTML|insertAdjacentHTML|document\.write")
        self.assertEqual(self.srv.request("GET", "/index.html", token=False)[0], 404)


class AwgTest(PanelCase):
    def test_awg_device_from_creation_to_revocation(self):
        self.srv.tool("manage_amneziawg.sh", "add", "pc")  # made during setup, before the panel
        pc = self.devices()["pc"]
        self.assertEqual((pc["kind"], pc["enabled"], pc["address"]), ("awg", True, "10.8.1.2"))

        made = self.post("/api/update", {"name": "laptop", "kind": "awg"})
        self.assertEqual((made["new"], made["kind"], made["address"]), (True, "awg", "10.8.1.3"))
        again = self.post("/api/update", {"name": "laptop", "kind": "awg"})
        self.assertFalse(again["new"])
        self.assertEqual(self.srv.calls("manage_amneziawg.sh"),
                         [["manage_amneziawg.sh", "add", "pc"], ["manage_amneziawg.sh", "add", "laptop"]])
        conflict = self.srv.request("POST", "/api/update", {"name": "laptop", "kind": "wg"})
        self.assertEqual(conflict[0], 409)

        path = self.srv.path("root/awg/laptop.conf")
        text = self.get("/api/profile/laptop/conf").decode()
        self.assertEqual(text, read(path))
        self.assertEqual(profile_check.check(text)[0], "awg")

        key = self.public_key("awg", self.private_key(path))
        awg0 = self.srv.interface("awg", "awg0")
        awg0["peers"][key].update(handshake=int(time.time()) - 5, rx=1500, tx=900000)
        self.srv.set_interface("awg", "awg0", awg0)
        laptop = self.devices()["laptop"]
        self.assertEqual((laptop["rx"], laptop["tx"]), (1500, 900000))
        self.assertEqual(laptop["handshake"], awg0["peers"][key]["handshake"])
        live_peer = dict(awg0["peers"][key])

        # Switched off: off the live interface, kept on disk, still downloadable.
        self.assertFalse(self.post("/api/update", {"name": "laptop", "enabled": False})["enabled"])
        self.assertNotIn(key, self.srv.interface("awg", "awg0")["peers"])
        self.assertFalse(self.devices()["laptop"]["enabled"])
        self.assertEqual(self.get("/api/profile/laptop/conf").decode(), text)

        # awg0 restarted from its file brings the peer back; the panel takes it off again.
        self.srv.stop()
        awg0["peers"][key] = live_peer
        self.srv.set_interface("awg", "awg0", awg0)
        self.srv.start()
        self.assertTrue(wait_for(lambda: key not in self.srv.interface("awg", "awg0")["peers"]))

        self.post("/api/update", {"name": "laptop", "enabled": True})
        peer = self.srv.interface("awg", "awg0")["peers"][key]
        self.assertEqual((peer["allowed_ips"], peer["psk"]), (live_peer["allowed_ips"], live_peer["psk"]))
        self.assertIn(peer["psk"], read(self.srv.path("etc/amnezia/amneziawg/awg0.conf")))

        # The manager asks before it removes a client unless it is told --yes.
        self.assertEqual(self.post("/api/revoke", {"name": "laptop"}), {"ok": True, "name": "laptop"})
        self.assertIn(["manage_amneziawg.sh", "remove", "laptop", "--yes"], self.srv.calls())
        self.assertNotIn("#_Name = laptop", read(self.srv.path("etc/amnezia/amneziawg/awg0.conf")))
        self.assertFalse(os.path.exists(path))
        self.assertNotIn(key, self.srv.interface("awg", "awg0")["peers"])
        self.assertEqual(sorted(self.devices()), ["pc"])
        self.assertEqual(self.srv.request("GET", "/api/profile/laptop/conf")[0], 404)
        self.assertEqual([d["name"] for d in self.srv.store()], [])

        # A peer that someone removed from awg0.conf by hand: the manager would refuse the name.
        conf = self.srv.path("etc/amnezia/amneziawg/awg0.conf")
        with open(conf, "w") as handle:
            handle.write(read(conf).split("\n[Peer]\n#_Name = pc\n")[0] + "\n")
        self.assertEqual(self.post("/api/revoke", {"name": "pc"}), {"ok": True, "name": "pc"})
        self.assertNotIn(["manage_amneziawg.sh", "remove", "pc", "--yes"], self.srv.calls())
        self.assertEqual(self.devices(), {})

        self.srv.flag("fail-manager")
        status, _, body = self.srv.request("POST", "/api/update", {"name": "tablet", "kind": "awg"})
        self.assertEqual(status, 502)
        self.assertIn("error", json.loads(body))
        self.assertNotIn("tablet", self.devices())


class WireGuardTest(PanelCase):
    def test_wireguard_devices_get_addresses_keys_and_peers(self):
        conf_path = self.srv.path("etc/wireguard/wg0.conf")
        original = read(conf_path)
        server_key = self.public_key("wg", self.private_key(conf_path))

        self.assertEqual(self.post("/api/update", {"name": "phone", "kind": "wg"})["address"], "10.77.0.2")
        self.assertEqual(self.post("/api/update", {"name": "tablet", "kind": "wg"})["address"], "10.77.0.3")
        self.assertFalse(self.post("/api/update", {"name": "phone", "kind": "wg"})["new"])

        text = self.get("/api/profile/phone/conf").decode()
        self.assertEqual(profile_check.check(text)[0], "wg")
        fields = dict(re.findall(r"^(\w+) = (.+)$", text, re.M))
        self.assertEqual(fields["Address"], "10.77.0.2/32")
        self.assertEqual(fields["Endpoint"], "192.0.0.9:51822")
        self.assertEqual(fields["AllowedIPs"], "0.0.0.0/0")
        self.assertEqual(fields["PublicKey"], server_key)
        self.assertRegex(fields["DNS"], r"^\d+\.\d+\.\d+\.\d+")
        phone_key = self.public_key("wg", fields["PrivateKey"])
        psk = fields["PresharedKey"]

        conf = read(conf_path)
        self.assertTrue(conf.startswith(original))
        self.assertIn(f"PublicKey = {phone_key}\nPresharedKey = {psk}\nAllowedIPs = 10.77.0.2/32\n", conf)
        peer = self.srv.interface("wg", "wg0")["peers"][phone_key]
        self.assertEqual((peer["allowed_ips"], peer["psk"]), ("10.77.0.2/32", psk))
        for rel, mode in [("etc/wireguard/wg0.conf", 0o600), ("etc/rer-azezodo/devices.json", 0o600),
                          ("etc/rer-azezodo/wg-clients", 0o700), ("etc/rer-azezodo/wg-clients/phone.conf", 0o600)]:
            self.assertEqual(stat.S_IMODE(os.stat(self.srv.path(rel)).st_mode), mode, rel)

        self.post("/api/update", {"name": "phone", "enabled": False})
        self.assertNotIn(phone_key, read(conf_path))
        self.assertNotIn(phone_key, self.srv.interface("wg", "wg0")["peers"])
        self.post("/api/update", {"name": "phone", "enabled": True})
        self.assertIn(f"PresharedKey = {psk}\nAllowedIPs = 10.77.0.2/32\n", read(conf_path))
        self.assertEqual(self.srv.interface("wg", "wg0")["peers"][phone_key]["psk"], psk)

        self.post("/api/revoke", {"name": "phone"})
        self.assertNotIn(phone_key, read(conf_path))
        self.assertNotIn(phone_key, self.srv.interface("wg", "wg0")["peers"])
        self.assertFalse(os.path.exists(self.srv.path("etc/rer-azezodo/wg-clients/phone.conf")))
        # The freed address goes to the next device; the rest of wg0.conf is untouched.
        self.assertEqual(self.post("/api/update", {"name": "watch", "kind": "wg"})["address"], "10.77.0.2")
        self.assertTrue(read(conf_path).startswith(original))
        self.assertEqual(sorted(self.devices()), ["tablet", "watch"])

    def test_concurrent_creations_get_distinct_addresses(self):
        names = [f"dev{i}" for i in range(6)] + ["shared"] * 3 + [f"awg{i}" for i in range(2)]
        results, errors = [], []

        def create(name):
            try:
                results.append(self.post("/api/update", {"name": name, "kind": "awg" if name.startswith("awg") else "wg"}))
            except AssertionError as e:
                errors.append(str(e))

        threads = [threading.Thread(target=create, args=(n,)) for n in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        self.assertEqual(len(results), len(names))
        self.assertEqual(sum(1 for r in results if r["name"] == "shared" and r["new"]), 1)
        store = self.srv.store()
        wg = [d for d in store if d["kind"] == "wg"]
        self.assertEqual(len(store), 9)
        self.assertEqual(len({d["address"] for d in wg}), 7)
        conf = read(self.srv.path("etc/wireguard/wg0.conf"))
        self.assertEqual(conf.count("[Peer]"), 7)
        for d in wg:
            self.assertIn(f"PublicKey = {d['public_key']}", conf)
        self.assertEqual(len(self.srv.interface("wg", "wg0")["peers"]), 7)
        self.assertEqual(len(self.srv.interface("awg", "awg0")["peers"]), 2)


class HappTest(PanelCase):
    def clients(self):
        with open(self.srv.path("etc/rer-azezodo/happ/config.json")) as f:
            return [c["id"] for c in json.load(f)["clients"]]

    def test_happ_devices_get_share_links_and_xray_clients(self):
        self.post("/api/update", {"name": "tab", "kind": "happ"})
        link = self.get("/api/profile/tab/conf").decode()
        self.assertRegex(link, r"^vless://[^\s]+$")
        parts = urlsplit(link)
        client = parts.username
        self.assertEqual(uuid.UUID(client).version, 4)
        self.assertEqual((parts.hostname, parts.port, parts.fragment), ("192.0.0.9", 2443, "tab"))
        self.assertEqual(parse_qsl(parts.query), [
            ("encryption", "none"), ("flow", "xtls-rprx-vision"), ("security", "reality"),
            ("sni", "www.example.com"), ("fp", "chrome"), ("pbk", "Ab-_" + "c" * 39),
            ("sid", "0123456789abcdef"), ("type", "tcp")])
        self.assertEqual(self.clients(), [client])
        calls = self.srv.calls()
        self.assertEqual(calls[-2:], [["quolt-install-happ", "--config-only"],
                                      ["systemctl", "restart", "quolt-happ.service"]])

        self.post("/api/update", {"name": "tab", "enabled": False})
        self.assertEqual(self.clients(), [])
        self.post("/api/update", {"name": "tab", "enabled": True})
        self.assertEqual(self.clients(), [client])
        self.assertEqual(self.get("/api/profile/tab/conf").decode(), link)

        # A failing installer leaves neither a device nor a client behind.
        self.srv.flag("fail-installer")
        self.assertEqual(self.srv.request("POST", "/api/update", {"name": "tab2", "kind": "happ"})[0], 502)
        self.assertEqual([d["name"] for d in self.srv.store()], ["tab"])
        self.srv.flag("fail-installer", False)
        self.srv.flag("fail-restart")
        self.assertEqual(self.srv.request("POST", "/api/revoke", {"name": "tab"})[0], 502)
        self.assertEqual([d["name"] for d in self.srv.store()], ["tab"])
        self.assertEqual(self.clients(), [client])
        self.srv.flag("fail-restart", False)

        self.post("/api/revoke", {"name": "tab"})
        self.assertEqual(self.clients(), [])
        self.assertEqual(self.srv.request("GET", "/api/profile/tab/conf")[0], 404)

    def test_qr_codes_carry_the_profile_text(self):
        for name, kind in [("qa", "awg"), ("qw", "wg"), ("qh", "happ")]:
            self.post("/api/update", {"name": name, "kind": kind})
            status, headers, png = self.srv.request("GET", f"/api/profile/{name}/qr")
            self.assertEqual((status, headers["Content-Type"]), (200, "image/png"))
            self.assertTrue(png.startswith(b"\x89PNG\r\n\x1a\n"))
            self.assertEqual(zbar(png), self.get(f"/api/profile/{name}/conf").decode())
        # An AmneziaWG profile with long junk packets no longer fits a symbol.
        with open(self.srv.path("root/awg/qa.conf"), "a") as f:
            f.write("I1 = <b 0x" + "ab" * 1500 + ">\n")
        status, headers, body = self.srv.request("GET", "/api/profile/qa/qr")
        self.assertEqual((status, headers["Content-Type"]), (422, "application/json; charset=utf-8"))
        self.assertIn("error", json.loads(body))


class MissingIngressTest(PanelCase):
    options = {"wireguard": False, "happ": False}

    def test_kinds_without_their_ingress_are_refused(self):
        status = self.get("/api/status")["ingresses"]
        self.assertEqual([status[k]["can_create"] for k in ("awg", "wg", "happ")], [True, False, False])
        for kind in ("wg", "happ"):
            got, _, body = self.srv.request("POST", "/api/update", {"name": "x", "kind": kind})
            self.assertEqual(got, 409)
            self.assertIn("error", json.loads(body))
        self.assertFalse(os.path.exists(self.srv.path("etc/rer-azezodo/devices.json")))
        self.assertFalse(os.path.exists(self.srv.path("etc/rer-azezodo/wg-clients")))
        self.post("/api/update", {"name": "pc", "kind": "awg"})
        self.assertEqual(list(self.devices()), ["pc"])


class StatusTest(PanelCase):
    def test_status_reports_ingresses_link_routing_list_and_uptime(self):
        self.post("/api/update", {"name": "a", "kind": "wg"})
        self.post("/api/update", {"name": "b", "kind": "happ", "enabled": False})
        s = self.get("/api/status")
        self.assertEqual(s["uptime"], 93784)
        self.assertEqual([(s["ingresses"][k]["present"], s["ingresses"][k]["running"]) for k in ("awg", "wg", "happ")],
                         [(True, True)] * 3)
        self.assertEqual((s["ingresses"]["wg"]["subnet"], s["ingresses"]["wg"]["port"]), ("10.77.0.0/24", 51822))
        self.assertEqual(s["link"]["kind"], "awg")
        self.assertTrue(s["link"]["up"])
        self.assertTrue(25 <= s["link"]["handshake_age"] <= 120)
        self.assertTrue(s["routing"]["ok"])
        self.assertEqual(s["ip_list"]["networks"], 120)
        self.assertEqual(s["devices"], {"total": 2, "enabled": 1})

        with open(self.srv.path("etc/rer-azezodo/state.json"), "w") as f:
            f.write('{"exit": "192.0.0.10", "subnet": "10.8.1.0/24", "link": "ssh"}')
        self.srv.set_units({"awg-quick@awg0.service": "active", "wg-quick@wg0.service": "active",
                            "quolt-happ.service": "failed", "rer-azezodo-ssh.service": "activating"})
        units = json.loads(read(os.path.join(self.srv.state, "units.json")))
        units["rer-azezodo-routing.service"] = {"ActiveState": "failed", "Result": "exit-code"}
        fixture.write(os.path.join(self.srv.state, "units.json"), json.dumps(units))
        s = self.get("/api/status")
        self.assertEqual((s["link"]["kind"], s["link"]["up"], s["link"]["service"]), ("ssh", False, "activating"))
        self.assertFalse(s["ingresses"]["happ"]["running"])
        self.assertFalse(s["routing"]["ok"])


class HostileInputTest(PanelCase):
    def raw(self, data):
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=10) as s:
            s.sendall(data)
            reply = b""
            while len(reply) < 65536:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return reply

    def assert_json_error(self, status, headers, body, expected):
        self.assertIn(status, expected)
        self.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")
        self.assertIsInstance(json.loads(body)["error"], str)

    def test_hostile_paths_bodies_and_requests_are_refused_cleanly(self):
        for path in ["/api/profile/1abc/conf", "/api/profile/..%2F..%2Fetc%2Fpasswd/conf",
                     "/api/profile/a%2Fb/qr", "/api/profile/" + "a" * 33 + "/conf",
                     "/api/profile/%D0%B0/conf", "/api/profile//conf", "/api/profile/a/b/conf",
                     "/api/profile/ghost/conf", "/api/profile/a/pem"]:
            self.assert_json_error(*self.srv.request("GET", path), (400, 404))

        for body, expected in [(b"not json", (400,)), (b"[1]", (400,)), (b'"x"', (400,)), (b"{}", (400,)),
                               (b"[" * 50000, (400,)), (b'{"name": "\xff"}', (400,)),
                               (b'{"name": 5, "kind": "awg"}', (400,)),
                               (b'{"name": "a;reboot", "kind": "awg"}', (400,)),
                               (b'{"name": "../etc", "kind": "awg"}', (400,)),
                               (b'{"name": "ok\\n", "kind": "awg"}', (400,)),
                               (b'{"name": "-x", "kind": "awg"}', (400,)),
                               (b'{"name": "' + b"a" * 33 + b'", "kind": "awg"}', (400,)),
                               (b'{"name": "ok", "kind": "ssh"}', (400,)),
                               (b'{"name": "ok", "kind": "awg", "enabled": "yes"}', (400,)),
                               (b'{"name": "ghost"}', (404,))]:
            self.assert_json_error(*self.srv.request("POST", "/api/update", raw_body=body), expected)
            self.assert_json_error(*self.srv.request("POST", "/api/revoke", raw_body=body), (400, 404))

        self.assert_json_error(*self.srv.request("POST", "/api/update", raw_body=b'{"name": "x"}',
                                                 headers={"Content-Type": "text/plain"}), (415,))
        for method, path in [("GET", "/api/update"), ("DELETE", "/api/devices"), ("PUT", "/api/revoke")]:
            self.assert_json_error(*self.srv.request(method, path), (405,))
        auth = f"Authorization: Bearer {self.srv.token}\r\nContent-Type: application/json\r\n".encode()
        for head, status in [(b"", b" 411 "), (b"Content-Length: 70000\r\n", b" 413 "),
                             (b"Content-Length: -1\r\n", b" 411 "),
                             (b"Transfer-Encoding: chunked\r\n", b" 411 ")]:
            reply = self.raw(b"POST /api/update HTTP/1.1\r\nHost: agent\r\n" + auth + head + b"\r\n")
            self.assertIn(status, reply.split(b"\r\n", 1)[0])
        for junk in [b"\x00\x01\x02garbage\r\n\r\n", b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n",
                     b"BREW /api/status HTTP/1.1\r\n\r\n", b"GET /api/status HTTP/1.1\r\n" + b"X: y\r\n" * 200 + b"\r\n"]:
            self.assertNotEqual(self.raw(junk)[:12], b"HTTP/1.0 200")

        # Nothing ran, nothing was written, and the panel still answers.
        self.assertEqual([c for c in self.srv.calls() if c[0] != "systemctl"], [])
        self.assertFalse(os.path.exists(self.srv.path("etc/rer-azezodo/devices.json")))
        self.assertEqual(sorted(os.listdir(self.srv.base)), ["bin", "root", "state"])
        self.assertEqual(self.get("/api/devices")["devices"], [])

    def test_damaged_files_give_errors_not_crashes(self):
        with open(self.srv.path("etc/rer-azezodo/devices.json"), "w") as f:
            f.write('{"devices": [{"name": "../x", "kind": "wg"}]}')
        self.assert_json_error(*self.srv.request("GET", "/api/devices"), (500,))
        self.assert_json_error(*self.srv.request("POST", "/api/update", {"name": "a", "kind": "wg"}), (500,))
        os.unlink(self.srv.path("etc/rer-azezodo/devices.json"))
        with open(self.srv.path("etc/rer-azezodo/happ/settings.json"), "w") as f:
            f.write('{"endpoint": "192.0.0.9", "port": 2443, "sni": "evil.com&flow=none", '
                    '"public": "' + "c" * 43 + '", "short_id": "0123456789abcdef"}')
        self.assert_json_error(*self.srv.request("POST", "/api/update", {"name": "a", "kind": "happ"}), (500,))
        self.assertEqual(self.get("/api/devices")["devices"], [])


class StartupTest(unittest.TestCase):
    def test_panel_refuses_to_start_without_a_usable_token(self):
        for content in [None, "", "short-token\n"]:
            srv = fixture.Server()
            self.addCleanup(srv.close)
            path = srv.path("etc/rer-azezodo/panel.token")
            if content is None:
                os.unlink(path)
            else:
                with open(path, "w") as f:
                    f.write(content)
            with self.assertRaises(RuntimeError):
                srv.start()
            self.assertEqual(srv.returncode, 1)


if __name__ == "__main__":
    unittest.main()
