"""The daily list updater against a statistics file served over HTTP on loopback.

The routing service is restarted through systemctl, which this machine does not run as the init
system: a recording stand-in on PATH notes each call and fails the calls it is told to fail.
"""

import fcntl
import http.server
import importlib.util
import json
import os
import subprocess
import tempfile
import threading
import unittest

from file_server import Handler

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.dirname(HERE)
UPDATER = os.path.join(SERVER, "rer-azezodo-update.py")
CONVERTER = os.path.join(SERVER, "json_to_ipset.py")
PYTHON = "/usr/bin/python3"

FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >>"$FAKE_SYSTEMCTL_LOG"
calls=$(wc -l <"$FAKE_SYSTEMCTL_LOG")
case " $FAKE_SYSTEMCTL_FAIL " in *" $calls "*) exit 1 ;; esac
exit 0
"""


def statistics(ru_blocks, extra_records=(), drop_last=0):
    """A delegated statistics file whose header and summaries count its records."""
    records = [f"ripencc|RU|ipv4|{start}|{size}|20200101|{status}" for start, size, status in ru_blocks]
    records += list(extra_records)
    records += ["ripencc|DE|ipv4|80.0.0.0|256|20200101|allocated",
                "ripencc|RU|ipv6|2a00::|32|20200101|allocated",
                "ripencc|RU|asn|1234|1|20200101|assigned"]
    kinds = [record.split("|")[2] for record in records]
    lines = [f"2|ripencc|20260101|{len(records)}|19830705|20260101|+0100"]
    lines += [f"ripencc|*|{kind}|*|{kinds.count(kind)}|summary" for kind in ("asn", "ipv4", "ipv6")]
    lines += records[: len(records) - drop_last]
    return ("\n".join(lines) + "\n").encode()


# 150 Russian /24 blocks, then cases the conversion must get right: a size that is no power of two,
# two neighbours that merge, and statuses that are not in use.
RU_BLOCKS = [(f"31.{i}.1.0", 256, "allocated") for i in range(150)] + [
    ("5.0.0.0", 768, "allocated"),
    ("46.0.0.0", 256, "assigned"),
    ("46.0.1.0", 256, "allocated"),
    ("77.0.0.0", 256, "reserved"),
]
GOOD = statistics(RU_BLOCKS)



class UpdaterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.base = f"http://127.0.0.1:{cls.server.server_address[1]}"
        spec = importlib.util.spec_from_file_location("converter", CONVERTER)
        cls.converter = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(cls.converter)

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rer-azezodo-update-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])
        self.list = os.path.join(self.dir, "amnezia-ip.json")
        self.old = json.dumps([{"hostname": f"11.{i}.0.0/16"} for i in range(120)]).encode()
        with open(self.list, "wb") as handle:
            handle.write(self.old)
        os.chmod(self.list, 0o600)
        self.lock = os.path.join(self.dir, "update.lock")
        self.log = os.path.join(self.dir, "systemctl.log")
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "systemctl"), "w", encoding="utf-8") as handle:
            handle.write(FAKE_SYSTEMCTL)
        os.chmod(os.path.join(bin_dir, "systemctl"), 0o755)
        self.env = dict(os.environ, PATH=f"{bin_dir}:/usr/bin:/bin", FAKE_SYSTEMCTL_LOG=self.log)
        Handler.routes = {"/stats": (200, GOOD, None)}
        Handler.requests = []

    def run_updater(self, source=None, fail="", lock_wait="5"):
        env = dict(self.env, FAKE_SYSTEMCTL_FAIL=fail)
        return subprocess.run(
            [PYTHON, UPDATER, "--source", source or self.base + "/stats", "--list", self.list, "--lock",
             self.lock, "--lock-wait", lock_wait, "--converter", CONVERTER],
            capture_output=True, text=True, env=env, timeout=60, check=False)

    def restarts(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as handle:
            return handle.read().splitlines()

    def list_bytes(self):
        with open(self.list, "rb") as handle:
            return handle.read()

    def assert_only_list_files(self):
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted(["amnezia-ip.json", "update.lock", "bin"]
                                + (["systemctl.log"] if os.path.exists(self.log) else [])))

    def test_success_replaces_list_and_restarts_routing(self):
        result = self.run_updater()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.restarts(), ["restart rer-azezodo-routing"])
        networks = {str(n) for n in self.converter.load_list(self.list)}
        self.assertTrue({"31.0.1.0/24", "31.149.1.0/24", "5.0.0.0/23", "5.0.2.0/24",
                         "46.0.0.0/23"} <= networks)
        self.assertTrue(networks.isdisjoint({"77.0.0.0/24", "80.0.0.0/24", "46.0.0.0/24"}))
        self.assertEqual(len(networks), 153)
        self.assertEqual(os.stat(self.list).st_mode & 0o777, 0o600)
        self.assert_only_list_files()

        # The same data again: nothing to replace, no restart.
        result = self.run_updater()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(self.restarts()), 1)

    def test_failures_change_nothing(self):
        few = statistics(RU_BLOCKS[:90])
        Handler.routes.update({
            "/short": (200, GOOD, len(GOOD) + 500),  # connection ends before the announced length
            "/cut": (200, statistics(RU_BLOCKS, drop_last=40), None),  # file cut at a line end
            "/few": (200, statistics(RU_BLOCKS[:90]), None),
            "/bad": (200, statistics(RU_BLOCKS, ["ripencc|RU|ipv4|1.2.3.300|256|20200101|allocated"]), None),
            "/private": (200, statistics(RU_BLOCKS + [("10.0.0.0", 256, "allocated")]), None),
        })
        closed = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        refused = f"http://127.0.0.1:{closed.server_address[1]}/stats"
        closed.server_close()
        cases = [
            (self.base + "/missing", "HTTP Error 404"),
            (refused, "Connection refused"),
            (self.base + "/short", "truncated"),
            (self.base + "/cut", "its header says"),
            (self.base + "/few", "Unexpected number of networks: 90"),
            (self.base + "/bad", "bad IPv4 record"),
            (self.base + "/private", "Non-public/non-IPv4 network"),
        ]
        for source, reason in cases:
            with self.subTest(source=source):
                result = self.run_updater(source)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(reason, result.stderr)
                self.assertIn("list unchanged", result.stderr)
                self.assertEqual(self.list_bytes(), self.old)
                self.assertEqual(self.restarts(), [])
                self.assert_only_list_files()

    def test_held_lock_changes_nothing(self):
        with open(self.lock, "a+b") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX)
            result = self.run_updater(lock_wait="0.5")
        self.assertEqual(result.returncode, 1)
        self.assertIn("holds", result.stderr)
        self.assertEqual(Handler.requests, [])
        self.assertEqual(self.list_bytes(), self.old)
        self.assertEqual(self.restarts(), [])

    def test_failed_restart_puts_previous_list_back(self):
        result = self.run_updater(fail="1")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(self.restarts(), ["restart rer-azezodo-routing"] * 2)
        self.assertEqual(self.list_bytes(), self.old)
        self.assertEqual(os.stat(self.list).st_mode & 0o777, 0o600)
        self.assert_only_list_files()


if __name__ == "__main__":
    unittest.main()
