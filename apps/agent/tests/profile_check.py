"""Checks a tunnel profile with our profile validator: the C++ one through the small
`agent_profile_check` program when the build provides it (QUOLT_PROFILE_CHECK), otherwise an
equally strict check written here. Returns (protocol, profile id) or raises ValueError."""

import base64
import binascii
import hashlib
import ipaddress
import os
import re
import subprocess
import unicodedata

_SEPARATORS = re.compile("\r\n|[\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029]")
_WHITE = "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005" \
         "\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"
_AWG = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2", "h3", "h4", "i1", "i2", "i3", "i4",
        "i5", "rekeytimeout", "disablecookies", "randomtrailers", "rekeyaftertime",
        "rejectaftertime", "keepalivetimeout", "headerprotectionkey", "maxhandshakeattempts",
        "contentpaddingaddition"}
_KEYS = {"Interface": {"privatekey", "address", "dns", "mtu", "listenport"} | _AWG,
         "Peer": {"publickey", "presharedkey", "endpoint", "allowedips", "persistentkeepalive"}}
_ENDPOINT = re.compile(r"(?:[a-zA-Z0-9.-]+|\[[a-fA-F0-9:]+\]):[0-9]{1,5}")


def _items(value):
    return [item.strip(_WHITE) for item in value.split(",")]


def _python_check(text):
    if len(text.encode("utf-8")) > 32768:
        raise ValueError("Слишком большой профиль")
    sections, values, lines, current = [], {}, [], None
    for line in _SEPARATORS.split(text.lstrip("\ufeff")):
        line = line.split("#", 1)[0].strip(_WHITE)
        if not line:
            continue
        if line.startswith("["):
            if line not in ("[Interface]", "[Peer]"):
                raise ValueError("Неизвестная секция")
            current = line[1:-1]
            sections.append(current)
            lines.append(line)
            continue
        if current is None or "=" not in line:
            raise ValueError("Неверный формат профиля")
        key, value = (part.strip(_WHITE) for part in line.split("=", 1))
        if key.lower() not in _KEYS[current]:
            raise ValueError("Недопустимая директива: " + key)
        if (current, key.lower()) in values or not value:
            raise ValueError("Пустое или повторное поле")
        if any(ord(c) < 0x20 for c in value):
            raise ValueError("Управляющий символ в профиле")
        values[(current, key.lower())] = value
        lines.append(f"{key} = {value}")
    if sections != ["Interface", "Peer"]:
        raise ValueError("Нужен один Interface и один Peer")
    required = [("Interface", "privatekey"), ("Interface", "address"), ("Peer", "publickey"),
                ("Peer", "endpoint"), ("Peer", "allowedips")]
    if any(r not in values for r in required):
        raise ValueError("В профиле отсутствуют обязательные поля")
    for field in [("Interface", "privatekey"), ("Peer", "publickey"), ("Peer", "presharedkey")]:
        if field in values:
            try:
                raw = base64.b64decode(values[field].encode("ascii"), validate=True)
            except (binascii.Error, UnicodeEncodeError):
                raise ValueError("bad Base64") from None
            if len(raw) != 32:
                raise ValueError("Неверный ключ")
    for item in _items(values[("Interface", "address")]):
        ipaddress.ip_interface(item)
    for item in _items(values[("Peer", "allowedips")]):
        ipaddress.ip_network(item, strict=True)
    endpoint = values[("Peer", "endpoint")]
    if not _ENDPOINT.fullmatch(endpoint):
        raise ValueError("Неверный Endpoint")
    if not 1 <= int(endpoint.rsplit(":", 1)[1]) <= 65535:
        raise ValueError("Неверный порт")
    for field in [("Interface", "mtu"), ("Interface", "listenport"), ("Peer", "persistentkeepalive")]:
        if field in values and not all(
                unicodedata.decimal(c, None) is not None or unicodedata.digit(c, None) is not None
                for c in values[field]):
            raise ValueError("Неверное числовое поле")
    if ("Interface", "dns") in values:
        for item in _items(values[("Interface", "dns")]):
            ipaddress.ip_address(item)
    protocol = "awg" if any(s == "Interface" and k in _AWG for s, k in values) else "wg"
    canonical = "\n".join(lines) + "\n"
    return protocol, "quolt" + hashlib.sha256(canonical.encode()).hexdigest()[:8]


def check(text):
    program = os.environ.get("QUOLT_PROFILE_CHECK")
    if not program:
        return _python_check(text)
    done = subprocess.run([program], input=text.encode(), capture_output=True, timeout=30)
    verdict = done.stdout.decode().strip()
    if done.returncode != 0:
        raise ValueError(verdict)
    _, protocol, profile_id = verdict.split()
    return protocol, profile_id
