"""The routing of the proxy accounts, the SOCKS routing check and the panel firewall with real
iptables, ip6tables, ipset and iproute2 in network namespaces.

    client (c) --awg0-- entry (e) --up0-- uplink (u): 192.0.0.9 (listed), 192.0.0.10 (exit
    wg client (w) --wg0--/      \\--awg1-- exit (x)     server's address), 203.0.113.7 (not
                                                      listed), 2001:db8:7::7
                                                    exit (x): 203.0.113.7

The uplink and the exit both answer on 203.0.113.7 with the source they saw. The proxy account
(standing in for the Happ and SOCKS accounts) is `nobody`, whose connections are opened through
setpriv.
"""

import os
import re
import shutil
import tempfile
import unittest

from netns_fixture import Namespaces, require_root_and_tools
from netns_probes import connect, end_namespace_processes, serve
from test_routing import write_list

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.dirname(HERE)
SOCKS_ROUTING = os.path.join(SERVER, "awg-ssh-socks-routing.sh")
PANEL_FIREWALL = os.path.join(SERVER, "panel-firewall.sh")
ROUTING = os.path.join(SERVER, "awg-routing.sh")
GUARD = os.path.join(SERVER, "awg-guard.sh")
CONVERTER = os.path.join(SERVER, "json_to_ipset.py")

SUBNET, WG_SUBNET, EXIT_IP = "10.66.0.0/24", "10.77.0.0/24", "192.0.0.10"
LISTED, UNLISTED, V6 = "192.0.0.9", "203.0.113.7", "2001:db8:7::7"
PORT, PANEL, ACCOUNT = 7000, 8787, "nobody"
VIA_UPLINK, VIA_EXIT = "uplink 10.99.0.1", "exit 10.200.0.1"


class EntryNamespaces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_root_and_tools("iptables", "ip6tables", "ipset", "setpriv")

    def setUp(self):
        self.conf = tempfile.mkdtemp(prefix="rer-azezodo-conf-")
        self.addCleanup(shutil.rmtree, self.conf, True)
        write_list(os.path.join(self.conf, "amnezia-ip.json"))
        self.write("state.json", f'{{"exit": "{EXIT_IP}", "subnet": "{SUBNET}", "link": "awg"}}')
        ns = self.ns = Namespaces(self, "s")
        self.addCleanup(end_namespace_processes, ns)
        for short in "cweux":
            ns.add(short)
        ns.link("c", "eth0", "10.66.0.2/24", "e", "awg0", "10.66.0.1/24")
        ns.link("w", "eth0", "10.77.0.2/24", "e", "wg0", "10.77.0.1/24")
        ns.link("e", "up0", "10.99.0.1/24", "u", "eth0", "10.99.0.2/24")
        ns.link("e", "awg1", "10.200.0.1/30", "x", "eth0", "10.200.0.2/30")
        ns.sh("c", "ip route add default via 10.66.0.1")
        ns.sh("w", "ip route add default via 10.77.0.1")
        ns.sh("e", "ip route add default via 10.99.0.2",
              "ip addr add 2001:db8:99::1/64 dev up0 nodad",
              "ip -6 route add default via 2001:db8:99::2")
        ns.sh("u", "ip addr add 2001:db8:99::2/64 dev eth0 nodad", f"ip addr add {V6}/128 dev lo")
        for address in (LISTED, EXIT_IP, UNLISTED):
            ns.sh("u", f"ip addr add {address}/32 dev lo")
        ns.sh("x", f"ip addr add {UNLISTED}/32 dev lo")
        serve(ns, "u", "uplink", PORT)
        serve(ns, "x", "exit", PORT)

    socks_account = ACCOUNT

    def write(self, name, text):
        with open(os.path.join(self.conf, name), "w", encoding="ascii") as handle:
            handle.write(text)

    def script(self, path, *args, status=0):
        result = self.ns.exec("e", ["bash", path, *args], check=False, env={
            "RER_AZEZODO_CONF": self.conf, "RER_AZEZODO_RUN": self.conf, "RER_AZEZODO_CONVERTER": CONVERTER,
            "RER_AZEZODO_PROXY_ACCOUNTS": f"no-such-account {ACCOUNT}",
            "RER_AZEZODO_SOCKS_ACCOUNT": self.socks_account})
        self.assertEqual(result.returncode, status, result.stderr)
        return result

    def rules(self):
        """Firewall and policy rules of the entry, without counters."""
        text = "".join(self.ns.exec("e", [tool]).stdout for tool in ("iptables-save", "ip6tables-save"))
        text += "".join(self.ns.exec("e", ["ip", family, "rule", "show"]).stdout for family in ("-4", "-6"))
        return re.sub(r"\[\d+:\d+\]", "", re.sub(r"(?m)^#.*\n", "", text))


class ProxyAccountRoutingTest(EntryNamespaces):
    def paths(self, user):
        return [connect(self.ns, "e", address, PORT, user=user, timeout=0.5)
                for address in (LISTED, UNLISTED, EXIT_IP, V6)]

    def test_account_traffic_is_split_like_client_traffic_without_socks(self):
        unrouted = self.paths(ACCOUNT)
        serve(self.ns, "e", "entry", PORT)
        # Until the routing is in place the guard refuses the account's connections (sshd, and with
        # it SOCKS5 users, starts before the routing), except to the server itself.
        self.script(GUARD)
        self.assertEqual(self.paths(ACCOUNT), ["unreachable"] * 4)
        self.assertEqual(connect(self.ns, "e", "10.99.0.1", PORT, user=ACCOUNT), "entry 10.99.0.1")
        self.script(ROUTING, SUBNET, EXIT_IP, "awg1")

        self.assertEqual(unrouted, [VIA_UPLINK, VIA_UPLINK, VIA_UPLINK, "uplink 2001:db8:99::1"])
        self.assertEqual(self.paths(ACCOUNT), [VIA_UPLINK, VIA_EXIT, VIA_UPLINK, "unreachable"])
        self.assertEqual(self.paths(None), unrouted)  # the server's own traffic stays as it was
        self.assertEqual(connect(self.ns, "e", "127.0.0.1", PORT, user=ACCOUNT), "entry 127.0.0.1")
        self.assertEqual(connect(self.ns, "e", "::1", PORT, user=ACCOUNT), "entry ::1")
        self.assertEqual(connect(self.ns, "e", "2001:db8:99::1", PORT, user=ACCOUNT),
                         "entry 2001:db8:99::1")

        # Connections that come in to the account (Xray's clients) are answered the normal way.
        serve(self.ns, "e", "ingress", 7100, user=ACCOUNT)
        self.assertEqual(connect(self.ns, "u", "10.99.0.1", 7100, source=UNLISTED),
                         f"ingress {UNLISTED}")

        before = self.rules()
        self.script(ROUTING, SUBNET, EXIT_IP, "awg1")
        self.assertEqual(self.rules(), before)
        self.script(GUARD)  # a restart of the guard closes again what the next routing run opens
        self.assertEqual(self.paths(ACCOUNT), ["unreachable"] * 4)
        self.script(ROUTING, SUBNET, EXIT_IP, "awg1")
        self.assertEqual(self.rules(), before)

        # Without the exit interface the account's traffic outside the list is refused, not leaked.
        self.ns.exec("e", ["ip", "link", "del", "awg1"])
        self.assertEqual(self.paths(ACCOUNT), [VIA_UPLINK, "unreachable", VIA_UPLINK, "unreachable"])

        # A switch of transport: the new link masquerades the account's traffic with its address
        # (the exit has no route back to any other).
        self.ns.link("e", "tun31", "10.253.31.1/30", "x", "tun31", "10.253.31.2/30")
        self.script(ROUTING, SUBNET, EXIT_IP, "tun31")
        self.assertEqual(self.paths(ACCOUNT), [VIA_UPLINK, "exit 10.253.31.1", VIA_UPLINK, "unreachable"])

    def test_socks_routing_checks_that_its_account_is_routed(self):
        self.script(GUARD)
        for account, routed, status, reason in [
                (ACCOUNT, False, 1, "does not route nobody"),
                ("no-such-account", True, 1, "account no-such-account is missing"),
                (ACCOUNT, True, 0, "nobody routed like client traffic")]:
            with self.subTest(account=account, routed=routed):
                if routed:
                    self.script(ROUTING, SUBNET, EXIT_IP, "awg1")
                self.socks_account = account
                self.assertIn(reason, self.script(SOCKS_ROUTING, status=status).stderr)


class PanelFirewallTest(EntryNamespaces):
    def reach(self, short):
        return connect(self.ns, short, "10.66.0.1", PANEL, timeout=0.5)

    def test_panel_port_only_for_vpn_clients_and_loopback(self):
        serve(self.ns, "e", "panel", PANEL)
        serve(self.ns, "e", "entry", PORT)
        # Someone on the uplink routes the panel's VPN address to the server.
        self.ns.sh("u", "ip route add 10.66.0.0/24 via 10.99.0.1")
        self.assertEqual(self.reach("u"), "panel 10.99.0.2")
        # An administrator's firewall that closes unknown ports, like ufw's.
        self.ns.sh("e", "iptables -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT",
                   f"iptables -A INPUT -p tcp --dport {PORT} -j ACCEPT", "iptables -P INPUT DROP")

        self.script(PANEL_FIREWALL)
        self.assertEqual(self.reach("c"), "panel 10.66.0.2")
        self.assertEqual(self.reach("e"), "panel 10.66.0.1")  # the SSH relay comes over loopback
        self.assertEqual(self.reach("u"), "unreachable")
        self.assertEqual(self.reach("w"), "unreachable")  # no WireGuard ingress yet
        self.assertEqual(connect(self.ns, "u", "10.99.0.1", PORT), "entry 10.99.0.2")

        # The WireGuard ingress appears; the panel's next start lets its clients in.
        self.write("wg-ingress.json", f'{{"subnet": "{WG_SUBNET}", "port": 51822}}')
        self.script(PANEL_FIREWALL)
        before = self.rules()
        self.script(PANEL_FIREWALL)
        self.assertEqual(self.rules(), before)
        self.assertEqual(before.count(f"--dport {PANEL} -j rer-azezodo-panel"), 1)
        self.assertEqual(self.reach("w"), "panel 10.77.0.2")
        self.assertEqual(self.reach("u"), "unreachable")

        # A damaged WireGuard record shuts wg0 out but leaves AmneziaWG clients in.
        self.write("wg-ingress.json", '{"subnet": "10.77.0.1/24"}')
        self.script(PANEL_FIREWALL)
        self.assertEqual(self.reach("w"), "unreachable")
        self.assertEqual(self.reach("c"), "panel 10.66.0.2")

        # Without routing state the panel does not start, and the rules stay as they were.
        before = self.rules()
        os.remove(os.path.join(self.conf, "state.json"))
        self.script(PANEL_FIREWALL, status=1)
        self.assertEqual(self.rules(), before)


if __name__ == "__main__":
    unittest.main()
