#!/usr/bin/python3
"""Installs Xray for the Happ ingress and writes its configuration.

Full run (each Happ stage of the setup engine):
  1. downloads the Xray release archive of the pinned version for this machine (uname -m) and
     checks its SHA-256 against the digest that the build pinned for that machine; without a pinned
     digest nothing is downloaded, and nothing is unpacked, installed or run from an archive that
     differs (a digest published beside the archive would prove nothing: whoever can change the
     one can change the other);
  2. installs the archive's xray program as /usr/local/libexec/quolt-xray/xray (root, 0755);
  3. writes /etc/rer-azezodo/happ/config.json as below.
An Xray of the pinned release that is already installed intact is kept without a download.

--config-only (the device panel, after it added or removed a Happ device): step 3 alone.

The configuration is one VLESS-REALITY inbound built from the ingress settings
(/etc/rer-azezodo/happ/settings.json: port, camouflage host name, key pair, short id) with one
client per enabled Happ device of the panel's device store (/etc/rer-azezodo/devices.json). It is
owned by root and the group of the quoltpxy account, mode 0640: Xray runs as quoltpxy and must read
it, nobody else may (it holds the private key). Nothing here creates or changes a key, a port, a
host name or a client id, so a repeat gives clients exactly what they hold; an unchanged
configuration is not rewritten.

Runs one at a time (/run/quolt-install-happ.lock). Exit status 1 with a reason on any failure;
what was in place stays in place.
"""

import argparse
import fcntl
import grp
import hashlib
import http.client
import ipaddress
import json
import os
import pwd
import re
import secrets
import shutil
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import zipfile

XRAY_VERSION = "v25.3.6"
# The folder the release archives are downloaded from: the build's setting QUOLT_XRAY_SOURCE,
# by default the release's own download folder (happ_installer.cmake derives it from XRAY_VERSION).
# Another folder, a mirror say, changes nothing about trust: only the pinned digests decide.
SOURCE = "@QUOLT_XRAY_SOURCE@"
# Release archive per machine type, as `uname -m` names it.
ARCHIVES = {
    "x86_64": "Xray-linux-64.zip",
    "aarch64": "Xray-linux-arm64-v8a.zip",
    "armv7l": "Xray-linux-arm32-v7a.zip",
    "i686": "Xray-linux-32.zip",
}
# SHA-256 of the archive of XRAY_VERSION for each machine type, confirmed apart from the release.
# The build fills them in from its settings QUOLT_XRAY_SHA256_<MACHINE TYPE> (happ_installer.cmake
# beside this file); a machine type whose digest the build left unset, or this file as it stands in
# the source tree, installs nothing.
PINNED_SHA256 = {
    "x86_64": "@QUOLT_XRAY_SHA256_X86_64@",
    "aarch64": "@QUOLT_XRAY_SHA256_AARCH64@",
    "armv7l": "@QUOLT_XRAY_SHA256_ARMV7L@",
    "i686": "@QUOLT_XRAY_SHA256_I686@",
}

ACCOUNT = "quoltpxy"
# Paths relative to the root folder ("/" on the server; tests use a folder of their own).
SETTINGS = "etc/rer-azezodo/happ/settings.json"
CONFIG = "etc/rer-azezodo/happ/config.json"
STORE = "etc/rer-azezodo/devices.json"
XRAY_DIR = "usr/local/libexec/quolt-xray"
XRAY = XRAY_DIR + "/xray"
STAMP = XRAY_DIR + "/release"
LOCK = "run/quolt-install-happ.lock"

LOCK_WAIT = 100  # the panel gives the installer 120 s
DOWNLOAD_TIME = 300
READ_TIMEOUT = 30
MAX_ARCHIVE = 128 * 1024 * 1024
MAX_PROGRAM = 256 * 1024 * 1024
USER_AGENT = "quolt-install-happ/1"

HOST = re.compile(r"[A-Za-z0-9.-]+\.[A-Za-z]{2,}")
KEY = re.compile(r"[A-Za-z0-9_-]{43}")
SHORT_ID = re.compile(r"[0-9a-f]{16}")
SHA256 = re.compile(r"[0-9a-f]{64}")
NAME = re.compile(r"[A-Za-z][A-Za-z0-9_-]{0,31}")
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


class InstallError(Exception):
    """The run stops for the reason given; nothing more is changed."""


def say(text):
    print(f"quolt-install-happ: {text}", flush=True)


# ---------------------------------------------------------------------------------------------
# Inputs


def read_json(path, what):
    """The parsed file, or None when it is missing or empty."""
    try:
        with open(path, "rb") as handle:
            raw = handle.read(4 * 1024 * 1024 + 1)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise InstallError(f"cannot read {what} {path}: {error.strerror}") from None
    if not raw.strip():
        return None
    try:
        return json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise InstallError(f"{what} {path} is not JSON") from None


def load_settings(path):
    """The ingress settings, each member in the form the setup engine writes it."""
    data = read_json(path, "Happ settings")
    if data is None:
        raise InstallError(f"Happ settings {path} missing: configure the Happ ingress first")
    if not isinstance(data, dict):
        raise InstallError(f"Happ settings {path} are not an object")
    checks = {
        "endpoint": lambda v: isinstance(v, str) and _ipv4(v),
        "port": lambda v: type(v) is int and 1 <= v <= 65535,
        "sni": lambda v: isinstance(v, str) and HOST.fullmatch(v),
        "private": lambda v: isinstance(v, str) and KEY.fullmatch(v),
        "public": lambda v: isinstance(v, str) and KEY.fullmatch(v),
        "short_id": lambda v: isinstance(v, str) and SHORT_ID.fullmatch(v),
    }
    for key, check in checks.items():
        if not check(data.get(key)):
            # The member's value is never shown: it may be the private key.
            raise InstallError(f"Happ settings {path}: {key} missing or malformed")
    return data


def _ipv4(text):
    try:
        return str(ipaddress.IPv4Address(text)) == text
    except ValueError:
        return False


def load_clients(path):
    """(name, client id) of every enabled Happ device of the panel's store, in store order."""
    data = read_json(path, "device store")
    if data is None:
        return []
    devices = data.get("devices") if isinstance(data, dict) else None
    if not isinstance(devices, list):
        raise InstallError(f"device store {path} is damaged: no device list")
    clients, names, ids = [], set(), set()
    for number, device in enumerate(devices, start=1):
        if not isinstance(device, dict) or device.get("kind") != "happ":
            continue
        name, client_id, enabled = device.get("name"), device.get("uuid"), device.get("enabled")
        if not (isinstance(name, str) and NAME.fullmatch(name) and isinstance(client_id, str)
                and UUID.fullmatch(client_id) and type(enabled) is bool):
            raise InstallError(f"device store {path} is damaged: Happ device #{number}")
        if name in names or client_id in ids:
            raise InstallError(f"device store {path} is damaged: {name} listed twice")
        names.add(name)
        ids.add(client_id)
        if enabled:
            clients.append((name, client_id))
    return clients


# ---------------------------------------------------------------------------------------------
# Xray


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for chunk in iter(lambda: handle.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def download(url, target, limit, deadline):
    """Writes the body at url to target, complete or not at all."""
    if urllib.parse.urlsplit(url).scheme not in ("https", "http"):
        raise InstallError(f"refusing to download from {url}")
    request = urllib.request.Request(url, headers={"User-Agent": USER_AGENT})
    size = 0
    try:
        with urllib.request.urlopen(request, timeout=READ_TIMEOUT) as response, \
                open(target, "wb") as out:
            announced = response.headers.get("Content-Length")
            while True:
                if time.monotonic() > deadline:
                    raise InstallError(f"download of {url} took longer than {DOWNLOAD_TIME} s")
                chunk = response.read(1 << 16)
                if not chunk:
                    break
                size += len(chunk)
                if size > limit:
                    raise InstallError(f"download of {url} is larger than {limit} bytes")
                out.write(chunk)
    except (OSError, http.client.HTTPException) as error:  # URLError, HTTPError and timeouts
        raise InstallError(f"download of {url} failed: {error}") from None
    if announced is not None and announced.isdigit() and int(announced) != size:
        raise InstallError(f"download of {url} truncated: {size} of {announced} bytes")


def write_file(path, source, mode):
    """Copies an open file into place atomically as root with the given mode."""
    folder = os.path.dirname(path)
    staged = os.path.join(folder, f".{os.path.basename(path)}.new-{secrets.token_hex(8)}")
    try:
        fd = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as out:
            shutil.copyfileobj(source, out, 1 << 20)
            os.fchmod(out.fileno(), mode)
            out.flush()
            os.fsync(out.fileno())
        os.replace(staged, path)
    finally:
        if os.path.exists(staged):
            os.unlink(staged)
    sync_folder(folder)


def sync_folder(folder):
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def installed_release(root, stamp_line):
    """True when the stamp names this release and the program is the one it recorded."""
    try:
        with open(os.path.join(root, STAMP), encoding="ascii") as handle:
            recorded = handle.read().split()
    except (OSError, UnicodeDecodeError):
        return False
    if len(recorded) != 4 or recorded[:3] != stamp_line:
        return False
    try:
        return sha256_file(os.path.join(root, XRAY)) == recorded[3]
    except OSError:
        return False


def install_xray(root, source):
    machine = os.uname().machine
    archive = ARCHIVES.get(machine)
    if archive is None:
        raise InstallError(f"no Xray release archive for this machine type ({machine})")
    pinned = PINNED_SHA256[machine]
    if not SHA256.fullmatch(pinned):
        raise InstallError(f"this build pins no SHA-256 for {archive}; refusing to install Xray")
    stamp_line = [XRAY_VERSION, archive, pinned]
    if installed_release(root, stamp_line):
        say(f"Xray {XRAY_VERSION} already installed")
        return

    work = tempfile.mkdtemp(prefix="quolt-xray-")  # 0700, root's alone
    try:
        deadline = time.monotonic() + DOWNLOAD_TIME
        url = f"{source.rstrip('/')}/{archive}"
        archive_path = os.path.join(work, archive)
        download(url, archive_path, MAX_ARCHIVE, deadline)
        actual = sha256_file(archive_path)
        if actual != pinned:
            raise InstallError(f"{archive} does not match the pinned SHA-256; nothing installed")

        # Checked: now the program may be taken out of the archive.
        try:
            with zipfile.ZipFile(archive_path) as bundle:
                try:
                    member = bundle.getinfo("xray")
                except KeyError:
                    raise InstallError(f"{archive} holds no xray program") from None
                if member.is_dir() or member.file_size > MAX_PROGRAM:
                    raise InstallError(f"{archive}: xray is not a program of a plausible size")
                folder = os.path.join(root, XRAY_DIR)
                os.makedirs(folder, mode=0o755, exist_ok=True)
                os.chmod(folder, 0o755)
                with bundle.open(member) as program:
                    write_file(os.path.join(root, XRAY), program, 0o755)
        except (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError) as error:
            raise InstallError(f"{archive} cannot be unpacked: {error}") from None
    finally:
        shutil.rmtree(work, ignore_errors=True)

    program_digest = sha256_file(os.path.join(root, XRAY))
    with tempfile.TemporaryFile() as stamp:
        stamp.write((" ".join(stamp_line + [program_digest]) + "\n").encode("ascii"))
        stamp.seek(0)
        write_file(os.path.join(root, STAMP), stamp, 0o644)
    say(f"Xray {XRAY_VERSION} installed from {archive} (SHA-256 {actual})")


# ---------------------------------------------------------------------------------------------
# Configuration


def build_config(settings, clients):
    sni = settings["sni"]
    return {
        # No access log: it would list the clients' destinations.
        "log": {"loglevel": "warning", "access": "none"},
        "inbounds": [{
            "tag": "happ",
            "listen": "0.0.0.0",
            "port": settings["port"],
            "protocol": "vless",
            "settings": {
                "clients": [{"id": client_id, "email": name, "flow": "xtls-rprx-vision"}
                            for name, client_id in clients],
                "decryption": "none",
            },
            "streamSettings": {
                "network": "tcp",
                "security": "reality",
                "realitySettings": {
                    "show": False,
                    "dest": f"{sni}:443",
                    "xver": 0,
                    "serverNames": [sni],
                    "privateKey": settings["private"],
                    "shortIds": [settings["short_id"]],
                },
            },
        }],
        "outbounds": [{"tag": "direct", "protocol": "freedom"}],
    }


def write_config(path, data, gid):
    """Writes the configuration as root:<gid> 0640 unless it is already exactly that."""
    try:
        info = os.stat(path)
        with open(path, "rb") as handle:
            if (handle.read() == data and info.st_uid == 0 and info.st_gid == gid
                    and info.st_mode & 0o7777 == 0o640):
                return False
    except FileNotFoundError:
        pass
    folder = os.path.dirname(path)
    staged = os.path.join(folder, f".config.json.new-{secrets.token_hex(8)}")
    try:
        fd = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            os.fchown(out.fileno(), 0, gid)
            os.fchmod(out.fileno(), 0o640)
            out.flush()
            os.fsync(out.fileno())
        os.replace(staged, path)
    finally:
        if os.path.exists(staged):
            os.unlink(staged)
    sync_folder(folder)
    return True


def account_group(account):
    try:
        entry = pwd.getpwnam(account)
    except KeyError:
        raise InstallError(f"account {account} missing") from None
    try:
        return grp.getgrnam(account).gr_gid
    except KeyError:
        return entry.pw_gid


# ---------------------------------------------------------------------------------------------


def acquire_lock(path, wait):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    handle = open(path, "a+b")  # kept open, and so locked, until the process ends
    deadline = time.monotonic() + wait
    while True:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return handle
        except BlockingIOError:
            if time.monotonic() >= deadline:
                handle.close()
                raise InstallError(f"another run holds {path}") from None
            time.sleep(0.2)


def run(options):
    root = options.root
    lock = acquire_lock(os.path.join(root, LOCK), LOCK_WAIT)
    try:
        settings = load_settings(os.path.join(root, SETTINGS))
        clients = load_clients(os.path.join(root, STORE))
        gid = account_group(options.account)
        if not options.config_only:
            install_xray(root, options.source)
        text = json.dumps(build_config(settings, clients), indent=2) + "\n"
        changed = write_config(os.path.join(root, CONFIG), text.encode("ascii"), gid)
        say(f"configuration {'written' if changed else 'unchanged'}: {len(clients)} Happ client(s)")
    finally:
        lock.close()


def main(argv):
    parser = argparse.ArgumentParser(description="Install Xray for the Happ ingress and write its "
                                                 "configuration.")
    parser.add_argument("--config-only", action="store_true",
                        help="only rewrite the configuration from the settings and device store")
    # For tests: another root folder, download source and account.
    parser.add_argument("--root", default="/", help=argparse.SUPPRESS)
    parser.add_argument("--source", default=SOURCE, help=argparse.SUPPRESS)
    parser.add_argument("--account", default=ACCOUNT, help=argparse.SUPPRESS)
    options = parser.parse_args(argv)
    try:
        run(options)
    except InstallError as error:
        print(f"quolt-install-happ: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"quolt-install-happ: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
