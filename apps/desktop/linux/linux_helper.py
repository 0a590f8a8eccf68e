#!/usr/bin/python3
"""QuoltVPN system helper: brings the tunnel of one stored profile up or down.

pkexec runs it as root:  /usr/bin/python3 /usr/local/lib/quoltvpn/linux_helper.py up|down <file>

The path comes from an ordinary user, so nothing about it is trusted: the file must be a regular
file (no link) that belongs to the user who called pkexec, it is read up to 32768 bytes and checked
against the same closed set of directives and value rules as the desktop's own validator (no
directive that runs commands can reach the engine), and only its canonical text, copied into a
folder that only root can read, is handed to awg-quick or wg-quick. A failure's reason goes to
standard error, and the exit status is not zero.
"""

import base64
import binascii
import hashlib
import ipaddress
import os
import re
import stat
import subprocess
import sys
import tempfile

MAX_PROFILE_BYTES = 32768
BYTE_ORDER_MARK = b"\xef\xbb\xbf"
# Root-only copies of the profiles that the engines were handed, one file per profile id.
STATE_FOLDER = "/var/lib/quoltvpn/tunnels"
# The engines are looked up here and run with this search path, never with the caller's.
SEARCH_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
NET_FOLDER = "/sys/class/net"
ENGINE_TIME_LIMIT = 170  # seconds; the desktop gives up after 180
ENGINES = {"awg": "awg-quick", "wg": "wg-quick"}


class Refused(Exception):
    """A request the helper will not carry out; the message is shown to the user."""


# ---------------------------------------------------------------------------------------------
# The profile validator: the same rules as the desktop's, so that both derive the same canonical
# text and profile id from the same file.

INTERFACE_KEYS = ("privatekey", "address", "dns", "mtu", "listenport")
AMNEZIA_KEYS = (
    "jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2", "h3", "h4",
    "i1", "i2", "i3", "i4", "i5", "rekeytimeout", "disablecookies", "randomtrailers",
    "rekeyaftertime", "rejectaftertime", "keepalivetimeout", "headerprotectionkey",
    "maxhandshakeattempts", "contentpaddingaddition",
)
PEER_KEYS = ("publickey", "presharedkey", "endpoint", "allowedips", "persistentkeepalive")
SECTION_KEYS = {
    "Interface": frozenset(INTERFACE_KEYS + AMNEZIA_KEYS),
    "Peer": frozenset(PEER_KEYS),
}
# How the engines' own files spell each key: a key written with characters that only fold to these
# (a KELVIN SIGN for K) is refused by the engines, so the canonical text uses this spelling.
SPELLINGS = {name.lower(): name for name in (
    "PrivateKey", "Address", "DNS", "MTU", "ListenPort", "Jc", "Jmin", "Jmax", "S1", "S2", "S3",
    "S4", "H1", "H2", "H3", "H4", "I1", "I2", "I3", "I4", "I5", "RekeyTimeout", "DisableCookies",
    "RandomTrailers", "RekeyAfterTime", "RejectAfterTime", "KeepaliveTimeout",
    "HeaderProtectionKey", "MaxHandshakeAttempts", "ContentPaddingAddition", "PublicKey",
    "PresharedKey", "Endpoint", "AllowedIPs", "PersistentKeepalive",
)}
REQUIRED = (
    ("Interface", "privatekey"), ("Interface", "address"),
    ("Peer", "publickey"), ("Peer", "endpoint"), ("Peer", "allowedips"),
)
ENDPOINT = re.compile(r"(?:[a-zA-Z0-9.-]+|\[[a-fA-F0-9:]+\]):[0-9]{1,5}")
BASE64 = re.compile(r"[A-Za-z0-9+/]*={0,2}")
# Zone names are interface names; anything wider splits into two words further down.
ZONE = re.compile(r"[A-Za-z0-9_.-]{1,15}")
SHOWN_KEY_CHARACTERS = 64


def _printable(text, limit):
    """The text as a message may show it: controls, bidirectional controls and line breaks as
    '?', cut after `limit` characters with "..." behind."""
    shown = []
    for count, char in enumerate(text):
        if count == limit:
            shown.append("...")
            break
        code = ord(char)
        hidden = (code < 0x20 or 0x7F <= code < 0xA0 or code in (0x061C, 0x200E, 0x200F)
                  or 0x2028 <= code <= 0x202E or 0x2066 <= code <= 0x2069)
        shown.append("?" if hidden else char)
    return "".join(shown)


def _canonical_key(value):
    """The key in canonical Base64 (unused low bits zero), which is what the engines take."""
    if len(value) % 4 or not BASE64.fullmatch(value):
        raise Refused("Неверный Base64: недопустимый символ, длина или дополнение")
    try:
        raw = base64.b64decode(value, validate=True)
    except binascii.Error as error:
        raise Refused("Неверный Base64: %s" % error) from None
    if len(raw) != 32:
        raise Refused("Неверный ключ")
    return base64.b64encode(raw).decode("ascii")


def _check_zone(text):
    address = text.split("/", 1)[0]
    if "%" in address and not ZONE.fullmatch(address.split("%", 1)[1]):
        raise ValueError("Invalid IPv6 zone in %r" % _printable(text, SHOWN_KEY_CHARACTERS))


def _items(value, parse):
    """Checks every item; returns the list with each prefix written as a mask rewritten as its
    length (the only form the engines and `ip address` take), all else as written."""
    items = []
    for item in value.split(","):
        text = item.strip()
        try:
            _check_zone(text)
            parse(text)
        except ValueError as error:
            raise Refused(str(error)) from None
        slash = text.find("/")
        prefix = text[slash + 1:]
        if slash >= 0 and not (prefix.isascii() and prefix.isdigit()):
            length = ipaddress.ip_interface(text).network.prefixlen
            start = len(item) - len(item.lstrip())
            item = item[:start + slash + 1] + str(length) + item[start + len(text):]
        items.append(item)
    return ",".join(items)


def _network(text):
    # A prefix must be written as digits or, for IPv4, a mask; the library parses both.
    ipaddress.ip_network(text, strict=True)


def validate(text):
    """Returns (canonical text, protocol, profile id) of a valid profile; raises Refused."""
    try:
        size = len(text.encode("utf-8"))
    except UnicodeEncodeError:
        raise Refused("Профиль не является текстом Unicode") from None
    if size > MAX_PROFILE_BYTES:
        raise Refused("Слишком большой профиль")

    sections = []
    values = {}
    canonical = []
    for line in text.lstrip("\ufeff").splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("["):
            if line not in ("[Interface]", "[Peer]"):
                raise Refused("Неизвестная секция")
            sections.append(line[1:-1])
            canonical.append((line, None))
            continue
        if not sections or "=" not in line:
            raise Refused("Неверный формат профиля")
        key, value = (part.strip() for part in line.split("=", 1))
        name = key.lower()
        section = sections[-1]
        if name not in SECTION_KEYS[section]:
            raise Refused("Недопустимая директива: " + _printable(key, SHOWN_KEY_CHARACTERS))
        if (section, name) in values or not value:
            raise Refused("Пустое или повторное поле")
        if any(ord(c) < 0x20 for c in value):
            raise Refused("Управляющий символ в профиле")
        values[(section, name)] = value
        canonical.append((key if key.isascii() else SPELLINGS[name], (section, name)))

    if sections != ["Interface", "Peer"]:
        raise Refused("Нужен один Interface и один Peer")
    if any(field not in values for field in REQUIRED):
        raise Refused("В профиле отсутствуют обязательные поля")

    for field in (("Interface", "privatekey"), ("Peer", "publickey"), ("Peer", "presharedkey")):
        if field in values:
            values[field] = _canonical_key(values[field])
    values[("Interface", "address")] = _items(values[("Interface", "address")],
                                              ipaddress.ip_interface)
    values[("Peer", "allowedips")] = _items(values[("Peer", "allowedips")], _network)
    endpoint = values[("Peer", "endpoint")]
    if not ENDPOINT.fullmatch(endpoint):
        raise Refused("Неверный Endpoint")
    if not 1 <= int(endpoint.rsplit(":", 1)[1]) <= 65535:
        raise Refused("Неверный порт")
    numeric = (("Interface", "mtu"), ("Interface", "listenport"), ("Peer", "persistentkeepalive"))
    for field in numeric:
        if field in values and not all(c.isdigit() for c in values[field]):
            raise Refused("Неверное числовое поле")
    if ("Interface", "dns") in values:
        _items(values[("Interface", "dns")], ipaddress.ip_address)

    amnezia = any(("Interface", name) in values for name in AMNEZIA_KEYS)
    text = "".join(("%s = %s\n" % (key, values[field]) if field else key + "\n")
                   for key, field in canonical)
    # Blanks around "=" can make the canonical text the longer one: it must validate again.
    if len(text.encode("utf-8")) > MAX_PROFILE_BYTES:
        raise Refused("Слишком большой профиль")
    profile_id = "quolt" + hashlib.sha256(text.encode("utf-8")).hexdigest()[:8]
    return text, ("awg" if amnezia else "wg"), profile_id


# ---------------------------------------------------------------------------------------------
# Reading the caller's file and handing the engine a root-only copy.


def read_profile(path, owner):
    """The text of a regular file that `owner` (a uid, or None for anyone) owns, refusing links,
    special files and anything over the size limit."""
    try:
        before = os.lstat(path)
    except OSError as error:
        raise Refused("%s: %s" % (path, error.strerror)) from None
    if not stat.S_ISREG(before.st_mode):
        raise Refused("%s: не обычный файл" % path)
    if owner is not None and before.st_uid != owner:
        raise Refused("%s: файл принадлежит другому пользователю" % path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise Refused("%s: %s" % (path, error.strerror)) from None
    with os.fdopen(fd, "rb") as stream:
        after = os.fstat(stream.fileno())
        # The name may have been swapped between the two looks: it must still be the same file.
        identity = (after.st_dev, after.st_ino, after.st_uid)
        if identity != (before.st_dev, before.st_ino, before.st_uid):
            raise Refused("%s: файл подменён во время открытия" % path)
        # One leading byte-order mark does not count: the desktop drops it before validating.
        data = stream.read(MAX_PROFILE_BYTES + len(BYTE_ORDER_MARK) + 1)
    if data.startswith(BYTE_ORDER_MARK):
        data = data[len(BYTE_ORDER_MARK):]
    if len(data) > MAX_PROFILE_BYTES:
        raise Refused("Слишком большой профиль")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused("Профиль не в кодировке UTF-8") from None


def private_folder(path):
    """Creates the folder (root only) or checks that the one there is a real, root-owned folder."""
    os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid():
        raise Refused("%s: это не собственная папка помощника" % path)
    os.chmod(path, 0o700)


def write_copy(folder, profile_id, text):
    """Writes the canonical text as <folder>/<profile id>.conf, mode 0600, replaced in one step."""
    private_folder(folder)
    target = os.path.join(folder, profile_id + ".conf")
    fd, temporary = tempfile.mkstemp(dir=folder, prefix="." + profile_id, suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as stream:
            stream.write(text)
            stream.flush()
            os.fsync(stream.fileno())
        os.chmod(temporary, 0o600)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    return target


def find_engine(name, search_path):
    for folder in search_path.split(":"):
        if not folder:
            continue
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    raise Refused("%s не установлен" % name)


def caller_uid(environ):
    """The uid of the user who ran pkexec; None when root started the helper directly."""
    value = environ.get("PKEXEC_UID")
    if value is None:
        return None if os.geteuid() == 0 else os.getuid()
    if not value.isdigit():
        raise Refused("PKEXEC_UID не является номером пользователя")
    return int(value)


def main(argv, state_folder=STATE_FOLDER, search_path=SEARCH_PATH, net_folder=NET_FOLDER,
         environ=None):
    environ = os.environ if environ is None else environ
    if len(argv) != 2 or argv[0] not in ("up", "down"):
        print("использование: linux_helper.py up|down <файл профиля>", file=sys.stderr)
        return 2
    action, path = argv
    try:
        text = read_profile(path, caller_uid(environ))
        canonical, protocol, profile_id = validate(text)
        if action == "down" and not os.path.exists(os.path.join(net_folder, profile_id)):
            # Already down: what was asked for holds. A copy left from earlier goes too.
            try:
                os.unlink(os.path.join(state_folder, profile_id + ".conf"))
            except FileNotFoundError:
                pass
            return 0
        engine = find_engine(ENGINES[protocol], search_path)
        copy = write_copy(state_folder, profile_id, canonical)
        try:
            finished = subprocess.run(
                [engine, action, copy], stdin=subprocess.DEVNULL, timeout=ENGINE_TIME_LIMIT,
                env={"PATH": search_path, "LC_ALL": "C"}, check=False)
        except subprocess.TimeoutExpired:
            raise Refused("%s %s не завершился за %d с"
                          % (ENGINES[protocol], action, ENGINE_TIME_LIMIT)) from None
        if finished.returncode != 0:
            raise Refused("%s %s завершился с ошибкой (код %d)"
                          % (ENGINES[protocol], action, finished.returncode))
        if action == "down":
            os.unlink(copy)  # keys stay on disk only while their tunnel may be up
        return 0
    except Refused as error:
        print("QuoltVPN: %s" % error, file=sys.stderr)
        return 1
    except OSError as error:
        print("QuoltVPN: %s" % error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
