#!/usr/bin/python3 -S
"""Recording stand-in for `wg` and `awg` (chosen by the name it is called by).

A running interface is a JSON file <FAKE_STATE>/<tool>-<interface>.json; a missing file is an
interface that is down. Keys are random 32-byte values; a "public key" is a hash of the private
one, which is all the panel needs from the real tools.
"""

import base64
import hashlib
import json
import os
import secrets
import sys

STATE = os.environ["FAKE_STATE"]
TOOL = os.path.basename(sys.argv[0])


def record(argv):
    with open(os.path.join(STATE, "calls.log"), "a") as f:
        f.write(json.dumps([TOOL] + argv) + "\n")


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def parse_key(text):
    text = text.strip()
    try:
        raw = base64.b64decode(text, validate=True)
    except ValueError:
        raw = b""
    if len(text) != 44 or len(raw) != 32:
        fail("Key is not the correct length or format")
    return raw


def public_of(private_text):
    return base64.b64encode(hashlib.sha256(b"pub" + parse_key(private_text)).digest()).decode()


def path(interface):
    return os.path.join(STATE, f"{TOOL}-{interface}.json")


def load(interface):
    try:
        with open(path(interface)) as f:
            return json.load(f)
    except FileNotFoundError:
        fail("Unable to access interface: No such device")


def save(interface, data):
    tmp = path(interface) + ".tmp"
    with open(tmp, "w") as f:
        json.dump(data, f)
    os.replace(tmp, path(interface))


def main(argv):
    record(argv)
    if argv == ["genkey"] or argv == ["genpsk"]:
        print(base64.b64encode(secrets.token_bytes(32)).decode())
    elif argv == ["pubkey"]:
        print(public_of(sys.stdin.read()))
    elif len(argv) == 3 and argv[0] == "show" and argv[2] in ("dump", "latest-handshakes"):
        data = load(argv[1])
        if argv[2] == "dump":
            print(f"{data['private_key']}\t{public_of(data['private_key'])}\t{data.get('port', 51820)}\toff")
        for key, peer in data["peers"].items():
            if argv[2] == "dump":
                print("\t".join([key, peer.get("psk") or "(none)", "(none)", peer["allowed_ips"],
                                 str(peer.get("handshake", 0)), str(peer.get("rx", 0)),
                                 str(peer.get("tx", 0)), str(peer.get("keepalive") or "off")]))
            else:
                print(f"{key}\t{peer.get('handshake', 0)}")
    elif len(argv) >= 4 and argv[0] == "set" and argv[2] == "peer":
        data = load(argv[1])
        key = argv[3]
        parse_key(key)
        rest = argv[4:]
        if rest == ["remove"]:
            data["peers"].pop(key, None)
        else:
            peer = data["peers"].setdefault(key, {"allowed_ips": ""})
            while rest:
                option, value, rest = rest[0], rest[1], rest[2:]
                if option == "allowed-ips":
                    peer["allowed_ips"] = value
                elif option == "preshared-key":
                    with open(value) as f:
                        peer["psk"] = base64.b64encode(parse_key(f.read())).decode()
                elif option == "persistent-keepalive":
                    peer["keepalive"] = int(value)
                else:
                    fail("Invalid argument: " + option)
        save(argv[1], data)
    else:
        fail("fake: unsupported arguments")


if __name__ == "__main__":
    main(sys.argv[1:])
