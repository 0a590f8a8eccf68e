#!/usr/bin/python3 -S
"""Stand-in for the upstream AmneziaWG client manager: `add <name>` and `remove <name> [--yes]`.

Like the real one it writes /root/awg/<name>.conf, appends the peer to awg0.conf under a
`#_Name = <name>` line, adds it to the running awg0 (through the fake `awg` on PATH), and exits 1
for a name it already has (add) or does not have (remove). `remove` asks for a confirmation on its
input unless it is given --yes or AWG_YES=1, and does nothing unless the answer is yes.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.environ["FAKE_ROOT"]
STATE = os.environ["FAKE_STATE"]
SERVER_CONF = os.path.join(ROOT, "etc/amnezia/amneziawg/awg0.conf")


def awg(*args, stdin=None):
    return subprocess.run(["awg", *args], input=stdin, capture_output=True, text=True, check=True).stdout.strip()


def client_path(name):
    return os.path.join(ROOT, "root/awg", name + ".conf")


def peer_blocks(server):
    """The [Interface] part, then each [Peer] block, split where a section begins."""
    return re.split(r"\n(?=\[)", server)


def named(block, name):
    return block.startswith("[Peer]") and re.search(rf"(?m)^#_Name = {re.escape(name)}$", block)


def add(name, server):
    if any(named(block, name) for block in peer_blocks(server)):
        sys.exit(f"client {name} already exists")
    used = [int(n) for n in re.findall(r"AllowedIPs = 10\.8\.1\.(\d+)/32", server)]
    address = f"10.8.1.{max(used, default=1) + 1}"
    private, psk = awg("genkey"), awg("genpsk")
    public = awg("pubkey", stdin=private)
    server_private = re.search(r"PrivateKey = (\S+)", server).group(1)
    with open(SERVER_CONF, "a") as f:
        f.write(f"\n[Peer]\n#_Name = {name}\nPublicKey = {public}\nPresharedKey = {psk}\nAllowedIPs = {address}/32\n")
    with open(client_path(name), "w") as f:
        f.write(
            f"[Interface]\nPrivateKey = {private}\nAddress = {address}/32\nDNS = 1.1.1.1, 1.0.0.1\n"
            "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n\n"
            f"[Peer]\nPublicKey = {awg('pubkey', stdin=server_private)}\nPresharedKey = {psk}\n"
            "Endpoint = 192.0.0.9:51820\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n"
        )
    with tempfile.NamedTemporaryFile("w", dir=STATE) as key_file:
        key_file.write(psk)
        key_file.flush()
        awg("set", "awg0", "peer", public, "allowed-ips", address + "/32", "preshared-key", key_file.name)


def remove(name, server, confirmed):
    blocks = peer_blocks(server)
    peers = [block for block in blocks if named(block, name)]
    if not peers:
        sys.exit(f"client {name} not found")
    if not confirmed:
        print(f"Remove client {name}? [y/N] ", end="", flush=True)
        if sys.stdin.readline().strip().lower() not in ("y", "yes"):
            sys.exit("cancelled")
    with open(SERVER_CONF, "w") as f:
        f.write("\n".join(block for block in blocks if block not in peers))
    for block in peers:
        public = re.search(r"(?m)^PublicKey = (\S+)$", block).group(1)
        subprocess.run(["awg", "set", "awg0", "peer", public, "remove"], capture_output=True)
    if os.path.exists(client_path(name)):
        os.unlink(client_path(name))


def main(argv):
    with open(os.path.join(STATE, "calls.log"), "a") as f:
        f.write(json.dumps(["manage_amneziawg.sh"] + argv) + "\n")
    options = [arg for arg in argv if arg.startswith("-")]
    words = [arg for arg in argv if not arg.startswith("-")]
    if os.path.exists(os.path.join(STATE, "fail-manager")) or len(words) != 2 or set(options) - {"--yes"}:
        sys.exit(1)
    command, name = words
    with open(SERVER_CONF) as f:
        server = f.read()
    if command == "add":
        add(name, server)
    elif command == "remove":
        remove(name, server, "--yes" in options or os.environ.get("AWG_YES") == "1")
    else:
        sys.exit(1)


if __name__ == "__main__":
    main(sys.argv[1:])
