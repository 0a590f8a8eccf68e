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
# The two addresses of 192.0.0.0/24 that are globally reachable.
_PUBLIC_EXCEPTIONS = {int(ipaddress.IPv4Address(a)) for a in ("192.0.0.9", "192.0.0.10")}

# The usual spelling, a.b.c.d or a.b.c.d/n without leading zeros, read without the ipaddress
# module, which is slow enough to matter when the routing reloads a whole country every minute.
# Every other spelling, and every error, goes through ipaddress, which also words the message.
_PLAIN = re.compile(r"(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})(?:/(0|[1-9]\d?))?")


class ListError(ValueError):
    """The list file cannot be used; the message says why."""


def is_public(first, last):
    """A network is not public when its first and last address fall into the same reserved block
    and neither of them is one of the two public exceptions. Multicast counts as public."""
    if first in _PUBLIC_EXCEPTIONS or last in _PUBLIC_EXCEPTIONS:
        return True
    return not any(low <= first <= high and low <= last <= high for low, high in _NON_PUBLIC)


def _parse_network(text):
    """Returns (address, prefix length, version) of a network with host bits zero."""
    match = _PLAIN.fullmatch(text)
    if match:
        octets = [int(part) for part in match.groups()[:4]]
        prefix = 32 if match.group(5) is None else int(match.group(5))
        if max(octets) <= 255 and prefix <= 32:
            address = (octets[0] << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3]
            if address & ((1 << (32 - prefix)) - 1) == 0:
                return address, prefix, 4
    network = ipaddress.ip_network(text, strict=True)  # raises with the parser's own message
    return int(network.network_address), network.prefixlen, network.version


def format_network(address, prefix):
    return f"{address >> 24}.{(address >> 16) & 255}.{(address >> 8) & 255}.{address & 255}/{prefix}"


def parse_list(data):
    """Parses the bytes of a list file; returns its distinct networks in canonical CIDR text,
    in address order, or raises ListError with the detail text."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ListError(str(error)) from None
    if text.startswith("\ufeff"):
        text = text[1:]
    try:
        root = json.loads(text)
    except (ValueError, RecursionError) as error:
        raise ListError(str(error)) from None
    if not isinstance(root, list):
        raise ListError("JSON root must be an array")
    networks = set()
    for index, element in enumerate(root, start=1):
        hostname = element.get("hostname") if isinstance(element, dict) else None
        if not isinstance(hostname, str):
            raise ListError(f"Invalid hostname at entry {index}")
        try:
            address, prefix, version = _parse_network(hostname.strip())
        except ValueError as error:
            raise ListError(str(error)) from None
        if version != 4:
            raise ListError(
                f"Non-public/non-IPv4 network at entry {index}: {ipaddress.ip_network(hostname.strip())}")
        last = address | ((1 << (32 - prefix)) - 1)
        if prefix < 8 or not is_public(address, last):
            raise ListError(
                f"Non-public/non-IPv4 network at entry {index}: {format_network(address, prefix)}")
        networks.add((address, prefix))
    if not MIN_NETWORKS <= len(networks) <= MAX_NETWORKS:
        raise ListError(f"Unexpected number of networks: {len(networks)}")
    return [format_network(address, prefix) for address, prefix in sorted(networks)]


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
    options = f"hash:net family inet maxelem {MAX_ELEMENTS}"
    script = [f"create {temp_name} {options}"]
    script.extend(f"add {temp_name} {network}" for network in networks)
    try:
        _ipset(["restore"], "\n".join(script) + "\n")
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
