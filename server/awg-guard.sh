#!/usr/bin/env bash
# Forwarding guard for the entry server.
#
# Runs before the VPN interfaces, the split routing and sshd start. It drops every packet forwarded
# from the VPN ingress interfaces, so that after a reboot no client packet leaves through the uplink
# before the routing policy exists; the routing script lifts the guard for each interface once its
# policy is in place. awg0 is always guarded, wg0 only when the WireGuard ingress record marks it
# as ours: a wg0 that belongs to someone else is left alone.
#
# The guard is the chain rer-azezodo-guard, jumped to from the first rule of FORWARD.
#
# The proxy accounts (awgsocks, whose connections sshd opens for SOCKS5 users, and quoltpxy, the
# Happ ingress's Xray) are held the same way: a policy rule per existing account refuses every
# connection it opens, except to the server's own addresses, until the routing has its policy in
# place and takes the IPv4 rule away (the IPv6 rule is the routing's own too: the link carries
# IPv4 only).
#
# Only that chain, that jump and the rules at our preferences below are ever changed.
set -euo pipefail

# The unit sets neither variable; tests use a folder and an account of their own.
readonly CONF_DIR="${RER_AZEZODO_CONF:-/etc/rer-azezodo}"
read -r -a PROXY_ACCOUNTS <<<"${RER_AZEZODO_PROXY_ACCOUNTS:-awgsocks quoltpxy}"
readonly PROXY_ACCOUNTS
readonly GUARD_CHAIN=rer-azezodo-guard
# Shared with the routing: one preference per proxy account, in the order of the accounts.
readonly PREF_PROXY_GUARD=10166
readonly PREF_PROXY_V6=10178
# sshd is ordered after us: a firewall tool that holds the xtables lock must never keep the
# operator's SSH from starting, so each command waits for the lock this long and then fails.
readonly LOCK_WAIT=10

# ensure_rule <4|6> <pref> <selector and action...>: exactly one rule at that preference, the one
# given; one already in place is left, so that there is no moment without it.
ensure_rule() {
  local family=$1 pref=$2 tries
  shift 2
  [[ $(ip "-$family" rule show pref "$pref") == "$pref:"$'\t'"from all $*" ]] && return 0
  for ((tries = 0; tries < 16; tries++)); do
    ip "-$family" rule del pref "$pref" 2>/dev/null || break
  done
  ip "-$family" rule add pref "$pref" "$@"
}

# First, as it needs no lock: the local table, consulted before these rules, still delivers.
for ((k = 0; k < ${#PROXY_ACCOUNTS[@]}; k++)); do
  if uid=$(id -u -- "${PROXY_ACCOUNTS[k]}" 2>/dev/null); then
    ensure_rule 4 $((PREF_PROXY_GUARD + k)) uidrange "$uid-$uid" prohibit
    if [[ -e /proc/net/if_inet6 ]]; then
      ensure_rule 6 $((PREF_PROXY_V6 + k)) uidrange "$uid-$uid" prohibit
    fi
  fi
done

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
