"""Connections in test namespaces beyond the echo port of netns_fixture: other ports, IPv6, a
chosen source address, another user (setpriv), SOCKS5, and the end of every process left in a
namespace (sshd's per-connection processes leave its process group)."""

import os
import pwd
import signal
import subprocess
import time

from netns_fixture import ENV, PYTHON, run

# "<address> <port> <timeout> [<source>]" -> the server's line, "refused" or "unreachable".
_CONNECT = r"""
import socket, sys
address, port, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
family = socket.AF_INET6 if ":" in address else socket.AF_INET
try:
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        if len(sys.argv) > 4:
            s.bind((sys.argv[4], 0))
        s.connect((address, port))
        print(s.recv(200).decode().strip() or "unreachable")
except ConnectionRefusedError:
    print("refused")
except OSError:
    print("unreachable")
"""

# Answers every connection with "<name> <peer address>\n", on IPv4 and IPv6.
_SERVER = r"""
import socket, sys
name, port = sys.argv[1], int(sys.argv[2])
server = socket.socket(socket.AF_INET6)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
server.bind(("::", port))
server.listen(16)
print("ready", flush=True)
while True:
    conn, peer = server.accept()
    with conn:
        conn.sendall(f"{name} {peer[0].removeprefix('::ffff:')}\n".encode())
"""

# SOCKS5 (no authentication, CONNECT to an IPv4 address) through 127.0.0.1:<proxy port>.
_SOCKS = r"""
import socket, struct, sys
address, port, proxy = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
try:
    with socket.create_connection(("127.0.0.1", proxy), timeout=3) as s:
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00":
            sys.exit(print("refused"))
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(address) + struct.pack(">H", port))
        reply = s.recv(10)
        if len(reply) < 2 or reply[1] != 0:
            sys.exit(print("refused"))
        print(s.recv(200).decode().strip() or "unreachable")
except OSError:
    print("unreachable")
"""


def as_user(user):
    if not user:
        return []
    return ["setpriv", f"--reuid={user}", f"--regid={pwd.getpwnam(user).pw_gid}", "--clear-groups"]


def connect(ns, short, address, port, user=None, source=None, timeout=1.0):
    args = as_user(user) + [PYTHON, "-c", _CONNECT, address, str(port), str(timeout)]
    if source:
        args.append(source)
    return ns.exec(short, args).stdout.strip()


def socks(ns, short, address, port, proxy_port):
    return ns.exec(short, [PYTHON, "-c", _SOCKS, address, str(port), str(proxy_port)]).stdout.strip()


def serve(ns, short, name, port, user=None):
    """A line server on every address of the namespace, stopped with the namespaces."""
    process = subprocess.Popen(
        ["ip", "netns", "exec", ns.full(short)] + as_user(user) + [PYTHON, "-c", _SERVER, name, str(port)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=ENV)
    ns.processes.append(process)
    if ns._read_line(process, 10) != "ready":
        raise AssertionError(f"server {name} in {short} did not start")


def wait_for(predicate, seconds, what):
    """Polls predicate until it is true; fails after the given time."""
    deadline = time.monotonic() + seconds
    while True:
        if predicate():
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def listening(ns, short, port):
    return bool(ns.exec(short, ["ss", "-Hltn", f"sport = :{port}"]).stdout.strip())


def spawn(test, ns, short, args, log_path):
    """A long-running command in a namespace, its output in a file; killed at the test's end."""
    with open(log_path, "ab") as log:
        process = subprocess.Popen(["ip", "netns", "exec", ns.full(short)] + list(args),
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=ENV)

    def stop():
        if process.poll() is None:
            process.kill()
        process.wait(timeout=10)
    test.addCleanup(stop)
    return process


def end_namespace_processes(ns):
    """Kills every process still in the test's namespaces (all of them started by the test)."""
    for name in ns.names:
        result = run(["ip", "netns", "pids", name], check=False)
        for pid in result.stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
