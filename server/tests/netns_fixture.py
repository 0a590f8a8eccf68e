"""Network namespaces for tests of the server scripts.

Every namespace is made by the test, named with the test process's id, connected only to other
namespaces of the same test (no link to the host, no route out) and removed at cleanup, also when
the test fails. Small TCP echo servers tell which namespace answered and which source address they
saw, which shows both the path a packet took and whether it was masqueraded.
"""

import os
import select
import shutil
import subprocess
import unittest

PYTHON = "/usr/bin/python3"
ENV = dict(os.environ, PATH="/usr/sbin:/usr/bin:/sbin:/bin")
ECHO_PORT = 7000

# Answers every connection with "<name> <peer address>\n".
_ECHO_SERVER = r"""
import socket, sys
name = sys.argv[1]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("0.0.0.0", int(sys.argv[2])))
server.listen(16)
print("ready", flush=True)
while True:
    conn, peer = server.accept()
    with conn:
        conn.sendall(f"{name} {peer[0]}\n".encode())
"""

# Reads "<address> <port> <timeout>" lines; answers each with the echo line or "unreachable".
_PROBER = r"""
import socket, sys
for line in sys.stdin:
    address, port, timeout = line.split()
    try:
        with socket.create_connection((address, int(port)), timeout=float(timeout)) as s:
            s.settimeout(float(timeout))
            answer = s.recv(200).decode().strip() or "unreachable"
    except OSError:
        answer = "unreachable"
    print(answer, flush=True)
"""


def require_root_and_tools(*tools):
    """Skips the calling test class when the machine cannot run namespace tests."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("network namespaces need root")
    missing = [tool for tool in ("ip", *tools) if shutil.which(tool, path=ENV["PATH"]) is None]
    if missing:
        raise unittest.SkipTest("missing tools: " + ", ".join(missing))


def run(args, check=True, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, env=ENV, timeout=60, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}): {result.stderr}{result.stdout}")
    return result


class Namespaces:
    """A set of namespaces for one test; call cleanup() (registered by the test) to remove them."""

    def __init__(self, test_case, tag):
        self.prefix = f"rz{os.getpid()}{tag}"
        self.names = []
        self.processes = []
        self.probers = {}
        test_case.addCleanup(self.cleanup)

    def add(self, short):
        name = self.prefix + short
        run(["ip", "netns", "add", name])
        self.names.append(name)
        self.sh(short, "ip link set lo up")
        return name

    def full(self, short):
        return self.prefix + short

    def exec(self, short, args, check=True, env=None):
        command = ["ip", "netns", "exec", self.full(short)]
        if env:
            command += ["env"] + [f"{key}={value}" for key, value in env.items()]
        return run(command + list(args), check=check)

    def sh(self, short, *commands):
        for command in commands:
            self.exec(short, command.split())

    def link(self, a, a_dev, a_addr, b, b_dev, b_addr):
        """A veth pair between two namespaces, both ends up and addressed (CIDR)."""
        run(["ip", "link", "add", a_dev, "netns", self.full(a), "type", "veth",
             "peer", "name", b_dev, "netns", self.full(b)])
        self.sh(a, f"ip addr add {a_addr} dev {a_dev}", f"ip link set {a_dev} up")
        self.sh(b, f"ip addr add {b_addr} dev {b_dev}", f"ip link set {b_dev} up")

    def _start(self, short, *args):
        process = subprocess.Popen(
            ["ip", "netns", "exec", self.full(short), PYTHON, "-c", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            env=ENV)
        self.processes.append(process)
        return process

    @staticmethod
    def _read_line(process, timeout):
        ready, _, _ = select.select([process.stdout], [], [], timeout)
        if not ready:
            raise AssertionError("no answer from a helper process in a namespace")
        return process.stdout.readline().strip()

    def echo_server(self, short, name):
        process = self._start(short, _ECHO_SERVER, name, str(ECHO_PORT))
        if self._read_line(process, 10) != "ready":
            raise AssertionError(f"echo server in {short} did not start")

    def probe(self, short, address, timeout=0.5):
        """Connects from a namespace; returns the echo line, or "unreachable"."""
        if short not in self.probers:
            self.probers[short] = self._start(short, _PROBER)
        prober = self.probers[short]
        prober.stdin.write(f"{address} {ECHO_PORT} {timeout}\n")
        prober.stdin.flush()
        return self._read_line(prober, timeout * 2 + 5)

    def cleanup(self):
        for process in self.processes:
            process.kill()
            process.wait(timeout=10)
            process.stdin.close()
            process.stdout.close()
        for name in self.names:
            # Deleting a namespace removes its interfaces, veth peers included.
            subprocess.run(["ip", "netns", "del", name], capture_output=True, env=ENV, timeout=30)
