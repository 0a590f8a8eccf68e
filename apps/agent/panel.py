#!/usr/bin/python3
"""QuoltVPN device panel: creates, hands out, switches off and revokes the owner's devices.

Runs as root on the entry server and serves a small JSON API plus its own web UI on port 8787 of
the address given by --bind. Every API call needs the panel token as a bearer token.

Device kinds:
  awg   AmneziaWG client made by the upstream client manager (profile in /root/awg)
  wg    WireGuard client of the wg0 ingress, made here (profile in /etc/rer-azezodo/wg-clients)
  happ  VLESS-REALITY client of the Happ ingress (a client id; Xray's configuration is written by
        the Happ installer from the device store)

Device store /etc/rer-azezodo/devices.json (0600, replaced atomically), read by the Happ installer:
  {"version": 1, "devices": [{"name", "kind", "created", "enabled", ...}, ...]}
  wg records add "public_key" and "address", happ records add "uuid". AmneziaWG profiles that the
  setup engine made before the panel existed are listed too, and recorded once they are changed.

API (JSON replies unless said otherwise; failures are a non-200 status with {"error": <text>}):
  GET  /api/status                 ingresses, entry-exit link, routing, IP list, uptime, device counts
  GET  /api/devices                {"now", "devices": [{name, kind, created, enabled, address,
                                    handshake, rx, tx}]}  (rx/tx as the server counts them)
  POST /api/update                 {"name", "kind"?, "enabled"?}: creates the device when it is new
                                   (kind needed; idempotent for the same kind) and/or switches it
  POST /api/revoke                 {"name"}: removes the device everywhere it was added
  GET  /api/profile/<name>/conf    the tunnel profile, or the Happ link, as text/plain
  GET  /api/profile/<name>/qr      the same text as a PNG QR code
"""

import argparse
import hashlib
import hmac
import io
import ipaddress
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import happ  # noqa: E402  (lives beside this file)

# Every server path below is relative to ROOT; the tests point it at a folder of their own.
ROOT = "/"
PORT = 8787
RECONCILE_SECONDS = 60

TOKEN = "etc/rer-azezodo/panel.token"
SETTINGS = "etc/rer-azezodo/panel.json"
STORE = "etc/rer-azezodo/devices.json"
STATE = "etc/rer-azezodo/state.json"
IP_LIST = "etc/rer-azezodo/amnezia-ip.json"
WG_RECORD = "etc/rer-azezodo/wg-ingress.json"
WG_CLIENTS = "etc/rer-azezodo/wg-clients"
WG_CONF = "etc/wireguard/wg0.conf"
AWG_DIR = "root/awg"
AWG_CONF = "etc/amnezia/amneziawg/awg0.conf"
UPTIME = "proc/uptime"

WEB_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web")
STATIC = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/app.js": ("app.js", "text/javascript; charset=utf-8"),
    "/app.css": ("app.css", "text/css; charset=utf-8"),
}

NAME = re.compile(r"[A-Za-z][A-Za-z0-9_-]{0,31}")
KEY = re.compile(r"[A-Za-z0-9+/]{43}=")
KINDS = ("awg", "wg", "happ")
MAX_BODY = 65536
MAX_DEVICES = 512
MAX_CLIENTS = 32
PROFILE_LIMIT = 32768
WG_DNS = "1.1.1.1, 1.0.0.1"
WG_MTU = 1280
WG_KEEPALIVE = 25
# A WireGuard peer renews its session every two minutes while the link carries keepalives.
LINK_FRESH_SECONDS = 180
CSP = (
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"
)

# One lock around every change of the device store, the interface files and the live interfaces.
LOCK = threading.Lock()


class PanelError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def at(rel):
    return os.path.join(ROOT, rel)


def log(message):
    # The journal gets one line per fault; never a request, a header or a key.
    print("panel: " + message, file=sys.stderr, flush=True)


def now():
    return int(time.time())


# ---------------------------------------------------------------------------------------------
# Files and commands


def read_bytes(path, limit=4 * 1024 * 1024):
    """The file's bytes, or None when it does not exist."""
    try:
        with open(path, "rb") as f:
            return f.read(limit)
    except FileNotFoundError:
        return None


def read_text(path, limit=4 * 1024 * 1024):
    raw = read_bytes(path, limit)
    if raw is None:
        return None
    try:
        return raw.decode("utf-8").removeprefix("\ufeff")
    except UnicodeDecodeError:
        raise PanelError(500, "Файл на сервере повреждён: /" + os.path.relpath(path, ROOT)) from None


def nonempty(path):
    try:
        return os.path.getsize(path) > 0
    except OSError:
        return False


def write_atomic(path, data, mode=0o600):
    """Replaces the file in one rename, so a reader sees the old or the new content whole."""
    folder = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".")
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def remove_file(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def run(argv, label, stdin=None, timeout=60, check=True):
    """Runs a command without a shell. Secrets go in through stdin, never as arguments."""
    extra = {"input": stdin} if stdin is not None else {"stdin": subprocess.DEVNULL}
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **extra)
    except FileNotFoundError:
        log(f"{label}: command not found")
        raise PanelError(502, "Команда на сервере не найдена: " + label) from None
    except subprocess.TimeoutExpired:
        log(f"{label}: timed out")
        raise PanelError(504, "Команда на сервере не ответила вовремя: " + label) from None
    if check and done.returncode != 0:
        log(f"{label}: exit status {done.returncode}")
        raise PanelError(502, "Команда на сервере не выполнена: " + label)
    return done


class Changes:
    """Undo steps of one change; on failure they run in reverse order and the error goes on."""

    def __init__(self):
        self.steps = []

    def undo(self, step):
        self.steps.append(step)

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        if error is not None:
            for step in reversed(self.steps):
                try:
                    step()
                except Exception as e:  # keep undoing the rest
                    log(f"undo step failed: {type(e).__name__}")
        return False


# ---------------------------------------------------------------------------------------------
# Settings and the device store


def load_token():
    raw = read_bytes(at(TOKEN), 4096)
    token = raw.decode("utf-8", "replace").strip() if raw else ""
    return token if len(token) >= 32 else None


def panel_endpoint():
    data = read_json(at(SETTINGS))
    endpoint = data.get("endpoint") if isinstance(data, dict) else None
    try:
        return str(ipaddress.IPv4Address(endpoint if isinstance(endpoint, str) else ""))
    except ValueError:
        raise PanelError(500, "В /" + SETTINGS + " нет адреса сервера") from None


def read_json(path):
    """Parsed JSON of a small file; None when it is missing, empty or not JSON."""
    try:
        text = read_text(path)
    except PanelError:
        return None
    if not text or not text.strip():
        return None
    try:
        return json.loads(text)
    except (ValueError, RecursionError):
        return None


def check_record(d):
    ok = (
        isinstance(d, dict)
        and isinstance(d.get("name"), str)
        and NAME.fullmatch(d["name"])
        and d.get("kind") in KINDS
        and type(d.get("created")) is int
        and type(d.get("enabled")) is bool
    )
    if ok and d["kind"] == "wg":
        ok = isinstance(d.get("public_key"), str) and KEY.fullmatch(d["public_key"]) and valid_ipv4(
            d.get("address")
        )
    if ok and d["kind"] == "happ":
        ok = happ.valid_client_id(d.get("uuid"))
    return bool(ok)


def valid_ipv4(value):
    try:
        return isinstance(value, str) and str(ipaddress.IPv4Address(value)) == value
    except ValueError:
        return False


def load_store():
    text = read_text(at(STORE))
    if not text or not text.strip():
        return []
    try:
        data = json.loads(text)
    except (ValueError, RecursionError):
        data = None
    devices = data.get("devices") if isinstance(data, dict) else None
    if not isinstance(devices, list) or not all(check_record(d) for d in devices):
        log("device store is damaged")
        raise PanelError(500, "Файл на сервере повреждён: /" + STORE)
    return devices


def store_bytes(devices):
    return (json.dumps({"version": 1, "devices": devices}, indent=2) + "\n").encode()


def save_store(devices, changes):
    old = read_bytes(at(STORE))
    write_atomic(at(STORE), store_bytes(devices))

    def restore():
        if old is None:
            remove_file(at(STORE))
        else:
            write_atomic(at(STORE), old)

    changes.undo(restore)


# ---------------------------------------------------------------------------------------------
# Interface configuration files and live interfaces


def conf_blocks(text):
    """Splits a WireGuard-style file into blocks, each starting at a section header."""
    blocks, current = [], []
    for line in text.splitlines(keepends=True):
        if line.strip().startswith("[") and current:
            blocks.append(current)
            current = []
        current.append(line)
    if current:
        blocks.append(current)
    return blocks


def block_values(block):
    values = {}
    for line in block[1:] if block and block[0].strip().startswith("[") else block:
        line = line.split("#", 1)[0]
        if "=" in line:
            key, value = line.split("=", 1)
            values.setdefault(key.strip().lower(), value.strip())
    return values


def block_section(block):
    return block[0].strip() if block and block[0].strip().startswith("[") else None


def names_peer(text, name):
    """Whether awg0.conf has a peer that the client manager knows by this name."""
    return any(block_section(block) == "[Peer]" and f"#_Name = {name}" in (line.strip() for line in block)
               for block in conf_blocks(text))


def find_peer(text, public_key):
    for block in conf_blocks(text):
        if block_section(block) == "[Peer]" and block_values(block).get("publickey") == public_key:
            return block_values(block)
    return None


def without_peer(text, public_key):
    kept = [
        b
        for b in conf_blocks(text)
        if not (block_section(b) == "[Peer]" and block_values(b).get("publickey") == public_key)
    ]
    return "".join("".join(b) for b in kept).rstrip("\n") + "\n"


def interface_private_key(text):
    for block in conf_blocks(text):
        if block_section(block) == "[Interface]":
            return block_values(block).get("privatekey")
    return None


_public_keys = {}


def public_key(tool, private):
    """The public half of a private key, by the interface's own tool; remembered by digest."""
    if not private or not KEY.fullmatch(private):
        raise PanelError(500, "Неверный ключ в профиле")
    digest = hashlib.sha256(private.encode()).hexdigest()
    cached = _public_keys.get(digest)
    if cached is None:
        cached = run([tool, "pubkey"], tool + " pubkey", stdin=private + "\n").stdout.strip()
        if not KEY.fullmatch(cached):
            raise PanelError(502, "Команда на сервере не выполнена: " + tool + " pubkey")
        _public_keys[digest] = cached
    return cached


def live_peers(tool, interface):
    """Peers of a running interface (public key -> handshake and transfer), None when it is down
    or its tools are not installed."""
    try:
        done = run([tool, "show", interface, "dump"], f"{tool} show", check=False, timeout=15)
    except PanelError:
        return None
    if done.returncode != 0:
        return None
    peers = {}
    # The first line describes the interface itself (with its private key) and is skipped.
    for line in done.stdout.splitlines()[1:]:
        fields = line.split("\t")
        if len(fields) < 8:
            continue
        try:
            handshake, rx, tx = int(fields[4]), int(fields[5]), int(fields[6])
        except ValueError:
            continue
        peers[fields[0]] = {"handshake": handshake or None, "rx": rx, "tx": tx}
    return peers


def set_live_peer(tool, interface, argv, stdin=None):
    """Changes a peer of the running interface; an interface that is down has nothing to change
    (it reads its file when it comes up)."""
    done = run([tool, "set", interface, "peer"] + argv, f"{tool} set", stdin=stdin, check=False)
    if done.returncode != 0 and live_peers(tool, interface) is not None:
        log(f"{tool} set: exit status {done.returncode}")
        raise PanelError(502, f"Команда на сервере не выполнена: {tool} set")


def remove_live_peer(tool, interface, key):
    # Removing a peer that the interface does not have is not an error for wg/awg.
    set_live_peer(tool, interface, [key, "remove"])


def add_live_peer(tool, interface, key, peer):
    """Adds a peer as its configuration block describes it."""
    argv = [key, "allowed-ips", peer["allowedips"]]
    secret = None
    if peer.get("presharedkey"):
        argv += ["preshared-key", "/dev/stdin"]
        secret = peer["presharedkey"] + "\n"
    if (peer.get("persistentkeepalive") or "").isdigit():
        argv += ["persistent-keepalive", peer["persistentkeepalive"]]
    set_live_peer(tool, interface, argv, stdin=secret)


# ---------------------------------------------------------------------------------------------
# Profiles


def read_profile(path):
    raw = read_bytes(path, PROFILE_LIMIT + 1)
    if raw is None:
        raise PanelError(404, "Профиль устройства не найден на сервере")
    try:
        text = raw.decode("utf-8").removeprefix("\ufeff")
    except UnicodeDecodeError:
        text = ""
    if len(raw) > PROFILE_LIMIT or "[Interface]" not in text or "PrivateKey" not in text:
        raise PanelError(502, "Профиль устройства на сервере повреждён")
    return text


def profile_values(text):
    blocks = conf_blocks(text)
    interface = next((block_values(b) for b in blocks if block_section(b) == "[Interface]"), {})
    return interface


def first_address(value):
    item = (value or "").split(",")[0].strip()
    try:
        return str(ipaddress.ip_interface(item).ip)
    except ValueError:
        return None


def awg_profile_path(name):
    return at(f"{AWG_DIR}/{name}.conf")


def wg_profile_path(name):
    return at(f"{WG_CLIENTS}/{name}.conf")


# ---------------------------------------------------------------------------------------------
# Devices


def discovered_awg():
    """Client profiles that the setup engine made with the manager before the panel knew them."""
    found = {}
    try:
        entries = os.scandir(at(AWG_DIR))
    except FileNotFoundError:
        return found
    with entries:
        for entry in entries:
            name = entry.name[:-5] if entry.name.endswith(".conf") else ""
            if NAME.fullmatch(name) and entry.is_file(follow_symlinks=False):
                if entry.stat().st_size > 0:
                    found[name] = {
                        "name": name,
                        "kind": "awg",
                        "created": int(entry.stat().st_mtime),
                        "enabled": True,
                    }
    return found


def all_devices(store):
    devices = list(store)
    known = {d["name"] for d in store}
    devices += [d for n, d in discovered_awg().items() if n not in known]
    return sorted(devices, key=lambda d: (d["created"], d["name"]))


def find(devices, name):
    return next((d for d in devices if d["name"] == name), None)


def awg_key(name):
    return public_key("awg", profile_values(read_profile(awg_profile_path(name))).get("privatekey"))


def wg_ingress():
    """(network, port) of the WireGuard ingress, or None when it is not installed."""
    path = at(WG_RECORD)
    if not nonempty(path):
        return None
    data = read_json(path)
    try:
        network = ipaddress.IPv4Network(data["subnet"], strict=True)
        port = data["port"]
        if type(port) is not int or not 1 <= port <= 65535 or network.num_addresses < 4:
            raise ValueError
    except (TypeError, KeyError, ValueError):
        raise PanelError(500, "Файл на сервере повреждён: /" + WG_RECORD) from None
    return network, port


def happ_settings():
    try:
        return happ.load_settings(at(happ.SETTINGS))
    except happ.SettingsError as e:
        log(f"happ settings: {e}")
        raise PanelError(500, "Файл на сервере повреждён: /" + happ.SETTINGS) from None


def free_wg_address(network, conf_text, store):
    taken = [ipaddress.IPv4Network(d["address"] + "/32") for d in store if d["kind"] == "wg"]
    for block in conf_blocks(conf_text):
        if block_section(block) == "[Peer]":
            for item in block_values(block).get("allowedips", "").split(","):
                try:
                    taken.append(ipaddress.ip_network(item.strip(), strict=False))
                except ValueError:
                    pass
    hosts = network.hosts()
    next(hosts)  # the server's own address
    for host in hosts:
        if not any(host in net for net in taken):
            return host
    raise PanelError(409, "В сети WireGuard не осталось свободных адресов")


def create_awg(name, store, changes):
    path = awg_profile_path(name)
    if not nonempty(path):
        manager = at(f"{AWG_DIR}/manage_amneziawg.sh")
        if not os.path.isfile(manager):
            raise PanelError(409, "Панели недоступен менеджер AmneziaWG /" + AWG_DIR + "/manage_amneziawg.sh")
        run(["bash", manager, "add", name], "manage_amneziawg.sh add", timeout=180)
        changes.undo(lambda: manager_remove(manager, name))
    read_profile(path)
    return {"name": name, "kind": "awg", "created": now(), "enabled": True}


def wg_peer_block(name, key, psk, address):
    return (
        f"\n[Peer]\n# rer-azezodo device {name}\n"
        f"PublicKey = {key}\nPresharedKey = {psk}\nAllowedIPs = {address}/32\n"
    )


def write_wg_conf(text, changes):
    path = at(WG_CONF)
    old = read_bytes(path)
    write_atomic(path, text.encode())
    changes.undo(lambda: write_atomic(path, old))


def wg_conf_text():
    text = read_text(at(WG_CONF))
    if not text:
        raise PanelError(409, "WireGuard не настроен: нет /" + WG_CONF)
    return text


def create_wg(name, store, changes):
    ingress = wg_ingress()
    if ingress is None:
        raise PanelError(409, "WireGuard-вход не установлен")
    network, port = ingress
    endpoint = panel_endpoint()
    conf = wg_conf_text()
    server_key = public_key("wg", interface_private_key(conf))
    address = free_wg_address(network, conf, store)
    private = run(["wg", "genkey"], "wg genkey").stdout.strip()
    psk = run(["wg", "genpsk"], "wg genpsk").stdout.strip()
    if not KEY.fullmatch(psk):
        raise PanelError(502, "Команда на сервере не выполнена: wg genpsk")
    key = public_key("wg", private)
    profile = (
        "[Interface]\n"
        f"PrivateKey = {private}\n"
        f"Address = {address}/32\n"
        f"DNS = {WG_DNS}\n"
        f"MTU = {WG_MTU}\n"
        "\n[Peer]\n"
        f"PublicKey = {server_key}\n"
        f"PresharedKey = {psk}\n"
        f"Endpoint = {endpoint}:{port}\n"
        "AllowedIPs = 0.0.0.0/0\n"
        f"PersistentKeepalive = {WG_KEEPALIVE}\n"
    )
    folder = at(WG_CLIENTS)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(folder, 0o700)
    write_atomic(wg_profile_path(name), profile.encode())
    changes.undo(lambda: remove_file(wg_profile_path(name)))
    write_wg_conf(conf.rstrip("\n") + "\n" + wg_peer_block(name, key, psk, address), changes)
    peer = {"allowedips": f"{address}/32", "presharedkey": psk}
    add_live_peer("wg", "wg0", key, peer)
    changes.undo(lambda: remove_live_peer("wg", "wg0", key))
    return {
        "name": name,
        "kind": "wg",
        "created": now(),
        "enabled": True,
        "public_key": key,
        "address": str(address),
    }


def create_happ(name, store, changes):
    if happ_settings() is None:
        raise PanelError(409, "Happ-вход не установлен")
    return {
        "name": name,
        "kind": "happ",
        "created": now(),
        "enabled": True,
        "uuid": happ.new_client_id(),
    }


CREATE = {"awg": create_awg, "wg": create_wg, "happ": create_happ}


def set_enabled(device, enabled, changes):
    """Switches a device off without revoking it (its profile stays valid), or back on."""
    name, kind = device["name"], device["kind"]
    if kind == "awg":
        key = awg_key(name)
        if enabled:
            peer = find_peer(read_text(at(AWG_CONF)) or "", key)
            if peer is None or not peer.get("allowedips"):
                raise PanelError(409, "Устройства нет в конфигурации AmneziaWG")
            add_live_peer("awg", "awg0", key, peer)
            changes.undo(lambda: remove_live_peer("awg", "awg0", key))
        else:
            remove_live_peer("awg", "awg0", key)
            peer = find_peer(read_text(at(AWG_CONF)) or "", key)
            if peer is not None and peer.get("allowedips"):
                changes.undo(lambda: add_live_peer("awg", "awg0", key, peer))
    elif kind == "wg":
        key = device["public_key"]
        conf = wg_conf_text()
        if enabled:
            psk = profile_peer_psk(read_profile(wg_profile_path(name)))
            if find_peer(conf, key) is None:
                write_wg_conf(
                    conf.rstrip("\n") + "\n" + wg_peer_block(name, key, psk, device["address"]),
                    changes,
                )
            peer = {"allowedips": device["address"] + "/32", "presharedkey": psk}
            add_live_peer("wg", "wg0", key, peer)
            changes.undo(lambda: remove_live_peer("wg", "wg0", key))
        else:
            peer = find_peer(conf, key)
            write_wg_conf(without_peer(conf, key), changes)
            remove_live_peer("wg", "wg0", key)
            if peer is not None:
                changes.undo(lambda: add_live_peer("wg", "wg0", key, peer))
    device["enabled"] = enabled


def profile_peer_psk(text):
    for block in conf_blocks(text):
        if block_section(block) == "[Peer]":
            psk = block_values(block).get("presharedkey")
            if psk and KEY.fullmatch(psk):
                return psk
    raise PanelError(502, "Профиль устройства на сервере повреждён")


def manager_remove(manager, name):
    # Without --yes the manager asks for a confirmation, which no one here can give.
    run(["bash", manager, "remove", name, "--yes"], "manage_amneziawg.sh remove", timeout=180)


def revoke_device(device, changes):
    name, kind = device["name"], device["kind"]
    if kind == "awg":
        manager = at(f"{AWG_DIR}/manage_amneziawg.sh")
        key = None
        try:
            key = awg_key(name)
        except PanelError:
            pass  # a broken profile is still removed by the manager
        # The manager refuses a name it does not have; one removed by hand is simply gone.
        if os.path.isfile(manager) and names_peer(read_text(at(AWG_CONF)) or "", name):
            manager_remove(manager, name)
        # The manager may leave the profile behind; a revoked profile must not reappear.
        remove_file(awg_profile_path(name))
        if key:
            remove_live_peer("awg", "awg0", key)
    elif kind == "wg":
        key = device["public_key"]
        conf = read_text(at(WG_CONF))
        if conf and find_peer(conf, key) is not None:
            write_wg_conf(without_peer(conf, key), changes)
        remove_live_peer("wg", "wg0", key)
        remove_file(wg_profile_path(name))


def refresh_happ():
    happ.refresh(at(happ.INSTALLER), lambda argv, label: run(argv, label, timeout=120))


def save_and_refresh(store, happ_changed, changes):
    """Writes the store; Happ changes take effect only once the installer rebuilt Xray's config."""
    if happ_changed:
        # Registered first, so that on failure it runs after the old store is back.
        changes.undo(refresh_happ)
    save_store(store, changes)
    if happ_changed:
        refresh_happ()


# ---------------------------------------------------------------------------------------------
# API operations


def device_name(body):
    name = body.get("name")
    if not isinstance(name, str) or not NAME.fullmatch(name):
        raise PanelError(400, "Неверное имя устройства: латинская буква, затем до 31 латинской "
                              "буквы, цифры, _ или -")
    return name


def api_update(body):
    name = device_name(body)
    kind, enabled = body.get("kind"), body.get("enabled")
    if kind is not None and kind not in KINDS:
        raise PanelError(400, "Неизвестный тип устройства")
    if enabled is not None and type(enabled) is not bool:
        raise PanelError(400, "Поле enabled должно быть true или false")
    with LOCK, Changes() as changes:
        store = load_store()
        device = find(all_devices(store), name)
        created = device is None
        if created:
            if kind is None:
                raise PanelError(404, "Устройство не найдено")
            if len(store) >= MAX_DEVICES:
                raise PanelError(409, "Слишком много устройств")
            device = CREATE[kind](name, store, changes)
        elif kind is not None and kind != device["kind"]:
            raise PanelError(409, "Устройство с таким именем уже есть, другого типа")
        changed = created
        if enabled is not None and enabled != device["enabled"]:
            set_enabled(device, enabled, changes)
            changed = True
        if changed:
            if find(store, name) is None:
                store.append(device)
            save_and_refresh(store, device["kind"] == "happ", changes)
        view = device_view(device, {})
        view["new"] = created
        return view


def api_revoke(body):
    name = device_name(body)
    with LOCK, Changes() as changes:
        store = load_store()
        device = find(all_devices(store), name)
        if device is None:
            raise PanelError(404, "Устройство не найдено")
        kept = [d for d in store if d["name"] != name]
        if device["kind"] == "happ":
            save_and_refresh(kept, True, changes)
        else:
            revoke_device(device, changes)
            if len(kept) != len(store):
                save_store(kept, changes)
        return {"ok": True, "name": name}


def device_view(device, live):
    view = {
        "name": device["name"],
        "kind": device["kind"],
        "created": device["created"],
        "enabled": device["enabled"],
        "address": None,
        "handshake": None,
        "rx": None,
        "tx": None,
    }
    key = None
    try:
        if device["kind"] == "awg":
            text = read_profile(awg_profile_path(device["name"]))
            view["address"] = first_address(profile_values(text).get("address"))
            if live.get("awg"):
                key = awg_key(device["name"])
        elif device["kind"] == "wg":
            view["address"] = device["address"]
            key = device["public_key"]
    except PanelError:
        view["broken"] = True
    stats = (live.get(device["kind"]) or {}).get(key)
    if stats:
        view.update(stats)
    return view


def api_devices():
    devices = all_devices(load_store())
    live = {"awg": live_peers("awg", "awg0"), "wg": live_peers("wg", "wg0")}
    return {"now": now(), "devices": [device_view(d, live) for d in devices]}


def unit_states(*units):
    """ActiveState and Result of each unit, asked of systemd in one call."""
    done = run(["systemctl", "show", "--property=ActiveState", "--property=Result", "--", *units],
               "systemctl show", check=False, timeout=15)
    # One block of properties per unit, in the order asked, separated by empty lines.
    blocks = done.stdout.split("\n\n")
    states = {}
    for unit, block in zip(units, blocks):
        props = dict(line.split("=", 1) for line in block.splitlines() if "=" in line)
        states[unit] = (props.get("ActiveState", "unknown"), props.get("Result", ""))
    for unit in units:
        states.setdefault(unit, ("unknown", ""))
    return states


UNITS = ("awg-quick@awg0.service", "wg-quick@wg0.service", happ.SERVICE, "awg-quick@awg1.service",
         "rer-azezodo-ssh.service", "rer-azezodo-routing.service", "rer-azezodo-routing.timer",
         "rer-azezodo-update.timer")


_list_cache = {}


def ip_list_status():
    path = at(IP_LIST)
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    stamp = (st.st_mtime_ns, st.st_size)
    if _list_cache.get("stamp") != stamp:
        data = read_json(path)
        networks = None
        if isinstance(data, list):
            networks = len(
                {e["hostname"].strip() for e in data if isinstance(e, dict) and isinstance(e.get("hostname"), str)}
            )
        _list_cache.update(stamp=stamp, networks=networks)
    return {
        "networks": _list_cache["networks"],
        "bytes": st.st_size,
        "updated": int(st.st_mtime),
        "age": max(0, now() - int(st.st_mtime)),
    }


def link_status(units):
    state = read_json(at(STATE))
    link = state.get("link") if isinstance(state, dict) else None
    if link == "awg":
        try:
            done = run(["awg", "show", "awg1", "latest-handshakes"], "awg show", check=False, timeout=15)
        except PanelError:
            done = None
        stamps = []
        if done is not None and done.returncode == 0:
            for line in done.stdout.splitlines():
                parts = line.split()
                if len(parts) == 2 and parts[1].isdigit():
                    stamps.append(int(parts[1]))
        latest = max(stamps, default=0)
        age = max(0, now() - latest) if latest else None
        return {
            "kind": "awg",
            "interface": "awg1",
            "service": units["awg-quick@awg1.service"][0],
            "handshake_age": age,
            "up": age is not None and age <= LINK_FRESH_SECONDS,
        }
    if link == "ssh":
        service = units["rer-azezodo-ssh.service"][0]
        return {"kind": "ssh", "interface": "tun31", "service": service, "handshake_age": None,
                "up": service == "active"}
    return {"kind": None, "interface": None, "service": None, "handshake_age": None, "up": False}


def api_status():
    wg = None
    try:
        wg = wg_ingress()
    except PanelError:
        pass
    try:
        happ_conf = happ_settings()
    except PanelError:
        happ_conf = None
    units = unit_states(*UNITS)

    def running(unit):
        return units[unit][0] == "active"

    routing_state, routing_result = units["rer-azezodo-routing.service"]
    uptime = None
    try:
        uptime = int(float((read_text(at(UPTIME), 256) or "").split()[0]))
    except (IndexError, ValueError):
        pass
    store = []
    try:
        store = all_devices(load_store())
    except PanelError:
        pass
    return {
        "now": now(),
        "uptime": uptime,
        "ingresses": {
            "awg": {
                "present": nonempty(at(AWG_CONF)),
                "running": running("awg-quick@awg0.service"),
                "can_create": os.path.isfile(at(f"{AWG_DIR}/manage_amneziawg.sh")),
            },
            "wg": {
                "present": wg is not None,
                "running": wg is not None and running("wg-quick@wg0.service"),
                "can_create": wg is not None,
                "subnet": str(wg[0]) if wg else None,
                "port": wg[1] if wg else None,
            },
            "happ": {
                "present": happ_conf is not None,
                "running": happ_conf is not None and running(happ.SERVICE),
                "can_create": happ_conf is not None,
                "port": happ_conf["port"] if happ_conf else None,
                "sni": happ_conf["sni"] if happ_conf else None,
            },
        },
        "link": link_status(units),
        "routing": {
            "service": routing_state,
            "result": routing_result,
            "ok": routing_result == "success" and routing_state != "failed",
            "timer": units["rer-azezodo-routing.timer"][0],
            "updater": units["rer-azezodo-update.timer"][0],
        },
        "ip_list": ip_list_status(),
        "devices": {
            "total": len(store),
            "enabled": sum(1 for d in store if d["enabled"]),
        },
    }


def profile_text(name):
    device = find(all_devices(load_store()), name)
    if device is None:
        raise PanelError(404, "Устройство не найдено")
    if device["kind"] == "awg":
        return read_profile(awg_profile_path(name))
    if device["kind"] == "wg":
        return read_profile(wg_profile_path(name))
    settings = happ_settings()
    if settings is None:
        raise PanelError(409, "Happ-вход не установлен")
    return happ.share_uri(settings, device["uuid"], name)


def qr_png(text):
    try:
        import qrcode
        from qrcode.exceptions import DataOverflowError
    except ImportError:
        raise PanelError(500, "На сервере нет python3-qrcode") from None
    # M survives a scuffed screen; long AmneziaWG profiles only fit with L.
    for level in (qrcode.constants.ERROR_CORRECT_M, qrcode.constants.ERROR_CORRECT_L):
        code = qrcode.QRCode(error_correction=level, box_size=6, border=4)
        code.add_data(text.encode("utf-8"))
        try:
            code.make(fit=True)
        except (DataOverflowError, ValueError):  # the library reports "version 41" as ValueError
            continue
        out = io.BytesIO()
        code.make_image().save(out)
        return out.getvalue()
    raise PanelError(422, "Профиль не помещается в QR-код")


def reconcile():
    """Takes switched-off devices off the live interfaces again, e.g. after awg0 was restarted."""
    with LOCK:
        store = load_store()
        for kind, interface in (("awg", "awg0"), ("wg", "wg0")):
            off = [d for d in store if d["kind"] == kind and not d["enabled"]]
            if not off:
                continue
            peers = live_peers(kind, interface)
            for device in off if peers else ():
                try:
                    key = awg_key(device["name"]) if kind == "awg" else device["public_key"]
                    if key in peers:
                        run([kind, "set", interface, "peer", key, "remove"], f"{kind} set")
                except PanelError:
                    pass


def reconcile_loop(stop):
    while True:
        try:
            reconcile()
        except Exception as e:
            log(f"reconcile: {type(e).__name__}")
        if stop.wait(RECONCILE_SECONDS):
            return


# ---------------------------------------------------------------------------------------------
# HTTP


class Handler(BaseHTTPRequestHandler):
    server_version = "QuoltVPN-panel"
    sys_version = ""
    timeout = 30  # a silent client cannot hold a request thread forever

    def log_message(self, format, *args):
        pass  # no access log: paths carry device names, headers carry the token

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_HEAD(self):
        self.reply_json(405, {"error": "Метод не поддерживается"})

    do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD

    def send_error(self, code, message=None, explain=None):
        # Malformed requests and unknown methods get the same JSON form as everything else.
        self.close_connection = True
        try:
            self.reply_json(code, {"error": "Неверный HTTP-запрос"})
        except OSError:
            pass

    def reply(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Content-Security-Policy", CSP)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def reply_json(self, status, data):
        body = json.dumps(data, ensure_ascii=False).encode()
        self.reply(status, body, "application/json; charset=utf-8")

    def authorized(self):
        header = self.headers.get("Authorization", "")
        if not header.startswith("Bearer "):
            return False
        given = hashlib.sha256(header[7:].encode("utf-8", "surrogateescape")).digest()
        return hmac.compare_digest(given, self.server.token_digest)

    def read_body(self):
        if self.headers.get("Transfer-Encoding"):
            raise PanelError(411, "Нужен Content-Length")
        media = self.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if media != "application/json":
            raise PanelError(415, "Ожидается Content-Type: application/json")
        length = self.headers.get("Content-Length", "")
        if not length.isdigit() or not length.isascii():
            raise PanelError(411, "Нужен Content-Length")
        length = int(length)
        if length > MAX_BODY:
            raise PanelError(413, "Слишком большой запрос")
        self.body_read = True
        data = self.rfile.read(length)
        if len(data) != length:
            raise PanelError(400, "Запрос оборван")
        try:
            body = json.loads(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError, RecursionError):
            raise PanelError(400, "Неверный JSON") from None
        if not isinstance(body, dict):
            raise PanelError(400, "Ожидается JSON-объект")
        return body

    def discard_body(self):
        # An unread request body makes the kernel reset the connection on close, which can swallow
        # the error reply; a small one is read and dropped first.
        length = self.headers.get("Content-Length", "")
        if not getattr(self, "body_read", False) and length.isdigit() and int(length) <= MAX_BODY:
            try:
                self.rfile.read(int(length))
            except OSError:
                pass

    def dispatch(self, method):
        try:
            self.route(method, urlsplit(self.path).path)
        except PanelError as e:
            self.close_connection = True
            self.discard_body()
            self.reply_json(e.status, {"error": e.message})
        except OSError as e:
            if isinstance(e, (ConnectionError, socket.timeout)):
                self.close_connection = True
                return
            log(f"{method} failed: {type(e).__name__}")
            self.reply_json(500, {"error": "Ошибка ввода-вывода на сервере"})
        except Exception as e:
            log(f"{method} failed: {type(e).__name__}")
            self.reply_json(500, {"error": "Внутренняя ошибка панели"})

    def route(self, method, path):
        if path in STATIC and method == "GET":
            name, content_type = STATIC[path]
            body = read_bytes(os.path.join(WEB_DIR, name))
            if body is None:
                raise PanelError(404, "Не найдено")
            return self.reply(200, body, content_type)
        if path == "/favicon.ico" and method == "GET":
            return self.reply(204, b"", "image/x-icon")  # browsers ask for it; the page has none
        if not path.startswith("/api/"):
            raise PanelError(404, "Не найдено")
        if not self.authorized():
            raise PanelError(401, "Нужен токен панели")
        routes = {
            "/api/status": ("GET", api_status),
            "/api/devices": ("GET", api_devices),
            "/api/update": ("POST", api_update),
            "/api/revoke": ("POST", api_revoke),
        }
        if path in routes:
            wanted, operation = routes[path]
            if method != wanted:
                raise PanelError(405, "Метод не поддерживается")
            result = operation(self.read_body()) if method == "POST" else operation()
            return self.reply_json(200, result)
        match = re.fullmatch(r"/api/profile/([^/]*)/(conf|qr)", path)
        if not match:
            raise PanelError(404, "Не найдено")
        if method != "GET":
            raise PanelError(405, "Метод не поддерживается")
        name, form = match.groups()
        if not NAME.fullmatch(name):
            raise PanelError(400, "Неверное имя устройства")
        text = profile_text(name)
        if form == "conf":
            return self.reply(200, text.encode("utf-8"), "text/plain; charset=utf-8")
        return self.reply(200, qr_png(text), "image/png")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, address, token):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.token_digest = hashlib.sha256(token.encode("utf-8", "surrogateescape")).digest()
        self.slots = threading.BoundedSemaphore(MAX_CLIENTS)
        super().__init__(address, Handler)

    def process_request(self, request, client_address):
        # A flood of connections is turned away instead of growing threads without bound.
        if not self.slots.acquire(blocking=False):
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.slots.release()
            raise

    def handle_error(self, request, client_address):
        # One line instead of a traceback: nothing of the request reaches the journal.
        log(f"connection failed: {sys.exc_info()[0].__name__}")

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.slots.release()


def main(argv=None):
    parser = argparse.ArgumentParser(description="QuoltVPN device panel")
    parser.add_argument("--bind", required=True, help="address to listen on (port %d)" % PORT)
    args = parser.parse_args(argv)
    try:
        bind = str(ipaddress.ip_address(args.bind))
    except ValueError:
        parser.error("--bind needs an IP address")
    token = load_token()
    if token is None:
        log("no usable token in /" + TOKEN)
        return 1
    try:
        server = Server((bind, PORT), token)
    except OSError as e:
        log(f"cannot listen on {bind}:{PORT}: {e.strerror}")
        return 1
    host, port = server.server_address[:2]
    log(f"listening on {host} port {port}")
    stop = threading.Event()
    threading.Thread(target=reconcile_loop, args=(stop,), daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        stop.set()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
