"""Writes the testbed's stand-in Xray release archive: a zip holding standin/xray as `xray`, under
the name that the Happ installer downloads for this machine type, byte for byte the same on every
run (fixed times and modes), so that its SHA-256 can be pinned in a build.

  python3 xray_archive.py name                  prints the archive's file name
  python3 xray_archive.py write <folder>        writes <folder>/<name>, prints its SHA-256
"""

import hashlib
import importlib.util
import io
import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
INSTALLER = os.path.join(HERE, "..", "..", "..", "server", "install-happ.py")


def archive_name():
    # The installer's own table decides which archive it asks for.
    spec = importlib.util.spec_from_file_location("install_happ", INSTALLER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    machine = os.uname().machine
    if machine not in module.ARCHIVES:
        raise SystemExit(f"the Happ installer knows no archive for {machine}")
    return module.ARCHIVES[machine]


def archive_bytes():
    with open(os.path.join(HERE, "xray"), "rb") as handle:
        program = handle.read()
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as bundle:
        member = zipfile.ZipInfo("xray", date_time=(2025, 1, 1, 0, 0, 0))
        member.external_attr = 0o100755 << 16
        member.create_system = 3  # Unix, so that the mode above counts
        bundle.writestr(member, program)
    return buffer.getvalue()


def main(argv):
    if argv == ["name"]:
        print(archive_name())
    elif len(argv) == 2 and argv[0] == "write":
        data = archive_bytes()
        with open(os.path.join(argv[1], archive_name()), "wb") as out:
            out.write(data)
        print(hashlib.sha256(data).hexdigest())
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
