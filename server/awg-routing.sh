#!/usr/bin/env bash
# Split routing for VPN clients on the entry server.
#
# Usage: rer-azezodo-routing <client network> <exit server IPv4> <exit interface: awg1 | tun31>
#
# Exit status 1 when nothing was changed (bad arguments, a list that does not pass its checks, no
# route to the exit server). A WireGuard ingress record that cannot be read only warns: awg0 is
# served, wg0 stays closed, and units that require routing still start. A missing exit interface is
# not a failure either: see the end of the script.
#
# Client traffic that arrives on awg0 (and on wg0 once the WireGuard ingress record exists) goes to
# the exit interface, except traffic to the networks of the IP-range list, which leaves through the
# entry server's own uplink. Both paths are masqueraded. The proxy accounts are clients too: the
# connections that sshd opens for SOCKS5 users (as awgsocks) and that the Happ ingress's Xray opens
# (as quoltpxy) take the same two ways, for whichever of the accounts exist. Other traffic that the
# entry server sends itself is not touched.
#
# How it works: the list is loaded into the ipset rer-azezodo-direct; a mangle rule marks client
# packets to those networks; policy rules send client packets to the main table when a more
# specific route than the default exists there (the client networks, the uplink's own network) or
# when they carry the mark, and all other client packets to our own table, whose default route is
# the exit interface. Under that route lies an unreachable default of the highest metric, so when
# the exit interface disappears client traffic is refused instead of leaking through the uplink.
# The exit server's own address is routed through the uplink in our table as well.
#
# The proxy accounts' packets are marked by owner in mangle OUTPUT, except replies on connections
# that came in (Xray's clients) and packets to the list; two policy rules send marked packets to the
# main table when it has a more specific route than the default (the server's own networks), else
# to our table, so they fail closed like client packets. The link carries IPv4 only: the accounts'
# IPv6 connections are refused by policy rules, except to the server's own addresses.
#
# Everything we own carries the rer-azezodo name (ipset, chains) or a number of our own (routing
# table and rule preferences, packet mark); we add, replace or remove only those, so the run can be
# repeated any number of times and leaves the administrator's rules alone. The last step lifts the
# forwarding guard for the ingress interfaces whose policy is in place.
set -euo pipefail

# The units set none of these variables; tests point them at folders of their own.
readonly CONF_DIR="${RER_AZEZODO_CONF:-/etc/rer-azezodo}"
readonly RUN_DIR="${RER_AZEZODO_RUN:-/run/rer-azezodo}"
# A firewall tool that holds the xtables lock must not stall routing for good (the next timer run
# waits for this one): each command waits for the lock this long and then fails, and a later run
# tries again.
readonly LOCK_WAIT=10
readonly CONVERTER="${RER_AZEZODO_CONVERTER:-/usr/local/libexec/awg-json-to-ipset.py}"
readonly PYTHON=/usr/bin/python3
readonly LIST="$CONF_DIR/amnezia-ip.json"
readonly WG_RECORD="$CONF_DIR/wg-ingress.json"
# "<SHA-256 of the list file> <entries of the set>" as of the last load; gone with the set at boot.
readonly LOADED="$RUN_DIR/direct-set.loaded"

# The unit does not set it either; tests name accounts of their own.
read -r -a PROXY_ACCOUNTS <<<"${RER_AZEZODO_PROXY_ACCOUNTS:-awgsocks quoltpxy}"
readonly PROXY_ACCOUNTS

readonly DIRECT_SET=rer-azezodo-direct
readonly DIRECT_MARK=0x2a17/0xffff
readonly PROXY_MARK=0x2a18/0xffff
readonly TABLE=10170
readonly FALLBACK_METRIC=4278198272
# Three rule preferences per ingress interface: awg0 uses 10170-10172, wg0 10173-10175; the proxy
# accounts 10176-10177, and for IPv6 one preference per account from 10178 on.
readonly PREF_AWG0=10170
readonly PREF_WG0=10173
readonly PREF_PROXY=10176
readonly PREF_PROXY_V6=10178
# The guard's hold on the proxy accounts, one preference per account, lifted in step 6.
readonly PREF_PROXY_GUARD=10166
# Proxy traffic is masqueraded on both link interfaces, so that its NAT never depends on which one
# is the exit at the moment.
readonly LINK_INTERFACES=(awg1 tun31)

readonly MARK_CHAIN=rer-azezodo-pre
# The SOCKS routing checks that this chain covers its account.
readonly PROXY_CHAIN=rer-azezodo-proxy
readonly NAT_CHAIN=rer-azezodo-nat
readonly FORWARD_CHAIN=rer-azezodo-fwd
readonly GUARD_CHAIN=rer-azezodo-guard

say() { echo "rer-azezodo-routing: $*" >&2; }
die() {
  say "$*"
  exit 1
}

valid_ipv4() {
  local octet='(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])'
  [[ $1 =~ ^$octet\.$octet\.$octet\.$octet$ ]]
}

valid_cidr() {
  [[ $1 == */* ]] && valid_ipv4 "${1%/*}" && [[ ${1#*/} =~ ^(3[0-2]|[12]?[0-9])$ ]]
}

# Sets set_entries to the number of entries of the direct set, empty when there is no such set.
read_set_entries() {
  local header
  set_entries=""
  header=$(ipset list -t "$DIRECT_SET" 2>/dev/null) || return 0
  if [[ $header =~ Number\ of\ entries:\ ([0-9]+) ]]; then
    set_entries=${BASH_REMATCH[1]}
  fi
}

# Prints the ingress network of the WireGuard record, or fails with a short reason.
wg_ingress_subnet() {
  "$PYTHON" - "$WG_RECORD" <<'PY'
import ipaddress, json, sys
try:
    with open(sys.argv[1], encoding="utf-8") as handle:
        record = json.load(handle)
    print(ipaddress.IPv4Network(record["subnet"], strict=True))
except Exception as error:  # any defect of the record means the same: wg0 cannot be routed
    sys.exit(f"unusable WireGuard ingress record {sys.argv[1]}: {error!r}")
PY
}

# rules_at <4|6> <pref>: the rules at one preference, from the snapshot of both families taken
# before step 4, each line normalised to its words after "<pref>:"; an interface that does not
# exist yet shows as "[detached]", which we drop.
rules_at() {
  local line words
  for line in "${current_rules[@]}"; do
    [[ $line == "$1 $2:"* ]] || continue
    read -r -a words <<<"${line#"$1 $2:"}"
    line="${words[*]}"
    echo "${line//" [detached]"/}"
  done
}

# ensure_rule <4|6> <pref> <selector and action...>: exactly one rule at that preference, the one
# given.
ensure_rule() {
  local family=$1 pref=$2
  shift 2
  local have
  have=$(rules_at "$family" "$pref")
  [[ $have == "from all $*" ]] && return 0
  [[ -n $have ]] && remove_rules "$family" "$pref"
  ip "-$family" rule add pref "$pref" "$@"
}

# remove_rules <4|6> <pref>...
remove_rules() {
  local family=$1 pref tries
  shift
  for pref in "$@"; do
    [[ -n $(rules_at "$family" "$pref") ]] || continue
    for ((tries = 0; tries < 16; tries++)); do
      ip "-$family" rule del pref "$pref" 2>/dev/null || break
    done
  done
}

# Routes of our table other than the fallback, the default through the exit interface and the
# route to the exit server go: they are left from an earlier transport or exit server.
prune_table() {
  local line words key i
  while read -r line; do
    # read has stripped the blanks at both ends of the line.
    case "$line" in
      "" | "unreachable default metric $FALLBACK_METRIC" | "unreachable default metric $FALLBACK_METRIC "*) continue ;;
      "default dev $exit_if" | "default dev $exit_if "*) continue ;;
      "$exit_ip ${hop[*]}" | "$exit_ip ${hop[*]} "*) continue ;;
    esac
    read -r -a words <<<"$line"
    key=()
    case "${words[0]}" in
      unreachable | blackhole | prohibit | throw | unicast) key+=("${words[0]}") && words=("${words[@]:1}") ;;
    esac
    key+=("${words[0]}")
    for ((i = 1; i + 1 < ${#words[@]}; i++)); do
      [[ ${words[i]} == metric ]] && key+=(metric "${words[i + 1]}")
    done
    ip -4 route del "${key[@]}" table "$TABLE" || say "could not remove stale route: $line"
  done < <(ip -4 route show table "$TABLE")
}

# ensure_jump <table> <built-in chain> <our chain> <position if missing>
ensure_jump() {
  iptables -w "$LOCK_WAIT" -t "$1" -C "$2" -j "$3" 2>/dev/null || iptables -w "$LOCK_WAIT" -t "$1" -I "$2" "$4" -j "$3"
}

# Position (1-based) of the first jump to our guard in FORWARD, 0 when there is none.
guard_position() {
  iptables -w "$LOCK_WAIT" -S FORWARD | awk -v rule="-A FORWARD -j $GUARD_CHAIN" '
    /^-A FORWARD/ { n++; if ($0 == rule) { print n; found = 1; exit } }
    END { if (!found) print 0 }'
}

(($# == 3)) || die "usage: rer-azezodo-routing <client network> <exit server IPv4> <awg1|tun31>"
subnet=$1
exit_ip=$2
exit_if=$3
valid_cidr "$subnet" || die "not an IPv4 network: $subnet"
valid_ipv4 "$exit_ip" || die "not an IPv4 address: $exit_ip"
[[ $exit_if == awg1 || $exit_if == tun31 ]] || die "exit interface must be awg1 or tun31, not $exit_if"

ingress=(awg0)
subnets=("$subnet")
guarded=()
if [[ -s $WG_RECORD ]]; then
  if wg_subnet=$(wg_ingress_subnet); then
    ingress+=(wg0)
    subnets+=("$wg_subnet")
  else
    say "warning: wg0 stays closed, AmneziaWG clients are served"
    guarded+=(wg0)
  fi
fi

# The user id of each proxy account, empty for one that does not exist (an account created later
# is taken in by the next run).
proxy_uids=()
for account in "${PROXY_ACCOUNTS[@]}"; do
  proxy_uids+=("$(id -u -- "$account" 2>/dev/null || true)")
done

# 1. The list. A list that does not pass leaves the previous set, and everything else, as it was.
# Most runs (one a minute) find the list as the last load left it: the same file content, and the
# set still holding as many networks as it was given. Those skip the reload. The digest is taken
# before the load, so a file replaced in between only makes the next run load again.
list_digest=$(sha256sum <"$LIST" 2>/dev/null) || list_digest=""
list_digest=${list_digest%% *}
recorded=""
if [[ -r $LOADED ]]; then
  read -r recorded <"$LOADED" || true
fi
read_set_entries
if [[ -z $list_digest || $recorded != "$list_digest $set_entries" ]]; then
  "$PYTHON" "$CONVERTER" "$LIST" "$DIRECT_SET" || die "the IP list could not be loaded; routing unchanged"
  read_set_entries
  if ! { mkdir -p "$RUN_DIR" && echo "$list_digest $set_entries" >"$LOADED.new" &&
    mv -f "$LOADED.new" "$LOADED"; }; then
    say "could not record the loaded list in $LOADED: the next run loads it again"
  fi
fi

# 2. The uplink: the main table's route to the exit server.
route=$(ip -4 -o route get "$exit_ip" 2>&1) || die "no route to the exit server $exit_ip: $route"
read -r -a words <<<"$route"
uplink="" uplink_gw=""
for ((i = 0; i + 1 < ${#words[@]}; i++)); do
  case "${words[i]}" in
    via) uplink_gw=${words[i + 1]} ;;
    dev) uplink=${words[i + 1]} ;;
  esac
done
[[ ${words[0]} != local && -n $uplink && $uplink != lo && $uplink != "$exit_if" ]] ||
  die "the route to the exit server $exit_ip does not leave through an uplink: $route"

echo 1 >/proc/sys/net/ipv4/ip_forward
# Replies from the exit come back on the exit interface for sources routed elsewhere by the main
# table: strict reverse-path filtering would drop them.
if [[ -w /proc/sys/net/ipv4/conf/$exit_if/rp_filter ]]; then
  echo 2 >"/proc/sys/net/ipv4/conf/$exit_if/rp_filter"
fi

# 3. Our table: fallback first, so that it exists before any rule points at the table.
ip -4 route replace unreachable default metric "$FALLBACK_METRIC" table "$TABLE"
exit_up=0
if ip link show dev "$exit_if" >/dev/null 2>&1 && ip -4 route replace default dev "$exit_if" table "$TABLE"; then
  exit_up=1
fi
hop=(dev "$uplink")
[[ -n $uplink_gw ]] && hop=(via "$uplink_gw" dev "$uplink")
ip -4 route replace "$exit_ip" "${hop[@]}" table "$TABLE"
prune_table

# 4. Policy rules, before the marks that they select. The rule to our table is added before the
# one for marked packets, so that while one of them is missing, traffic goes to the exit rather
# than out of the uplink.
current_rules=()
ipv6=0
[[ -e /proc/net/if_inet6 ]] && ipv6=1
for family in 4 6; do
  ((family == 4 || ipv6)) || continue
  while read -r line; do
    current_rules+=("$family $line")
  done < <(ip "-$family" rule show)
done
pref=$PREF_AWG0
for dev in awg0 wg0; do
  if [[ " ${ingress[*]} " == *" $dev "* ]]; then
    ensure_rule 4 "$pref" iif "$dev" lookup main suppress_prefixlength 0
    ensure_rule 4 $((pref + 2)) iif "$dev" lookup "$TABLE"
    ensure_rule 4 $((pref + 1)) fwmark "$DIRECT_MARK" iif "$dev" lookup main
  else
    remove_rules 4 "$pref" $((pref + 1)) $((pref + 2))
  fi
  pref=$PREF_WG0
done
ensure_rule 4 $((PREF_PROXY + 1)) fwmark "$PROXY_MARK" lookup "$TABLE"
ensure_rule 4 "$PREF_PROXY" fwmark "$PROXY_MARK" lookup main suppress_prefixlength 0
if ((ipv6)); then
  # The local table, consulted first, still delivers to the server's own addresses.
  for ((k = 0; k < ${#proxy_uids[@]}; k++)); do
    uid=${proxy_uids[k]}
    if [[ -n $uid ]]; then
      ensure_rule 6 $((PREF_PROXY_V6 + k)) uidrange "$uid-$uid" prohibit
    else
      remove_rules 6 $((PREF_PROXY_V6 + k))
    fi
  done
fi

# 5. Marks, NAT and forwarding, each chain replaced as a whole in one transaction.
{
  echo "*mangle"
  echo ":$MARK_CHAIN - [0:0]"
  for dev in "${ingress[@]}"; do
    echo "-A $MARK_CHAIN -i $dev -m set --match-set $DIRECT_SET dst -j MARK --set-xmark $DIRECT_MARK"
  done
  echo ":$PROXY_CHAIN - [0:0]"
  echo "-A $PROXY_CHAIN -m conntrack --ctdir REPLY -j RETURN"
  echo "-A $PROXY_CHAIN -m set --match-set $DIRECT_SET dst -j RETURN"
  for uid in "${proxy_uids[@]}"; do
    if [[ -n $uid ]]; then
      echo "-A $PROXY_CHAIN -m owner --uid-owner $uid -j MARK --set-xmark $PROXY_MARK"
    fi
  done
  echo "COMMIT"
  echo "*nat"
  echo ":$NAT_CHAIN - [0:0]"
  for net in "${subnets[@]}"; do
    echo "-A $NAT_CHAIN -s $net -o $exit_if -j MASQUERADE"
    echo "-A $NAT_CHAIN -s $net -o $uplink -j MASQUERADE"
  done
  for link in "${LINK_INTERFACES[@]}"; do
    echo "-A $NAT_CHAIN -o $link -m mark --mark $PROXY_MARK -j MASQUERADE"
  done
  echo "COMMIT"
  echo "*filter"
  echo ":$FORWARD_CHAIN - [0:0]"
  for dev in "${ingress[@]}"; do
    for out in "$exit_if" "$uplink"; do
      echo "-A $FORWARD_CHAIN -i $dev -o $out -j ACCEPT"
      echo "-A $FORWARD_CHAIN -i $out -o $dev -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"
    done
  done
  echo "COMMIT"
} | iptables-restore -w "$LOCK_WAIT" --noflush
ensure_jump mangle PREROUTING "$MARK_CHAIN" 1
ensure_jump mangle OUTPUT "$PROXY_CHAIN" 1
ensure_jump nat POSTROUTING "$NAT_CHAIN" 1
ensure_jump filter FORWARD "$FORWARD_CHAIN" $(($(guard_position) + 1))

# 6. Lift the guard for every ingress interface whose policy is now in place, and for the proxy
# accounts.
for ((k = 0; k < ${#PROXY_ACCOUNTS[@]}; k++)); do
  remove_rules 4 $((PREF_PROXY_GUARD + k))
done
{
  echo "*filter"
  echo ":$GUARD_CHAIN - [0:0]"
  for dev in "${guarded[@]}"; do
    echo "-A $GUARD_CHAIN -i $dev -j DROP"
  done
  echo "COMMIT"
} | iptables-restore -w "$LOCK_WAIT" --noflush

# A missing exit interface is a passing state (the link is being re-created, or has not come up
# since boot): the policy is in place and fails closed, the timer's next run routes through the
# interface again, and units that require the routing service still start.
if ((!exit_up)); then
  say "exit interface $exit_if is missing or down: traffic outside the list is refused until it returns"
fi
