#!/usr/bin/env bash
# Split routing for the proxy accounts of the entry server: awgsocks (SSH SOCKS5 users, whose
# connections sshd opens under that account) and quoltpxy (the Happ ingress's Xray), each where it
# exists.
#
# Their connections go the way client traffic goes: to the networks of the IP-range list directly,
# everywhere else through the exit interface, masqueraded behind its address. The routing service
# owns the list (ipset rer-azezodo-direct) and the exit table 10170; this script adds what selects
# the accounts' traffic: packets they send are matched by owner in mangle OUTPUT and marked, and
# two policy rules send marked packets to the main table when it has a route more specific than
# the default (the server's own networks), otherwise to the exit table, which refuses them while
# the exit interface is down. Only connections the accounts open are marked: replies on
# connections that came in (Xray's clients) keep their normal way back.
#
# The exit link carries IPv4 only, so the accounts' IPv6 connections are refused, except on
# loopback; without ip6tables that is possible only when the server has no IPv6 default route.
#
# Runs after the routing service and again whenever it is restarted; every step replaces or checks
# only what this script owns, so any number of runs leave the same state.
set -euo pipefail

# The unit sets neither variable; tests use a folder and an account of their own.
readonly CONF_DIR="${RER_AZEZODO_CONF:-/etc/rer-azezodo}"
read -r -a accounts <<<"${RER_AZEZODO_PROXY_ACCOUNTS:-awgsocks quoltpxy}"
readonly PYTHON=/usr/bin/python3
readonly STATE="$CONF_DIR/state.json"

# Shared with the routing service.
readonly DIRECT_SET=rer-azezodo-direct
readonly TABLE=10170
# Our own.
readonly MARK=0x2a18/0xffff
readonly PREF_MAIN=10176
readonly PREF_EXIT=10177
readonly MARK_CHAIN=rer-azezodo-socks
readonly NAT_CHAIN=rer-azezodo-socks-nat
readonly V6_CHAIN=rer-azezodo-socks-v6

say() { echo "rer-azezodo-ssh-socks-routing: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# The exit interface of the routing state's transport.
exit_interface() {
  "$PYTHON" - "$STATE" <<'PY'
import json, sys
try:
    with open(sys.argv[1], encoding="utf-8") as handle:
        link = json.load(handle)["link"]
    print({"awg": "awg1", "ssh": "tun31"}[link])
except Exception as error:  # any defect means the same: we cannot tell where to send traffic
    sys.exit(f"unusable routing state {sys.argv[1]}: {error!r}")
PY
}

# ensure_rule <pref> <selector and action...>: exactly one rule at that preference, the one given.
ensure_rule() {
  local pref=$1 have tries
  shift
  have=$(ip -4 rule show pref "$pref")
  [[ $have == "$pref:"$'\t'"from all $*" ]] && return 0
  for ((tries = 0; tries < 16; tries++)); do
    ip -4 rule del pref "$pref" 2>/dev/null || break
  done
  ip -4 rule add pref "$pref" "$@"
}

# ensure_jump <command> <table> <built-in chain> <our chain>
ensure_jump() {
  "$1" -w -t "$2" -C "$3" -j "$4" 2>/dev/null || "$1" -w -t "$2" -I "$3" 1 -j "$4"
}

exit_if=$(exit_interface) || die "routing is not installed"
ipset list -n "$DIRECT_SET" >/dev/null 2>&1 || die "ipset $DIRECT_SET is missing: routing is not in place"

uids=()
for account in "${accounts[@]}"; do
  if uid=$(id -u -- "$account" 2>/dev/null); then
    uids+=("$uid")
  fi
done

# Rules before marks, and the exit table's rule first: a marked packet must never find only the
# main table, which would send it out of the uplink.
ensure_rule "$PREF_EXIT" fwmark "$MARK" lookup "$TABLE"
ensure_rule "$PREF_MAIN" fwmark "$MARK" lookup main suppress_prefixlength 0

# Replies from the exit arrive on the exit interface for an address routed elsewhere.
if [[ -w /proc/sys/net/ipv4/conf/$exit_if/rp_filter ]]; then
  echo 2 >"/proc/sys/net/ipv4/conf/$exit_if/rp_filter"
fi

{
  echo "*mangle"
  echo ":$MARK_CHAIN - [0:0]"
  echo "-A $MARK_CHAIN -m conntrack --ctdir REPLY -j RETURN"
  echo "-A $MARK_CHAIN -m set --match-set $DIRECT_SET dst -j RETURN"
  for uid in "${uids[@]}"; do
    echo "-A $MARK_CHAIN -m owner --uid-owner $uid -j MARK --set-xmark $MARK"
  done
  echo "COMMIT"
  echo "*nat"
  echo ":$NAT_CHAIN - [0:0]"
  echo "-A $NAT_CHAIN -o $exit_if -m mark --mark $MARK -j MASQUERADE"
  echo "COMMIT"
} | iptables-restore -w --noflush
ensure_jump iptables mangle OUTPUT "$MARK_CHAIN"
ensure_jump iptables nat POSTROUTING "$NAT_CHAIN"

if [[ -e /proc/net/if_inet6 ]]; then
  if command -v ip6tables-restore >/dev/null; then
    {
      echo "*filter"
      echo ":$V6_CHAIN - [0:0]"
      echo "-A $V6_CHAIN -m conntrack --ctdir REPLY -j RETURN"
      echo "-A $V6_CHAIN -o lo -j RETURN"
      for uid in "${uids[@]}"; do
        # A reset fails a connection at once; an ICMP error alone arrives late on our own host.
        echo "-A $V6_CHAIN -p tcp -m owner --uid-owner $uid -j REJECT --reject-with tcp-reset"
        echo "-A $V6_CHAIN -m owner --uid-owner $uid -j REJECT --reject-with adm-prohibited"
      done
      echo "COMMIT"
    } | ip6tables-restore -w --noflush
    ensure_jump ip6tables filter OUTPUT "$V6_CHAIN"
  elif [[ -n $(ip -6 route show default) ]]; then
    die "ip6tables is missing: IPv6 connections of the proxy accounts would bypass the exit"
  fi
fi

say "${#uids[@]} proxy account(s) routed like client traffic, exit via $exit_if"
