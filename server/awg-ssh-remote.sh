#!/usr/bin/env bash
# Exit end of the SSH TUN link: the forced command of the link key on the exit server.
#
# sshd has already opened tun31 for this connection (the key allows tunnel 31 and nothing else);
# this script gives it the exit end, 10.253.31.2 peer 10.253.31.1, and then stays for as long as
# the connection lasts: the entry's ssh ends the link as soon as this command ends.
#
# It ends when tun31 goes away (the connection closed and sshd released the device) or when its
# own sshd is gone. One more case needs help: when the entry server vanished without closing the
# connection (a hard reboot, a lost route), this connection's sshd would hold tun31 until TCP
# keepalive gives up, hours later, and every new link would be refused because tun31 is taken.
# The entry's ssh sends a keepalive at least every 20 s, so when nothing at all has come from the
# entry for much longer than that, this script ends its own connection and frees tun31.
set -euo pipefail

readonly DEV=tun31
readonly LOCAL_ADDR=10.253.31.2
readonly PEER_ADDR=10.253.31.1
# Seconds. sshd passes no variables to the forced command; tests set them with sshd's SetEnv.
readonly IDLE_LIMIT="${RER_AZEZODO_LINK_IDLE:-90}"
readonly POLL="${RER_AZEZODO_LINK_POLL:-10}"

say() { echo "rer-azezodo-ssh-remote: $*" >&2; }

ifindex() { cat "/sys/class/net/$DEV/ifindex" 2>/dev/null; }

# The sshd process of this connection: the nearest ancestor named sshd* (sshd, sshd-session).
session_pid() {
  local pid=$PPID comm step
  for ((step = 0; step < 4; step++)); do
    comm=$(cat "/proc/$pid/comm" 2>/dev/null) || return 1
    if [[ $comm == sshd* ]]; then
      echo "$pid"
      return 0
    fi
    pid=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || return 1
    ((pid > 1)) || return 1
  done
  return 1
}

# Milliseconds since anything (data or a bare ACK) arrived on the TCP connection held by the given
# process; fails when no such connection is found. ss leaves out lastrcv/lastack when they are 0.
connection_idle() {
  ss -Htnpi state established 2>/dev/null | awk -v want="pid=$1," '
    /^[^ \t]/ { hit = index($0, want) > 0; next }
    hit {
      rcv = 0; ack = 0
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^lastrcv:/) rcv = substr($i, 9) + 0
        if ($i ~ /^lastack:/) ack = substr($i, 9) + 0
      }
      print (rcv < ack ? rcv : ack); found = 1; exit
    }
    END { if (!found) exit 1 }'
}

# sshd opens the device before it runs the command; the wait covers a slow server.
for ((tries = 0; tries < 100; tries++)); do
  [[ -e /sys/class/net/$DEV ]] && break
  sleep 0.1
done
index=$(ifindex) || {
  say "$DEV did not appear; is PermitTunnel in effect?"
  exit 1
}

cleanup() {
  # Only while the device is still the one this connection opened.
  if [[ $(ifindex) == "$index" ]]; then
    ip -4 addr del "$LOCAL_ADDR" peer "$PEER_ADDR" dev "$DEV" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 0' TERM HUP INT

ip -4 addr replace "$LOCAL_ADDR" peer "$PEER_ADDR" dev "$DEV"
ip link set dev "$DEV" up
say "$DEV up: $LOCAL_ADDR peer $PEER_ADDR"

session=$(session_pid) || session=""
[[ -n $session ]] || say "sshd of this connection not found; a vanished entry server is left to TCP keepalive"

while [[ $(ifindex) == "$index" ]]; do
  sleep "$POLL"
  [[ -z $session ]] && continue
  kill -0 "$session" 2>/dev/null || break
  if idle=$(connection_idle "$session") && ((idle > IDLE_LIMIT * 1000)); then
    say "nothing from the entry server for $((idle / 1000)) s: closing this connection to free $DEV"
    kill -TERM "$session" 2>/dev/null || true
    break
  fi
done
