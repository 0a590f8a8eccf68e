#!/usr/bin/env bash
# Installs every Debian package that building, running and testing QuoltVPN needs.
# Idempotent; run as root on Debian 12. Nothing is fetched from outside Debian's archive.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang clang-format
  # libraries
  libssl-dev nlohmann-json3-dev libpcre2-dev libfmt-dev qt6-base-dev
  # tests and measurements
  libgtest-dev libgmock-dev libbenchmark-dev unicode-data
  python3 shellcheck
  iptables ipset iproute2  # entry-server routing scripts, tested in network namespaces
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
