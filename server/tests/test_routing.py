"""The routing and guard scripts with real iptables, ipset and iproute2 in network namespaces.

    client (c) --awg0-- entry (e) --up0-- uplink (u): 192.0.0.9 (listed), 192.0.0.10 (exit server's
    wg client (w) --wg0--/      \\--awg1-- exit (x)    public address), 203.0.113.7 (not listed)
                                                    exit (x): 203.0.113.7

The uplink and the exit both answer on 203.0.113.7, so the echo tells which way a packet went.
Neither has a route back to the client networks: an answer arrives only when the entry masqueraded.
"""

import fcntl
import json
import os
import re
import tempfile
import unittest

from netns_fixture import ENV, Namespaces, require_root_and_tools, run

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.dirname(HERE)
ROUTING = os.path.join(SERVER, "awg-routing.sh")
GUARD = os.path.join(SERVER, "awg-guard.sh")
CONVERTER = os.path.join(SERVER, "json_to_ipset.py")

SUBNET, EXIT_IP = "10.66.0.0/24", "192.0.0.10"
LISTED, UNLISTED = "192.0.0.9", "203.0.113.7"
VIA_UPLINK, VIA_EXIT = "uplink 10.99.0.1", "exit 10.200.0.1"


def write_list(path, extra=()):
    networks = [f"11.{i}.0.0/16" for i in range(120)] + [f"{LISTED}/32", *extra]
    with open(path, "w", encoding="utf-8") as handle:
        json.dump([{"hostname": network} for network in networks], handle)


class RoutingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_root_and_tools("iptables", "iptables-restore", "ipset")

    def setUp(self):
        self.conf = tempfile.mkdtemp(prefix="rer-azezodo-conf-")
        self.addCleanup(run, ["rm", "-rf", self.conf])
        self.list_path = os.path.join(self.conf, "amnezia-ip.json")
        write_list(self.list_path)
        ns = self.ns = Namespaces(self, "r")
        for short in "cweux":
            ns.add(short)
        ns.link("c", "eth0", "10.66.0.2/24", "e", "awg0", "10.66.0.1/24")
        ns.link("w", "eth0", "10.77.0.2/24", "e", "wg0", "10.77.0.1/24")
        ns.link("e", "up0", "10.99.0.1/24", "u", "eth0", "10.99.0.2/24")
        self.make_exit_link()
        ns.sh("c", "ip route add default via 10.66.0.1")
        ns.sh("w", "ip route add default via 10.77.0.1")
        ns.sh("e", "ip route add default via 10.99.0.2")
        for address in (LISTED, EXIT_IP, UNLISTED):
            ns.sh("u", f"ip addr add {address}/32 dev lo")
        ns.sh("x", f"ip addr add {UNLISTED}/32 dev lo")
        ns.echo_server("u", "uplink")
        ns.echo_server("x", "exit")
        ns.echo_server("e", "entry")

    def make_exit_link(self):
        self.ns.link("e", "awg1", "10.200.0.1/30", "x", "eth0", "10.200.0.2/30")

    def script(self, path, *args, env=None):
        return self.ns.exec("e", ["bash", path, *args], check=False, env={
            "RER_AZEZODO_CONF": self.conf, "RER_AZEZODO_RUN": self.conf, "RER_AZEZODO_CONVERTER": CONVERTER,
            **(env or {})})

    def guard(self):
        result = self.script(GUARD)
        self.assertEqual(result.returncode, 0, result.stderr)

    def routing(self, expect_status=0):
        result = self.script(ROUTING, SUBNET, EXIT_IP, "awg1")
        self.assertEqual(result.returncode, expect_status, result.stderr)
        return result

    def paths(self, client="c"):
        return [self.ns.probe(client, address) for address in (LISTED, UNLISTED, EXIT_IP)]

    def state(self):
        """Everything the scripts may touch, without counters and timestamps."""
        saved = self.ns.exec("e", ["iptables-save"]).stdout
        saved = re.sub(r"\[\d+:\d+\]", "", re.sub(r"(?m)^#.*\n", "", saved))
        return {
            "iptables": saved,
            "rules": self.ns.exec("e", ["ip", "-4", "rule", "show"]).stdout,
            "routes": self.ns.exec("e", ["ip", "-4", "route", "show", "table", "all"]).stdout,
            # A reload makes a new set, with a new random hash seed.
            "sets": sorted(re.sub(r" initval 0x[0-9a-f]+", "", self.ns.exec("e", ["ipset", "save"]).stdout).splitlines()),
        }

    def test_guard_holds_until_routing_then_split_paths(self):
        # An administrator's closed FORWARD policy must not stop the client paths.
        self.ns.sh("e", "iptables -P FORWARD DROP")
        self.guard()
        os.remove(self.list_path)
        self.routing(expect_status=1)  # no list: nothing installed, guard stays
        self.assertEqual(self.paths(), ["unreachable"] * 3)
        self.assertEqual(self.ns.probe("e", UNLISTED), "uplink 10.99.0.1")  # the server's own
        self.assertEqual(self.ns.probe("u", "10.99.0.1"), "entry 10.99.0.2")  # SSH-like inbound

        write_list(self.list_path)
        self.routing()
        self.assertEqual(self.paths(), [VIA_UPLINK, VIA_EXIT, VIA_UPLINK])
        self.assertEqual(self.ns.probe("c", "10.99.0.1"), "entry 10.66.0.2")
        self.assertEqual(self.ns.probe("e", UNLISTED), "uplink 10.99.0.1")
        self.assertEqual(self.ns.probe("u", "10.99.0.1"), "entry 10.99.0.2")

        # A list change takes effect on the next run.
        write_list(self.list_path, extra=[f"{UNLISTED}/32"])
        self.routing(expect_status=1)  # 203.0.113.7 is not public: refused, previous set kept
        self.assertEqual(self.ns.probe("c", UNLISTED), VIA_EXIT)
        write_list(self.list_path, extra=["8.8.8.0/24"])
        self.routing()
        self.assertEqual(self.paths(), [VIA_UPLINK, VIA_EXIT, VIA_UPLINK])

    def test_guard_and_routing_give_up_on_a_held_firewall_lock(self):
        # The legacy tools take the xtables lock (the nft ones do not); someone holds it for good.
        tools = os.path.join(self.conf, "legacy")
        os.mkdir(tools)
        for name in ("iptables", "iptables-restore"):
            os.symlink(f"/usr/sbin/{name.replace('iptables', 'iptables-legacy')}",
                       os.path.join(tools, name))
        lock = os.path.join(self.conf, "xtables.lock")
        env = {"XTABLES_LOCKFILE": lock, "PATH": f"{tools}:{ENV['PATH']}"}
        with open(lock, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            # Without a bound these runs would outlast the fixture's command time limit.
            for run in ([GUARD], [ROUTING, SUBNET, EXIT_IP, "awg1"]):
                with self.subTest(script=os.path.basename(run[0])):
                    result = self.script(*run, env=env)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn("xtables lock", result.stderr)

    def test_second_run_changes_nothing(self):
        self.guard()
        self.routing()
        before = self.state()
        self.routing()
        self.assertEqual(self.state(), before)
        self.assertEqual(self.paths(), [VIA_UPLINK, VIA_EXIT, VIA_UPLINK])

    def test_list_is_loaded_again_only_when_changed(self):
        self.guard()
        self.routing()

        def seed_and_size():
            # A load makes a new set, with a new random hash seed.
            header = self.ns.exec("e", ["ipset", "list", "-t", "rer-azezodo-direct"]).stdout
            return re.search(r"initval (0x[0-9a-f]+)", header)[1], re.search(r"entries: (\d+)", header)[1]

        def append_blank():
            with open(self.list_path, "a", encoding="ascii") as handle:
                handle.write(" ")

        cases = [
            ("nothing changed", lambda: None, False),
            ("a network taken out of the set",
             lambda: self.ns.sh("e", "ipset del rer-azezodo-direct 11.0.0.0/16"), True),
            ("set emptied", lambda: self.ns.sh("e", "ipset flush rer-azezodo-direct"), True),
            ("same networks, other bytes in the file", append_blank, True),
            ("no record of the last load", lambda: os.remove(os.path.join(self.conf, "direct-set.loaded")), True),
        ]
        for label, change, reloaded in cases:
            with self.subTest(label):
                seed, _ = seed_and_size()
                change()
                self.routing()
                self.assertEqual(seed_and_size()[0] != seed, reloaded)
                self.assertEqual(seed_and_size()[1], "121")
                self.assertEqual(self.paths(), [VIA_UPLINK, VIA_EXIT, VIA_UPLINK])

    def test_exit_interface_removed_and_recreated(self):
        self.guard()
        self.routing()
        self.ns.exec("e", ["ip", "link", "del", "awg1"])
        # Between runs: traffic for the exit is refused, never sent out of the uplink.
        self.assertEqual(self.paths(), [VIA_UPLINK, "unreachable", VIA_UPLINK])
        result = self.routing()
        self.assertIn("awg1 is missing", result.stderr)
        self.assertEqual(self.paths(), [VIA_UPLINK, "unreachable", VIA_UPLINK])
        self.make_exit_link()
        self.routing()
        self.assertEqual(self.paths(), [VIA_UPLINK, VIA_EXIT, VIA_UPLINK])

    def test_administrator_rules_survive(self):
        admin = [
            "iptables -N admin-chain",
            "iptables -A admin-chain -s 10.5.5.5 -j ACCEPT",
            "iptables -A FORWARD -j admin-chain",
            "iptables -t nat -A POSTROUTING -s 10.6.0.0/24 -j MASQUERADE",
            "iptables -t mangle -A PREROUTING -s 10.7.0.0/24 -j MARK --set-mark 7",
            "ipset create admin-set hash:ip",
            "ip rule add pref 1234 from 10.8.0.0/24 lookup 100",
            "ip route add 10.9.0.0/24 via 10.99.0.2 table 100",
        ]
        self.ns.sh("e", *admin)
        self.guard()
        self.routing()
        # Someone puts a rule in front of the guard; the guard's next start takes the top again.
        self.ns.sh("e", "iptables -I FORWARD 1 -s 10.5.5.6 -j ACCEPT")
        self.guard()
        self.routing()
        saved = self.ns.exec("e", ["iptables-save"]).stdout
        for rule in ("-A admin-chain -s 10.5.5.5/32 -j ACCEPT", "-A FORWARD -j admin-chain",
                     "-A FORWARD -s 10.5.5.6/32 -j ACCEPT",
                     "-A POSTROUTING -s 10.6.0.0/24 -j MASQUERADE",
                     "-A PREROUTING -s 10.7.0.0/24 -j MARK --set-xmark 0x7/0xffffffff"):
            self.assertIn(rule, saved)
        forward = [line for line in saved.splitlines() if line.startswith("-A FORWARD")]
        self.assertEqual(forward[0], "-A FORWARD -j rer-azezodo-guard")
        self.assertEqual(forward.count("-A FORWARD -j rer-azezodo-guard"), 1)
        self.assertIn("admin-set", self.ns.exec("e", ["ipset", "list", "-n"]).stdout)
        self.assertIn("1234:\tfrom 10.8.0.0/24 lookup 100",
                      self.ns.exec("e", ["ip", "rule", "show"]).stdout)
        self.assertIn("10.9.0.0/24 via 10.99.0.2",
                      self.ns.exec("e", ["ip", "route", "show", "table", "100"]).stdout)
        self.assertEqual(self.paths(), [VIA_UPLINK, VIA_EXIT, VIA_UPLINK])

    def test_wireguard_ingress_follows_its_record(self):
        self.guard()
        self.routing()
        # Without the record wg0 is not ours: neither guarded nor routed.
        self.assertNotIn("-i wg0", self.ns.exec("e", ["iptables-save"]).stdout)
        self.assertNotIn("iif wg0", self.ns.exec("e", ["ip", "rule", "show"]).stdout)

        record = os.path.join(self.conf, "wg-ingress.json")
        with open(record, "w", encoding="utf-8") as handle:
            handle.write('{"subnet": "10.77.0.0/24", "port": 51822}')
        self.guard()
        self.assertEqual(self.ns.probe("w", LISTED), "unreachable")
        self.assertEqual(self.paths("c"), ["unreachable"] * 3)  # guard restarted: all closed
        self.routing()
        self.assertEqual(self.paths("w"), [VIA_UPLINK, VIA_EXIT, VIA_UPLINK])
        self.assertEqual(self.paths("c"), [VIA_UPLINK, VIA_EXIT, VIA_UPLINK])

        # A broken record keeps wg0 closed and warns, but routing goes on and awg0 is served.
        with open(record, "w", encoding="utf-8") as handle:
            handle.write('{"subnet": "10.77.0.1/24"')
        self.assertIn("unusable WireGuard ingress record", self.routing().stderr)
        self.assertEqual(self.ns.probe("w", LISTED), "unreachable")
        self.assertEqual(self.paths("c"), [VIA_UPLINK, VIA_EXIT, VIA_UPLINK])

        os.remove(record)
        self.routing()
        self.assertNotIn("iif wg0", self.ns.exec("e", ["ip", "rule", "show"]).stdout)


if __name__ == "__main__":
    unittest.main()
