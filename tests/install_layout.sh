#!/usr/bin/env bash
# An install lays out <prefix>/bin (QuoltVPN, quoltvpn-control, quoltvpn-setup) and
# <prefix>/share/quoltvpn, and the build stages the very same resource tree beside its binaries.
# Usage: install_layout.sh <build folder>
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for program in QuoltVPN quoltvpn-control quoltvpn-setup; do
  [ -x "$prefix/bin/$program" ] || { echo "missing $prefix/bin/$program" >&2; exit 1; }
done
[ -d "$prefix/share/quoltvpn" ] || { echo "missing $prefix/share/quoltvpn" >&2; exit 1; }

listing() { (cd "$1" && find . -type f -o -type l | sort); }
if ! diff <(listing "$build/share/quoltvpn") <(listing "$prefix/share/quoltvpn"); then
  echo "the staged resource tree differs from the installed one" >&2
  exit 1
fi
echo "installed and staged resource trees match ($(listing "$prefix/share/quoltvpn" | wc -l) files)"
