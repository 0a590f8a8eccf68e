#!/usr/bin/env bash
# Sets the machine up, builds QuoltVPN, installs its Linux system helper and opens the window.
# Run as root from a desktop session (the window needs a display); arguments go to QuoltVPN.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target QuoltVPN -j "$(nproc)"
# Connect and Disconnect go through pkexec and this root-owned helper.
bash apps/desktop/linux/install-linux.sh

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display: start it from a desktop session (or under xvfb-run -a)" >&2
  exit 1
fi
exec build/bin/QuoltVPN "$@"
