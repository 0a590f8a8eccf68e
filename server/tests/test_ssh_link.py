"""The SSH TUN link between real OpenSSH peers in network namespaces, with the routing of the
entry server and the NAT of the exit server around it.

    client (c) --awg0-- entry (e) --up0-- internet (u) --eth1-- exit (x)
                        sshd for the   192.0.0.9 (listed)        sshd with the link key's
                        SOCKS account  203.0.113.7 (not listed)  forced command

The internet namespace routes between the two servers and answers on both addresses with the
source it saw: 10.99.0.1 means the packet left the entry directly, 10.98.0.2 that it went over the
link and out of the exit. It has no route to the client network or to the link's /30, so an
answer also proves the masquerading.

The link runs as the entry's unit runs it, with two changes for speed: keepalives every second
(instead of 20 s) and the exit end's idle limit at 5 s (instead of 90 s), set through sshd.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from netns_fixture import Namespaces, require_root_and_tools, run
from netns_probes import connect, end_namespace_processes, listening, socks, spawn, wait_for
from test_routing import write_list

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.dirname(HERE)
REMOTE = os.path.join(SERVER, "awg-ssh-remote.sh")
LOCAL = os.path.join(SERVER, "awg-ssh-local.sh")
EXIT_NAT = os.path.join(SERVER, "awg-ssh-exit-nat.sh")
SOCKS_ROUTING = os.path.join(SERVER, "awg-ssh-socks-routing.sh")
ROUTING = os.path.join(SERVER, "awg-routing.sh")
GUARD = os.path.join(SERVER, "awg-guard.sh")
CONVERTER = os.path.join(SERVER, "json_to_ipset.py")

ENTRY_IP, EXIT_IP, SSH_PORT = "10.99.0.1", "10.98.0.2", 2222
LISTED, UNLISTED, ECHO = "192.0.0.9", "203.0.113.7", 7000
DIRECT, VIA_LINK = "internet 10.99.0.1", "internet 10.98.0.2"
SOCKS_PORT, SOCKS_USER = 1080, "nobody"

FAKE_SYSTEMCTL = '#!/bin/sh\necho "$*" >>"$(dirname "$0")/systemctl.log"\n'


def link_command(tmp, alive_interval):
    """The link unit's command, with the test's key, host key file and keepalive interval."""
    return ["/usr/bin/ssh", "-F", "/dev/null", "-T", "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=yes", "-o", "IdentitiesOnly=yes",
            "-o", "ExitOnForwardFailure=yes", "-o", "ConnectTimeout=15",
            "-o", f"ServerAliveInterval={alive_interval}", "-o", "ServerAliveCountMax=3",
            "-o", "Tunnel=point-to-point", "-o", f"UserKnownHostsFile={tmp}/link_known_hosts",
            "-o", "GlobalKnownHostsFile=/dev/null", "-i", f"{tmp}/link_key",
            "-p", str(SSH_PORT), "-w", "31:31", f"root@{EXIT_IP}", "/usr/bin/true"]


class SshLinkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_root_and_tools("sshd", "ssh", "ssh-keygen", "iptables", "ipset", "ss", "setpriv")

    def setUp(self):
        self.tmp = tmp = tempfile.mkdtemp(prefix="rer-azezodo-link-")
        self.addCleanup(shutil.rmtree, tmp, True)
        self.conf = os.path.join(tmp, "conf")
        self.bin = os.path.join(tmp, "bin")
        os.mkdir(self.conf)
        os.mkdir(self.bin)
        write_list(os.path.join(self.conf, "amnezia-ip.json"))
        with open(os.path.join(self.conf, "state.json"), "w", encoding="ascii") as handle:
            handle.write(f'{{"exit": "{EXIT_IP}", "subnet": "10.66.0.0/24", "link": "ssh"}}')
        with open(os.path.join(self.bin, "systemctl"), "w", encoding="ascii") as handle:
            handle.write(FAKE_SYSTEMCTL)
        os.chmod(os.path.join(self.bin, "systemctl"), 0o755)

        ns = self.ns = Namespaces(self, "l")
        self.addCleanup(end_namespace_processes, ns)
        for short in "ceux":
            ns.add(short)
        ns.link("c", "eth0", "10.66.0.2/24", "e", "awg0", "10.66.0.1/24")
        ns.link("e", "up0", f"{ENTRY_IP}/24", "u", "eth0", "10.99.0.2/24")
        ns.link("x", "eth0", f"{EXIT_IP}/24", "u", "eth1", "10.98.0.1/24")
        ns.sh("c", "ip route add default via 10.66.0.1")
        ns.sh("e", "ip route add default via 10.99.0.2")
        ns.sh("x", "ip route add default via 10.98.0.1")
        ns.sh("u", f"ip addr add {LISTED}/32 dev lo", f"ip addr add {UNLISTED}/32 dev lo",
              "sysctl -qw net.ipv4.ip_forward=1")
        ns.echo_server("u", "internet")
        ns.echo_server("x", "exit")
        ns.echo_server("e", "entry")
        self.start_exit_sshd()

    # --- the peers ---------------------------------------------------------------------------

    def keygen(self, name):
        path = os.path.join(self.tmp, name)
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path])
        with open(path + ".pub", encoding="ascii") as handle:
            return " ".join(handle.read().split()[:2])

    def sshd(self, short, name, listen, keys_line, extra):
        """A real sshd in a namespace with its own configuration, host key and key file."""
        tmp = self.tmp
        host_key = self.keygen(f"{name}_host")
        with open(f"{tmp}/{name}_keys", "w", encoding="ascii") as handle:
            handle.write(keys_line + "\n")
        # sshd reads the key file as the account logging in.
        os.chmod(f"{tmp}/{name}_keys", 0o644)
        os.chmod(tmp, 0o711)
        with open(f"{tmp}/{name}_config", "w", encoding="ascii") as handle:
            handle.write("\n".join([
                f"Port {SSH_PORT}", f"ListenAddress {listen}", f"HostKey {tmp}/{name}_host",
                f"AuthorizedKeysFile {tmp}/{name}_keys", "PasswordAuthentication no",
                "KbdInteractiveAuthentication no", "UsePAM no", "StrictModes no", "PidFile none",
                *extra]) + "\n")
        # sshd wants its privilege separation folder; the package creates it on a real server.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        run(["/usr/sbin/sshd", "-t", "-f", f"{tmp}/{name}_config"])
        spawn(self, self.ns, short, ["/usr/sbin/sshd", "-D", "-e", "-f", f"{tmp}/{name}_config"],
              f"{tmp}/{name}_sshd.log")
        wait_for(lambda: listening(self.ns, short, SSH_PORT), 10, f"sshd in {short}")
        return f"[{listen}]:{SSH_PORT} {host_key}\n"

    def start_exit_sshd(self):
        remote = os.path.join(self.tmp, "rer-azezodo-ssh-remote")
        shutil.copy(REMOTE, remote)
        os.chmod(remote, 0o750)
        key = self.keygen("link_key")
        # The link line as the setup engine writes it into the exit's authorized_keys.
        line = f'from="{ENTRY_IP}",restrict,tunnel="31",command="{remote}" {key} rer-azezodo-ssh-link'
        known = self.sshd("x", "exit", EXIT_IP, line, [
            "PermitRootLogin prohibit-password", "PermitTunnel point-to-point",
            "SetEnv RER_AZEZODO_LINK_IDLE=5 RER_AZEZODO_LINK_POLL=0.5"])
        with open(f"{self.tmp}/link_known_hosts", "w", encoding="ascii") as handle:
            handle.write(known)

    def start_link(self):
        """The link unit's start: its ssh, then its start-post step."""
        process = spawn(self, self.ns, "e", link_command(self.tmp, 1), f"{self.tmp}/link.log")
        result = self.ns.exec("e", ["bash", LOCAL], check=False, env={
            "PATH": f"{self.bin}:/usr/sbin:/usr/bin:/sbin:/bin", "RER_AZEZODO_CONF": self.conf,
            "MAINPID": str(process.pid)})
        return process, result

    def link_up(self):
        self.ns.exec("e", ["ip", "link", "show", "tun31"])
        wait_for(lambda: "10.253.31.2 peer 10.253.31.1" in self.tun31("x"), 10, "exit end of tun31")
        self.assertEqual(connect(self.ns, "e", "10.253.31.2", ECHO), "exit 10.253.31.1")
        self.assertEqual(connect(self.ns, "x", "10.253.31.1", ECHO), "entry 10.253.31.2")

    def carries(self):
        return connect(self.ns, "e", "10.253.31.2", ECHO, timeout=0.3) == "exit 10.253.31.1"

    def tun31(self, short):
        return self.ns.exec(short, ["ip", "-4", "addr", "show", "dev", "tun31"], check=False).stdout

    def entry_script(self, path, *args):
        result = self.ns.exec("e", ["bash", path, *args], check=False, env={
            "RER_AZEZODO_CONF": self.conf, "RER_AZEZODO_RUN": self.conf, "RER_AZEZODO_CONVERTER": CONVERTER,
            "RER_AZEZODO_PROXY_ACCOUNTS": SOCKS_USER, "RER_AZEZODO_SOCKS_ACCOUNT": SOCKS_USER})
        self.assertEqual(result.returncode, 0, result.stderr)

    def routing(self):
        self.entry_script(ROUTING, "10.66.0.0/24", EXIT_IP, "tun31")

    def exit_nat(self):
        result = self.ns.exec("x", ["bash", EXIT_NAT], check=False)
        self.assertEqual(result.returncode, 0, result.stderr)

    def client_paths(self):
        return [connect(self.ns, "c", address, ECHO) for address in (LISTED, UNLISTED)]

    def exit_rules(self):
        saved = self.ns.exec("x", ["iptables-save"]).stdout
        return re.sub(r"\[\d+:\d+\]", "", re.sub(r"(?m)^#.*\n", "", saved))

    def remote_scripts(self):
        # The exit namespace's own processes only: a plain `ps` also lists the same script run by
        # other servers on this machine, such as the end-to-end test's containers.
        found = []
        for pid in run(["ip", "netns", "pids", self.ns.full("x")]).stdout.split():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    args = cmdline.read().replace(b"\0", b" ").decode("utf-8", "replace")
            except OSError:
                continue  # ended meanwhile
            if "rer-azezodo-ssh-remote" in args:
                found.append(args)
        return found

    # --- tests -------------------------------------------------------------------------------

    def test_link_carries_client_traffic_through_exit_nat_and_survives_reconnect(self):
        self.entry_script(GUARD)
        link, result = self.start_link()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.link_up()
        with open(f"{self.bin}/systemctl.log", encoding="ascii") as handle:
            self.assertEqual(handle.read(), "--no-block start rer-azezodo-routing.service\n")

        # Client traffic reaches the exit, which forwards nothing until its NAT is in place.
        self.routing()
        self.assertEqual(self.client_paths(), [DIRECT, "unreachable"])
        self.exit_nat()
        self.assertEqual(self.client_paths(), [DIRECT, VIA_LINK])
        before = self.exit_rules()
        self.exit_nat()
        self.assertEqual(self.exit_rules(), before)

        # The link's ssh ends (as on a restart of the unit): both ends go, the forced command too.
        self.assertTrue(self.remote_scripts())
        link.send_signal(signal.SIGTERM)
        link.wait(timeout=10)
        wait_for(lambda: not self.tun31("x") and not self.remote_scripts(), 10, "the exit end to go")
        self.assertEqual(self.tun31("e"), "")
        self.assertEqual(self.client_paths(), [DIRECT, "unreachable"])  # refused, not leaked

        # systemd starts it again; the routing service's next run routes through it again.
        _, result = self.start_link()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.link_up()
        self.routing()
        self.assertEqual(self.client_paths(), [DIRECT, VIA_LINK])

    def test_vanished_entry_does_not_keep_the_exit_end(self):
        link, _ = self.start_link()
        self.link_up()
        # The entry vanishes without closing its connection (a hard reboot): from now on nothing
        # of that connection passes either way, and the exit's sshd still holds tun31.
        port = self.ns.exec("e", ["ss", "-Htn", f"dport = :{SSH_PORT}"]).stdout.split()[3].rsplit(":", 1)[1]
        self.ns.sh("e", f"iptables -I OUTPUT -p tcp --sport {port} -j DROP",
                   f"iptables -I INPUT -p tcp --dport {port} -j DROP")
        link.kill()
        link.wait(timeout=10)
        self.assertIn("10.253.31.2", self.tun31("x"))

        # The entry retries (every 5 s in the unit, every second here) until a link stays up.
        for _ in range(30):
            process, _ = self.start_link()
            # A tunnel refused by the exit ends the ssh at once.
            wait_for(lambda: process.poll() is not None or self.carries(), 10, "the attempt to settle")
            if process.poll() is None:
                break
            wait_for(lambda: self.tun31("e") == "", 10, "the failed attempt to end")
        else:
            self.fail("the link did not come back")
        self.link_up()

    def test_local_end_gives_up_when_the_link_command_has_ended(self):
        ended = subprocess.Popen(["true"])
        ended.wait()
        result = self.ns.exec("e", ["bash", LOCAL], check=False, env={
            "PATH": f"{self.bin}:/usr/sbin:/usr/bin:/sbin:/bin", "RER_AZEZODO_CONF": self.conf,
            "MAINPID": str(ended.pid)})
        self.assertEqual(result.returncode, 1)
        self.assertIn("ended before tun31 appeared", result.stderr)

    def test_socks_account_leaves_through_the_link(self):
        socks_key = self.keygen("socks_key")
        known = self.sshd("e", "entry", ENTRY_IP,
                          f"restrict,port-forwarding {socks_key} rer-azezodo-socks", [
                              f"AllowUsers {SOCKS_USER}", "AllowTcpForwarding local",
                              "PermitOpen any", "PermitTTY no", "PermitTunnel no",
                              "X11Forwarding no", "AllowAgentForwarding no",
                              "ForceCommand /usr/sbin/nologin"])
        with open(f"{self.tmp}/socks_known_hosts", "w", encoding="ascii") as handle:
            handle.write(known)
        # The SOCKS user, somewhere on the internet: ssh -N -D 127.0.0.1:1080 awgsocks@ENTRY_IP.
        spawn(self, self.ns, "u", [
            "/usr/bin/ssh", "-F", "/dev/null", "-N", "-D", f"127.0.0.1:{SOCKS_PORT}",
            "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
            "-o", f"UserKnownHostsFile={self.tmp}/socks_known_hosts",
            "-o", "GlobalKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes",
            "-i", f"{self.tmp}/socks_key", "-p", str(SSH_PORT), f"{SOCKS_USER}@{ENTRY_IP}"],
            f"{self.tmp}/socks.log")
        wait_for(lambda: listening(self.ns, "u", SOCKS_PORT), 10, "the SOCKS port")

        self.start_link()
        self.link_up()
        self.entry_script(GUARD)
        self.routing()
        self.exit_nat()
        through_socks = lambda: [socks(self.ns, "u", a, ECHO, SOCKS_PORT) for a in (LISTED, UNLISTED)]
        self.assertEqual(through_socks(), [DIRECT, VIA_LINK])
        self.entry_script(SOCKS_ROUTING)
        # The entry's own traffic is not the account's.
        self.assertEqual(connect(self.ns, "e", UNLISTED, ECHO), DIRECT)


if __name__ == "__main__":
    unittest.main()
