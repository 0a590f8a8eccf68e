#!/usr/bin/python3
"""Loads the IP-range list into an ipset of type hash:net.

Usage:
  awg-json-to-ipset.py LIST [SET]     validate LIST and load it into SET (default rer-azezodo-direct)
  awg-json-to-ipset.py --check LIST   validate LIST only and print the number of networks

The list is checked as strictly as the setup engine checks it before upload, so a list that the
engine would refuse never reaches the routing. Loading builds a complete new set under a temporary
name and swaps it with the live one in a single kernel operation: packets are matched either
against the old list or against the new one, never against a half-filled set.
"""

import ipaddress
import json
import os
import re
import socket
import subprocess
import sys

DEFAULT_SET = "rer-azezodo-direct"
MIN_NETWORKS = 100
MAX_NETWORKS = 200_000
# Room for the largest list we accept; the kernel allocates by content, not by this cap.
MAX_ELEMENTS = 262_144
IPSET_NAME_LIMIT = 31
TEMP_SUFFIX = "-new"


def _span(cidr):
    network = ipaddress.IPv4Network(cidr)
    return int(network.network_address), int(network.broadcast_address)


# Blocks whose networks are not public, as (first, last) addresses in integer form.
_NON_PUBLIC = [
    _span(text)
    for text in (
        "0.0.0.0/8",
        "10.0.0.0/8",
        "100.64.0.0/10",
        "127.0.0.0/8",
        "169.254.0.0/16",
        "172.16.0.0/12",
        "192.0.0.0/24",
        "192.0.2.0/24",
        "192.168.0.0/16",
        "198.18.0.0/15",
        "198.51.100.0/24",
        "203.0.113.0/24",
        "240.0.0.0/4",
    )
]
# The first octets of those blocks: a network of prefix 8 or longer whose first octet is not among
# them is public without a closer look.
_NON_PUBLIC_FIRST_OCTETS = frozenset(
    octet for low, high in _NON_PUBLIC for octet in range(low >> 24, (high >> 24) + 1))
# The two addresses of 192.0.0.0/24 that are globally reachable.
_PUBLIC_EXCEPTIONS = {int(ipaddress.IPv4Address(a)) for a in ("192.0.0.9", "192.0.0.10")}

# The usual spelling, a.b.c.d or a.b.c.d/n without leading zeros, read without the ipaddress
# module, which is slow enough to matter for a list of a whole country. Every other spelling, and
# every error, goes through ipaddress, which also words the message.
_PLAIN = re.compile(r"((?:(?:0|[1-9]\d{0,2})\.){3}(?:0|[1-9]\d{0,2}))(?:/(0|[1-9]\d?))?")


# One entry of a list of the usual shape, [{"hostname": "<network>"}, ...] with nothing else in
# it, and the comma after it, if any. JSON's white space only; the hostname needs no escapes.
_WS = "[ \t\n\r]*"
_USUAL_ENTRY = re.compile(
    _WS + r"\{" + _WS + r'"hostname"' + _WS + ":" + _WS + r'"([0-9./ ]*)"' + _WS + r"\}" + _WS + ",?")


class ListError(ValueError):
    """The list file cannot be used; the message says why."""


def is_public(first, last):
    """A network is not public when its first and last address fall into the same reserved block
    and neither of them is one of the two public exceptions. Multicast counts as public."""
    if first in _PUBLIC_EXCEPTIONS or last in _PUBLIC_EXCEPTIONS:
        return True
    return not any(low <= first <= high and low <= last <= high for low, high in _NON_PUBLIC)


def _network(index, text):
    """(address << 6 | prefix length, canonical CIDR text) of entry number index, or ListError
    unless it is a public IPv4 network of prefix 8 or longer with host bits zero."""
    match = _PLAIN.fullmatch(text)
    if match:
        try:
            # The pattern leaves inet_aton only four decimal octets; it refuses one over 255.
            address = int.from_bytes(socket.inet_aton(match[1]), "big")
        except OSError:
            pass
        else:
            bits = match[2]
            prefix = 32 if bits is None else int(bits)
            if (8 <= prefix <= 32 and not address & ((1 << (32 - prefix)) - 1)
                    and address >> 24 not in _NON_PUBLIC_FIRST_OCTETS):
                return address << 6 | prefix, text if bits else text + "/32"
    try:
        network = ipaddress.ip_network(text, strict=True)
    except ValueError as error:
        raise ListError(str(error)) from None  # the parser's own message
    address, prefix = int(network.network_address), network.prefixlen
    if network.version != 4 or prefix < 8 or not is_public(address, int(network.broadcast_address)):
        raise ListError(f"Non-public/non-IPv4 network at entry {index}: {network.with_prefixlen}")
    return address << 6 | prefix, network.with_prefixlen


def usual_hostnames(text):
    """The hostnames of a list of the usual shape, or None for any other document (which the json
    module then reads). Regular expressions spare building one object per entry, which is most of
    the time and memory a large list takes."""
    body = text.strip(" \t\n\r")
    if not (body.startswith("[") and body.endswith("]")):
        return None
    inner = body[1:-1]
    hostnames = _USUAL_ENTRY.findall(inner)
    # Every character belongs to an entry, and a comma stands between every two entries and
    # nowhere else (an entry holds at most one comma, at its end).
    if (_USUAL_ENTRY.sub("", inner).strip(" \t\n\r") or inner.rstrip(" \t\n\r").endswith(",")
            or inner.count(",") != max(len(hostnames) - 1, 0)):
        return None
    return hostnames


def parse_list(data):
    """Parses the bytes of a list file; returns its distinct networks in canonical CIDR text,
    in list order, or raises ListError with the detail text."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ListError(str(error)) from None
    if text.startswith("\ufeff"):
        text = text[1:]
    hostnames = usual_hostnames(text)
    if hostnames is None:
        try:
            root = json.loads(text)
        except (ValueError, RecursionError) as error:
            raise ListError(str(error)) from None
        if not isinstance(root, list):
            raise ListError("JSON root must be an array")
        hostnames = [element.get("hostname") if isinstance(element, dict) else None for element in root]
    # Canonical CIDR text by network, in list order; a network listed twice counts once.
    networks = {}
    for index, hostname in enumerate(hostnames, start=1):
        if not isinstance(hostname, str):
            raise ListError(f"Invalid hostname at entry {index}")
        key, cidr = _network(index, hostname.strip())
        networks[key] = cidr
    if not MIN_NETWORKS <= len(networks) <= MAX_NETWORKS:
        raise ListError(f"Unexpected number of networks: {len(networks)}")
    return list(networks.values())


def load_list(path):
    """Reads and checks a list file. Failures carry the message "Invalid <path>: <detail>"."""
    path = os.path.abspath(path)
    try:
        with open(path, "rb") as handle:
            data = handle.read()
        return parse_list(data)
    except (OSError, ListError) as error:
        detail = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        raise ListError(f"Invalid {path}: {detail}") from None


def _ipset(args, stdin=None):
    result = subprocess.run(
        ["ipset", *args], input=stdin, capture_output=True, text=True, check=False
    )
    if result.returncode != 0:
        raise RuntimeError(f"ipset {args[0]} failed: {result.stderr.strip()}")
    return result.stdout


def load_into_ipset(networks, set_name):
    """Fills a fresh set and swaps it in; the live set keeps its old content if anything fails."""
    temp_name = set_name + TEMP_SUFFIX
    existing = set(_ipset(["list", "-n"]).split())
    if temp_name in existing:
        # Left over from a run that was interrupted; it is ours and holds nothing that is used.
        _ipset(["destroy", temp_name])
    add = f"\nadd {temp_name} "
    script = f"create {temp_name} hash:net family inet maxelem {MAX_ELEMENTS}{add}{add.join(networks)}\n"
    try:
        _ipset(["restore"], script)
        if set_name in existing:
            _ipset(["swap", temp_name, set_name])
            _ipset(["destroy", temp_name])
        else:
            _ipset(["rename", temp_name, set_name])
    except RuntimeError:
        subprocess.run(["ipset", "destroy", temp_name], capture_output=True, check=False)
        raise


def main(argv):
    check_only = argv[:1] == ["--check"]
    args = argv[1:] if check_only else argv
    if len(args) not in ((1,) if check_only else (1, 2)):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    set_name = args[1] if len(args) == 2 else DEFAULT_SET
    if not re.fullmatch(r"[A-Za-z0-9_.-]+", set_name) or len(set_name + TEMP_SUFFIX) > IPSET_NAME_LIMIT:
        print(f"Unusable ipset name: {set_name!r}", file=sys.stderr)
        return 2
    try:
        networks = load_list(args[0])
        if check_only:
            print(len(networks))
            return 0
        load_into_ipset(networks, set_name)
    except (ListError, RuntimeError, OSError) as error:
        print(error, file=sys.stderr)
        return 1
    print(f"Loaded {len(networks)} networks into {set_name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
