#!/usr/bin/python3
"""Daily refresh of the IP-range list on the entry server.

Downloads the publisher's current statistics (by default RIPE NCC's delegated statistics file),
takes the Russian IPv4 allocations and assignments, merges them into CIDR networks and writes them
in our list format. The new list is checked with the list converter's own validator, the one the
routing uses, and only then replaces /etc/rer-azezodo/amnezia-ip.json atomically; the routing
service is then restarted, and if that fails the previous list is put back and the service is
restarted on it. A failed or truncated download, a file that does not parse and a list that does
not pass the checks change nothing.

The whole run holds /run/rer-azezodo-update.lock, the lock of the manual list update, and stays
within the 720 seconds that its unit allows.
"""

import argparse
import fcntl
import http.client
import importlib.util
import ipaddress
import os
import secrets
import subprocess
import sys
import time
import urllib.request

SOURCE_URL = "https://ftp.ripe.net/pub/stats/ripencc/delegated-ripencc-latest"
COUNTRY = "RU"
LIST_PATH = "/etc/rer-azezodo/amnezia-ip.json"
LOCK_PATH = "/run/rer-azezodo-update.lock"
CONVERTER = "/usr/local/libexec/awg-json-to-ipset.py"
RESTART = ["systemctl", "restart", "rer-azezodo-routing"]

# Budgets within the unit's 720 s: waiting for the lock, the download, and two restarts (the new
# list, and the previous one after a failure).
LOCK_WAIT = 240
DOWNLOAD_TIME = 240
READ_TIMEOUT = 30
RESTART_TIME = 90
MAX_DOWNLOAD = 64 * 1024 * 1024

USER_AGENT = "rer-azezodo-update/1"


class UpdateError(Exception):
    """The update stops; the message says why. Nothing has been changed."""


def say(text):
    print(f"rer-azezodo-update: {text}", flush=True)


def download(url, time_limit=DOWNLOAD_TIME):
    """Returns the body, complete or not at all."""
    deadline = time.monotonic() + time_limit
    request = urllib.request.Request(url, headers={"User-Agent": USER_AGENT})
    chunks, size = [], 0
    try:
        with urllib.request.urlopen(request, timeout=READ_TIMEOUT) as response:
            announced = response.headers.get("Content-Length")
            while True:
                if time.monotonic() > deadline:
                    raise UpdateError(f"download took longer than {time_limit} s")
                chunk = response.read(65536)
                if not chunk:
                    break
                size += len(chunk)
                if size > MAX_DOWNLOAD:
                    raise UpdateError(f"download larger than {MAX_DOWNLOAD} bytes")
                chunks.append(chunk)
    except (OSError, http.client.HTTPException) as error:  # URLError, HTTPError and timeouts
        raise UpdateError(f"download of {url} failed: {error}") from None
    if announced is not None and announced.isdigit() and int(announced) != size:
        raise UpdateError(f"download of {url} truncated: {size} of {announced} bytes")
    return b"".join(chunks)


def parse_delegated(data, country=COUNTRY):
    """Reads a delegated statistics file (version line, summary lines, records
    registry|cc|type|start|value|date|status[|...]) and returns the merged IPv4 networks of the
    country's allocations and assignments. The file's own counts must match its records, which is
    how a file cut short is recognised."""
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        raise UpdateError("statistics file is not ASCII text") from None
    declared_total, summaries, counts, networks = None, {}, {}, []
    for number, line in enumerate(text.splitlines(), start=1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split("|")
        if declared_total is None:
            if len(fields) < 4 or not fields[0][:1].isdigit() or not fields[3].isdigit():
                raise UpdateError("statistics file has no version line")
            declared_total = int(fields[3])
            continue
        if len(fields) >= 6 and fields[1] == "*" and fields[5] == "summary":
            if not fields[4].isdigit():
                raise UpdateError(f"bad summary on line {number}")
            summaries[fields[2]] = int(fields[4])
            continue
        if len(fields) < 7:
            raise UpdateError(f"bad record on line {number}")
        kind = fields[2]
        counts[kind] = counts.get(kind, 0) + 1
        if kind != "ipv4" or fields[1].upper() != country.upper() or fields[6] not in ("allocated", "assigned"):
            continue
        try:
            first = ipaddress.IPv4Address(fields[3])
            size = int(fields[4])
            last = first + (size - 1)
            if size < 1:
                raise ValueError("empty range")
        except (ValueError, ipaddress.AddressValueError) as error:
            raise UpdateError(f"bad IPv4 record on line {number}: {error}") from None
        networks.extend(ipaddress.summarize_address_range(first, last))
    if declared_total is None:
        raise UpdateError("statistics file is empty")
    if sum(counts.values()) != declared_total:
        raise UpdateError(
            f"statistics file holds {sum(counts.values())} records, its header says {declared_total}")
    for kind, declared in summaries.items():
        if counts.get(kind, 0) != declared:
            raise UpdateError(
                f"statistics file holds {counts.get(kind, 0)} {kind} records, its summary says {declared}")
    return list(ipaddress.collapse_addresses(networks))


def format_list(networks):
    """The list file: a JSON array with one {"hostname": network} object per line."""
    body = ",\n".join(f'  {{"hostname": "{network}"}}' for network in networks)
    return f"[\n{body}\n]\n".encode("ascii")


def load_converter(path):
    """The list converter as a module, for its validator."""
    sys.dont_write_bytecode = True  # no __pycache__ beside the installed converter
    spec = importlib.util.spec_from_file_location("rer_azezodo_list_converter", path)
    if spec is None:
        raise UpdateError(f"cannot load the list converter {path}")
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    except OSError as error:
        raise UpdateError(f"cannot load the list converter {path}: {error}") from None
    return module


def acquire_lock(path, wait):
    handle = open(path, "a+b")  # kept open, and so locked, until the process ends
    os.chmod(path, 0o600)
    deadline = time.monotonic() + wait
    while True:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return handle
        except BlockingIOError:
            if time.monotonic() >= deadline:
                handle.close()
                raise UpdateError(f"another list update holds {path}") from None
            time.sleep(0.2)


def write_atomically(path, data):
    """Writes a 0600 file next to path and renames it over path."""
    folder = os.path.dirname(path)
    staged = f"{path}.update-{secrets.token_hex(8)}"
    try:
        fd = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as handle:
            handle.write(data)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(staged, path)
    finally:
        if os.path.exists(staged):
            os.unlink(staged)
    dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def restart_routing():
    try:
        result = subprocess.run(RESTART, timeout=RESTART_TIME, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        say(f"{' '.join(RESTART)}: {error}")
        return False
    return result.returncode == 0


def update(options):
    lock = acquire_lock(options.lock, options.lock_wait)
    try:
        try:
            with open(options.list, "rb") as handle:
                previous = handle.read()
        except OSError as error:
            raise UpdateError(f"no list to update at {options.list}: {error.strerror}") from None
        converter = load_converter(options.converter)

        data = download(options.source)
        say(f"downloaded {len(data)} bytes from {options.source}")
        new = format_list(parse_delegated(data, options.country))
        try:
            count = len(converter.parse_list(new))
        except converter.ListError as error:
            raise UpdateError(f"new list refused: {error}") from None
        if new == previous:
            say(f"list unchanged ({count} networks)")
            return 0

        write_atomically(options.list, new)
        if restart_routing():
            say(f"list replaced ({count} networks); routing restarted")
            return 0
        write_atomically(options.list, previous)
        restored = restart_routing()
        print("rer-azezodo-update: routing did not restart with the new list; previous list put back"
              + ("" if restored else ", but routing did not restart on it either"), file=sys.stderr)
        return 1
    finally:
        lock.close()


def main(argv):
    parser = argparse.ArgumentParser(description="Refresh the IP-range list from its publisher.")
    parser.add_argument("--source", default=SOURCE_URL, help="statistics file URL")
    parser.add_argument("--country", default=COUNTRY)
    parser.add_argument("--list", default=LIST_PATH)
    parser.add_argument("--lock", default=LOCK_PATH)
    parser.add_argument("--lock-wait", type=float, default=LOCK_WAIT)
    parser.add_argument("--converter", default=CONVERTER)
    options = parser.parse_args(argv)
    try:
        return update(options)
    except UpdateError as error:
        print(f"rer-azezodo-update: {error}; list unchanged", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"rer-azezodo-update: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
