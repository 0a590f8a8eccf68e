#!/usr/bin/env python3
"""Small network tools of the end-to-end testbed.

serve        answers each TCP connection with "<name> <source address>" and logs
             "<destination> <source>" per connection, so a test sees which namespace a packet
             reached and from which address.
probe        connects to one of those services and prints the answer, directly, through a SOCKS5
             proxy (--socks) or through a plain VLESS server such as the Xray stand-in (--vless,
             --id: the client id).
link-config  turns a client profile of the exit server into the entry server's link profile, as
             the setup engine does: no DNS, no routes of its own (Table = off), and the exit
             server's public address as the endpoint.
pick-hosts   prints addresses inside the IP list (first, middle, last network) and outside it.
"""
import argparse
import ipaddress
import json
import re
import socket
import socketserver
import sys
import uuid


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


def receive(conn, size, who):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise OSError(f"the {who} closed the connection")
        data += chunk
    return data


def socks5_connect(conn, args):
    """Asks a SOCKS5 proxy without authentication to connect to an IPv4 address."""
    conn.sendall(b"\x05\x01\x00")
    if receive(conn, 2, "SOCKS5 proxy") != b"\x05\x00":
        raise OSError("the SOCKS5 proxy refused the greeting")
    conn.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(args.host) + args.port.to_bytes(2, "big"))
    reply = receive(conn, 10, "SOCKS5 proxy")
    if reply[1] != 0:
        raise OSError(f"the SOCKS5 proxy could not connect (reply {reply[1]})")


def vless_connect(conn, args):
    """Asks a plain VLESS server, as client args.id, for a TCP connection to the host and port."""
    try:
        address = ipaddress.ip_address(args.host)
        kind = b"\x01" if address.version == 4 else b"\x03"
        destination = kind + address.packed
    except ValueError:
        try:
            name = args.host.encode("idna")
        except UnicodeError:
            name = b""
        if not 0 < len(name) < 256:
            raise OSError(f"cannot ask a VLESS server for {args.host!r}") from None
        destination = b"\x02" + bytes([len(name)]) + name
    # Version 0, client id, no addons, command 1 (TCP), port, address.
    conn.sendall(b"\x00" + args.id.bytes + b"\x00\x01" + args.port.to_bytes(2, "big") + destination)
    version, addons = receive(conn, 2, "VLESS server")
    if version != 0:
        raise OSError(f"the VLESS server answered with version {version}")
    receive(conn, addons, "VLESS server")


def probe(args):
    proxy, handshake = ((args.socks, socks5_connect) if args.socks else
                        (args.vless, vless_connect) if args.vless else (None, None))
    try:
        target = (args.host, args.port)
        if proxy:
            proxy_host, _, proxy_port = proxy.rpartition(":")
            target = (proxy_host.strip("[]"), int(proxy_port))
        with socket.create_connection(target, timeout=args.timeout) as conn:
            conn.settimeout(args.timeout)
            if handshake:
                handshake(conn, args)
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
    """Three lines: an address in the list's first, middle and last network; two addresses outside
    the list; a third one outside it, in a /24 that no other picked address shares."""
    with open(args.list, encoding="utf-8-sig") as f:
        nets = [ipaddress.ip_network(e["hostname"].strip()) for e in json.load(f)]

    def inside(net):
        return net.network_address + (1 if net.num_addresses > 1 else 0)

    listed = [inside(nets[i]) for i in (0, len(nets) // 2, len(nets) - 1)]
    outside = [a for a in map(ipaddress.ip_address, ("1.1.1.1", "8.8.8.8", "9.9.9.9", "4.4.4.4", "64.6.64.6"))
               if not any(a in n for n in nets)]
    if len(outside) < 3:
        raise SystemExit(f"{args.list}: too few well-known addresses lie outside the list")
    print(*listed)
    print(*outside[:2])
    print(outside[2])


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
    proxy = p.add_mutually_exclusive_group()
    proxy.add_argument("--socks", metavar="HOST:PORT", help="through this SOCKS5 proxy")
    proxy.add_argument("--vless", metavar="HOST:PORT", help="through this plain VLESS server")
    p.add_argument("--id", type=uuid.UUID, metavar="UUID", help="the client id for --vless")
    p = sub.add_parser("link-config")
    p.add_argument("--exit-ip", required=True)
    p = sub.add_parser("pick-hosts")
    p.add_argument("--list", required=True)
    args = parser.parse_args()
    if args.command == "probe" and bool(args.vless) != bool(args.id):
        parser.error("--vless and --id go together")
    return {"serve": serve, "probe": probe, "link-config": link_config,
            "pick-hosts": pick_hosts}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
