#!/usr/bin/env python3
"""How long /healthz takes behind a crowd of idle connections: the standalone service runs with a
descriptor limit of 128, a few rounds each open 300 connections that send nothing, then time one
real request. Run by hand; the figures are for people, never asserted.
Usage: idle.py <build folder> [rounds] [idle connections]"""
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

DESCRIPTORS = 128


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def health(port):
    """Seconds from connecting to the end of the reply."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=20) as client:
        client.sendall(f"GET /healthz HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        reply = b""
        while chunk := client.recv(4096):
            reply += chunk
    if not reply.endswith(b'{"status": "ok"}'):
        raise RuntimeError(f"unexpected reply: {reply[:200]!r}")
    return time.monotonic() - started


def main():
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    crowd = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < crowd + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(crowd + 64, hard), hard))

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS))

    with tempfile.TemporaryDirectory() as data:
        port = free_port()
        service = subprocess.Popen(
            [os.path.join(build, "bin", "quoltvpn-control"), "--data", data, "--port", str(port)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=few_descriptors,
            env={**os.environ, "QUOLT_TOKEN": os.urandom(24).hex()})
        try:
            service.stdout.readline()
            crowded, quiet = [], []
            for _ in range(rounds):
                idle = [socket.create_connection(("127.0.0.1", port), timeout=20)
                        for _ in range(crowd)]
                crowded.append(health(port))
                for connection in idle:
                    connection.close()
                quiet.append(health(port))
        finally:
            service.terminate()
            service.wait(timeout=20)
    print(f"/healthz behind {crowd} idle connections, descriptor limit {DESCRIPTORS}: "
          f"median {statistics.median(crowded) * 1000:.1f} ms, "
          f"worst {max(crowded) * 1000:.1f} ms over {rounds} rounds")
    print(f"/healthz with no idle connection: median {statistics.median(quiet) * 1000:.1f} ms")


if __name__ == "__main__":
    main()
