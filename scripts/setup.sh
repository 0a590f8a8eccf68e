#!/usr/bin/env bash
# Installs every Debian package that building, running and testing QuoltVPN needs.
# Idempotent; run as root on Debian 12. Nothing is fetched from outside Debian's archive.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang clang-format ccache
  # libraries
  libssl-dev nlohmann-json3-dev libpcre2-dev libfmt-dev qt6-base-dev
  libcurl4-openssl-dev  # desktop: the panel download over HTTPS, the self-test's health check
  # tests and measurements
  libgtest-dev libgmock-dev libbenchmark-dev unicode-data
  python3 shellcheck openssl  # openssl: the panel download tests make their own CA
  iptables ipset iproute2  # entry-server routing scripts, tested in network namespaces
  openssh-server openssh-client  # SSH TUN link and SOCKS scripts, tested against real sshd in namespaces
  libssh-dev openssh-sftp-server  # setup engine: SSH sessions; tests run a real sshd and its sftp-server
  systemd procps  # setup engine: systemd-analyze verifies its units, sysctl loads its kernel settings
  python3-qrcode python3-pil zbar-tools chromium  # device panel: QR images, their decoder, browser tests
  libboost1.81-dev libboost-program-options1.81-dev libqrcodegencpp-dev libpng-dev wrk  # control service: HTTP, QR images; its benchmark
  xvfb xauth pkexec fonts-dejavu-core  # desktop window: screenshot on Xvfb, tunnel switching, Cyrillic
  debootstrap systemd-container curl wireguard-tools wireguard-go  # end-to-end testbed: container servers, VPN client
  g++-mingw-w64-x86-64 wine wine64  # QuoltVPN-helper.exe: cross-built for Windows, tested under Wine
)
# Node runs the browser tests; Debian's only where the machine has none of its own.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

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

# The browser tests' playwright-core, pinned by its lock file; it never downloads a browser.
web="$(cd "$(dirname "$0")/.." && pwd)/tests/web"
if [ ! -d "$web/node_modules" ] || [ "$web/package-lock.json" -nt "$web/node_modules" ]; then
  (cd "$web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund)
  touch "$web/node_modules"
fi
