"""Happ devices of the device panel: the ingress settings, client ids and share links.

The Xray configuration itself is generated only by the Happ installer, which reads the panel's
device store; after a change to the store the panel asks the installer to regenerate the
configuration and restarts the ingress.
"""

import ipaddress
import json
import re
import sys
import uuid

# Locations relative to the server's root folder.
SETTINGS = "etc/rer-azezodo/happ/settings.json"
INSTALLER = "usr/local/sbin/quolt-install-happ"
SERVICE = "quolt-happ.service"

# The installer's switch that rewrites only the Xray configuration from the device store.
CONFIG_ONLY = "--config-only"

_HOST = re.compile(r"[A-Za-z0-9.-]+\.[A-Za-z]{2,}")
_KEY = re.compile(r"[A-Za-z0-9_-]{43}")
_SHORT_ID = re.compile(r"[0-9a-f]{16}")
_UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


class SettingsError(ValueError):
    """The settings file exists but does not hold what the setup engine writes."""


def load_settings(path):
    """Returns the checked ingress settings, or None when the ingress is not installed.

    Every member ends up inside a share link, so each is checked against its exact form rather
    than trusted: a damaged file must not produce links that point somewhere else.
    """
    try:
        with open(path, "rb") as f:
            raw = f.read(65536)
    except FileNotFoundError:
        return None
    if not raw.strip():
        return None
    try:
        data = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise SettingsError("settings are not JSON") from None
    if not isinstance(data, dict):
        raise SettingsError("settings are not an object")
    endpoint, port, sni = data.get("endpoint"), data.get("port"), data.get("sni")
    public, short_id = data.get("public"), data.get("short_id")
    try:
        endpoint = str(ipaddress.IPv4Address(endpoint if isinstance(endpoint, str) else ""))
    except ValueError:
        raise SettingsError("endpoint is not an IPv4 address") from None
    if type(port) is not int or not 1 <= port <= 65535:
        raise SettingsError("port out of range")
    if not isinstance(sni, str) or not _HOST.fullmatch(sni):
        raise SettingsError("bad camouflage host name")
    if not isinstance(public, str) or not _KEY.fullmatch(public):
        raise SettingsError("bad public key")
    if not isinstance(short_id, str) or not _SHORT_ID.fullmatch(short_id):
        raise SettingsError("bad short id")
    return {"endpoint": endpoint, "port": port, "sni": sni, "public": public, "short_id": short_id}


def new_client_id():
    return str(uuid.uuid4())


def valid_client_id(value):
    return isinstance(value, str) and _UUID.fullmatch(value) is not None


def share_uri(settings, client_id, name):
    """The VLESS-REALITY link that the Happ client imports; the name labels it in the app."""
    return (
        f"vless://{client_id}@{settings['endpoint']}:{settings['port']}"
        f"?encryption=none&flow=xtls-rprx-vision&security=reality&sni={settings['sni']}"
        f"&fp=chrome&pbk={settings['public']}&sid={settings['short_id']}&type=tcp#{name}"
    )


def refresh(installer, run):
    """Regenerates the Xray configuration from the device store and restarts the ingress.

    `run(argv, label)` runs one command and raises when it fails.
    """
    run([sys.executable, installer, CONFIG_ONLY], "quolt-install-happ " + CONFIG_ONLY)
    run(["systemctl", "restart", SERVICE], "systemctl restart " + SERVICE)
