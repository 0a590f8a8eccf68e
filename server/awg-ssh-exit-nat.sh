#!/usr/bin/env bash
# NAT on the exit server for traffic that the entry server sends over the SSH TUN link (tun31).
#
# Packets that arrive on tun31 and go on to anywhere but tun31 are forwarded and masqueraded
# behind the address of the interface they leave by; replies are let back in. The rules name tun31
# and need no device, so the oneshot unit runs this once per boot, before any link exists.
#
# Packets from tun31 are marked on arrival and the mark selects them for masquerading, which
# covers every source address the entry may send from. Everything we own is three chains named
# rer-azezodo-exit-* and one jump to each at the top of its built-in chain: each chain is replaced
# as a whole and a jump is added only when missing, so the script can run any number of times and
# leaves the administrator's rules alone.
set -euo pipefail

readonly DEV=tun31
readonly MARK=0x2a19/0xffff
readonly MARK_CHAIN=rer-azezodo-exit-pre
readonly NAT_CHAIN=rer-azezodo-exit-nat
readonly FORWARD_CHAIN=rer-azezodo-exit-fwd

# ensure_jump <table> <built-in chain> <our chain>
ensure_jump() {
  iptables -w -t "$1" -C "$2" -j "$3" 2>/dev/null || iptables -w -t "$1" -I "$2" 1 -j "$3"
}

{
  echo "*mangle"
  echo ":$MARK_CHAIN - [0:0]"
  echo "-A $MARK_CHAIN -i $DEV -j MARK --set-xmark $MARK"
  echo "COMMIT"
  echo "*nat"
  echo ":$NAT_CHAIN - [0:0]"
  echo "-A $NAT_CHAIN ! -o $DEV -m mark --mark $MARK -j MASQUERADE"
  echo "COMMIT"
  echo "*filter"
  echo ":$FORWARD_CHAIN - [0:0]"
  echo "-A $FORWARD_CHAIN -i $DEV ! -o $DEV -j ACCEPT"
  echo "-A $FORWARD_CHAIN -o $DEV -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"
  echo "COMMIT"
} | iptables-restore -w --noflush
ensure_jump mangle PREROUTING "$MARK_CHAIN"
ensure_jump nat POSTROUTING "$NAT_CHAIN"
ensure_jump filter FORWARD "$FORWARD_CHAIN"

echo 1 >/proc/sys/net/ipv4/ip_forward
echo "rer-azezodo-ssh-exit-nat: traffic from $DEV is forwarded and masqueraded"
