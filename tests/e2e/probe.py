#!/usr/bin/env python3
"""Small network tools of the end-to-end testbed.

serve        answers each TCP connection with "<name> <source address>" and logs
             "<destination> <source>" per connection, so a test sees which namespace a packet
             reached and from which address.
probe        connects to one of those services and prints the answer, directly or through a
             SOCKS5 proxy.
link-config  turns a client profile of the exit server into the entry server's link profile, as
             the setup engine does: no DNS, no routes of its own (Table = off), and the exit
             server's public address as the endpoint.
pick-hosts   prints an address inside the IP list and one outside it.
"""
import argparse
import ipaddress
import json
import re
import socket
import socketserver
import sys


def serve(args):
    log = open(args.log, "a", buffering=1, encoding="ascii")

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            source = self.client_address[0]
            destination = self.request.getsockname()[0]
            log.write(f"{destination} {source}\n")
            self.request.sendall(f"{args.name} {source}\n".encode("ascii"))

    class Server(socketserver.TCPServer):
        allow_reuse_address = True

    with Server(("0.0.0.0", args.port), Handler) as server:
        server.serve_forever()


def socks5_connect(conn, host, port):
    """Asks a SOCKS5 proxy without authentication to connect to an IPv4 address."""
    conn.sendall(b"\x05\x01\x00")
    if conn.recv(2) != b"\x05\x00":
        raise OSError("the SOCKS5 proxy refused the greeting")
    conn.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + port.to_bytes(2, "big"))
    reply = b""
    while len(reply) < 10:
        chunk = conn.recv(10 - len(reply))
        if not chunk:
            raise OSError("the SOCKS5 proxy closed the connection")
        reply += chunk
    if reply[1] != 0:
        raise OSError(f"the SOCKS5 proxy could not connect (reply {reply[1]})")


def probe(args):
    try:
        target = (args.host, args.port)
        if args.socks:
            proxy_host, _, proxy_port = args.socks.rpartition(":")
            target = (proxy_host, int(proxy_port))
        with socket.create_connection(target, timeout=args.timeout) as conn:
            conn.settimeout(args.timeout)
            if args.socks:
                socks5_connect(conn, args.host, args.port)
            reply = b""
            while not reply.endswith(b"\n") and len(reply) < 256:
                chunk = conn.recv(256)
                if not chunk:
                    break
                reply += chunk
    except OSError as e:
        print(f"probe {args.host}:{args.port}: {e}", file=sys.stderr)
        return 1
    print(reply.decode("ascii", "replace").strip())
    return 0


def link_config(args):
    text = sys.stdin.read()
    if "[Interface]" not in text or "[Peer]" not in text:
        sys.exit("profile lacks [Interface] or [Peer]")
    lines = [l for l in text.splitlines() if not re.match(r"\s*dns\s*=", l, re.I)]
    lines = [l for l in lines if not re.match(r"\s*table\s*=", l, re.I)]
    at = next(i for i, l in enumerate(lines) if l.strip() == "[Interface]")
    lines.insert(at + 1, "Table = off")
    out = []
    for line in lines:
        m = re.match(r"\s*endpoint\s*=\s*([^:\s]+):(\d+)\s*$", line, re.I)
        out.append(f"Endpoint = {args.exit_ip}:{m.group(2)}" if m else line)
    sys.stdout.write("\n".join(out) + "\n")


def pick_hosts(args):
    with open(args.list, encoding="utf-8-sig") as f:
        nets = [ipaddress.ip_network(e["hostname"].strip()) for e in json.load(f)]
    first = nets[0]
    direct = first.network_address + (1 if first.num_addresses > 1 else 0)
    foreign = next(ipaddress.ip_address(a) for a in ("1.1.1.1", "8.8.8.8", "9.9.9.9", "4.4.4.4")
                   if not any(ipaddress.ip_address(a) in n for n in nets))
    print(direct, foreign)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("serve")
    p.add_argument("--name", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--log", required=True)
    p = sub.add_parser("probe")
    p.add_argument("--host", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--timeout", type=float, default=3.0)
    p.add_argument("--socks", metavar="HOST:PORT", help="through this SOCKS5 proxy")
    p = sub.add_parser("link-config")
    p.add_argument("--exit-ip", required=True)
    p = sub.add_parser("pick-hosts")
    p.add_argument("--list", required=True)
    args = parser.parse_args()
    return {"serve": serve, "probe": probe, "link-config": link_config,
            "pick-hosts": pick_hosts}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
