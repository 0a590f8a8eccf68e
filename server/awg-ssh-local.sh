#!/usr/bin/env bash
# Entry end of the SSH TUN link: the start-post step of rer-azezodo-ssh.service.
#
# The unit's ssh opens tun31 on this server once it has logged in to the exit server. This script
# waits for the device, gives it the entry end, 10.253.31.1 peer 10.253.31.2, and brings it up.
# The unit allows 55 s for the whole start: the wait stops earlier, and at once when the link's
# ssh has already ended (systemd passes its pid as MAINPID). A non-zero exit fails the start and
# systemd tries the link again.
#
# When tun31 is re-created the routes through it are gone; the routing service puts them back. Its
# timer would do so within a minute; starting it now shortens the outage. --no-block, because the
# routing unit is ordered after this one and waits for this start to finish.
set -euo pipefail

# The unit does not set it; tests point it at a folder of their own.
readonly CONF_DIR="${RER_AZEZODO_CONF:-/etc/rer-azezodo}"
readonly DEV=tun31
readonly LOCAL_ADDR=10.253.31.1
readonly PEER_ADDR=10.253.31.2
readonly WAIT_STEPS=225 # of 0.2 s: 45 s

say() { echo "rer-azezodo-ssh-local: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# True while the process runs (a process that ended but was not yet reaped counts as ended).
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != [ZX] ]]
}

for ((step = 0; ; step++)); do
  [[ -e /sys/class/net/$DEV ]] && break
  if [[ -n ${MAINPID:-} ]] && ! running "$MAINPID"; then
    die "the link's ssh ended before $DEV appeared"
  fi
  ((step < WAIT_STEPS)) || die "$DEV did not appear within $((WAIT_STEPS / 5)) s"
  sleep 0.2
done

ip -4 addr replace "$LOCAL_ADDR" peer "$PEER_ADDR" dev "$DEV"
ip link set dev "$DEV" up
say "$DEV up: $LOCAL_ADDR peer $PEER_ADDR"

# Only once routing has been installed (it writes its state after its first start).
if [[ -s $CONF_DIR/state.json ]]; then
  systemctl --no-block start rer-azezodo-routing.service || say "could not queue the routing service"
fi
