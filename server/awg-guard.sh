#!/usr/bin/env bash
# Forwarding guard for the entry server.
#
# Runs before the VPN interfaces, the split routing and sshd start. It drops every packet forwarded
# from the VPN ingress interfaces, so that after a reboot no client packet leaves through the uplink
# before the routing policy exists; the routing script lifts the guard for each interface once its
# policy is in place. awg0 is always guarded, wg0 only when the WireGuard ingress record marks it
# as ours: a wg0 that belongs to someone else is left alone.
#
# The guard is the chain rer-azezodo-guard, jumped to from the first rule of FORWARD. Only that
# chain and that jump are ever changed.
set -euo pipefail

# The unit does not set it; tests point it at a folder of their own.
readonly CONF_DIR="${RER_AZEZODO_CONF:-/etc/rer-azezodo}"
readonly GUARD_CHAIN=rer-azezodo-guard
# sshd is ordered after us: a firewall tool that holds the xtables lock must never keep the
# operator's SSH from starting, so each command waits for the lock this long and then fails.
readonly LOCK_WAIT=10

interfaces=(awg0)
[[ -s $CONF_DIR/wg-ingress.json ]] && interfaces+=(wg0)

{
  echo "*filter"
  echo ":$GUARD_CHAIN - [0:0]"
  for dev in "${interfaces[@]}"; do
    echo "-A $GUARD_CHAIN -i $dev -j DROP"
  done
  echo "COMMIT"
} | iptables-restore -w "$LOCK_WAIT" --noflush

# Make the jump the first rule of FORWARD: insert it at the top before removing any jump further
# down, so that the guard is never absent in between.
mapfile -t positions < <(iptables -w "$LOCK_WAIT" -S FORWARD | awk -v rule="-A FORWARD -j $GUARD_CHAIN" '
  /^-A FORWARD/ { n++; if ($0 == rule) print n }')
if [[ "${positions[*]}" != 1 ]]; then
  iptables -w "$LOCK_WAIT" -I FORWARD 1 -j "$GUARD_CHAIN"
  for ((k = ${#positions[@]} - 1; k >= 0; k--)); do
    iptables -w "$LOCK_WAIT" -D FORWARD $((positions[k] + 1))
  done
fi
echo "rer-azezodo-guard: forwarding from ${interfaces[*]} closed until routing is in place"
