#!/usr/bin/env bash
# Firewall for the device panel's port 8787 on the entry server: the start-pre step of
# rer-azezodo-panel.service when the panel listens on the AmneziaWG address.
#
# Linux accepts a packet for any of its addresses on any interface, so binding to the VPN address
# alone would let anyone who routes that address to the server reach the panel. Here TCP port 8787
# is open only to the VPN client networks arriving on their own interfaces (the AmneziaWG network
# from the routing state on awg0, the WireGuard network on wg0 once its ingress record exists) and
# to the server itself over loopback, which the SSH relay to the panel uses; everything else is
# dropped. The accepts stand in front of the administrator's own INPUT rules, so a firewall that
# closes unknown ports (ufw) does not shut the VPN clients out.
#
# What we own is the chain rer-azezodo-panel and one jump to it at the top of INPUT; the chain is
# replaced as a whole, so the script runs before every start of the panel and changes nothing else.
set -euo pipefail

# The unit does not set it; tests point it at a folder of their own.
readonly CONF_DIR="${RER_AZEZODO_CONF:-/etc/rer-azezodo}"
readonly PYTHON=/usr/bin/python3
readonly PORT=8787
readonly CHAIN=rer-azezodo-panel

say() { echo "rer-azezodo-panel-firewall: $*" >&2; }

# network <file> <member>: the IPv4 network (CIDR, host bits clear) that the JSON file holds.
network() {
  "$PYTHON" - "$1" "$2" <<'PY'
import ipaddress, json, sys
try:
    with open(sys.argv[1], encoding="utf-8") as handle:
        print(ipaddress.IPv4Network(json.load(handle)[sys.argv[2]], strict=True))
except Exception as error:  # any defect means the same: this network cannot be let in
    sys.exit(f"no usable {sys.argv[2]} in {sys.argv[1]}: {error!r}")
PY
}

awg_net=$(network "$CONF_DIR/state.json" subnet) || {
  say "routing state missing or damaged; panel port left as it was"
  exit 1
}
wg_net=""
if [[ -s $CONF_DIR/wg-ingress.json ]]; then
  # A damaged record keeps wg0 out; the panel still starts for AmneziaWG clients.
  wg_net=$(network "$CONF_DIR/wg-ingress.json" subnet) || wg_net=""
fi

{
  echo "*filter"
  echo ":$CHAIN - [0:0]"
  echo "-A $CHAIN -i lo -j ACCEPT"
  echo "-A $CHAIN -i awg0 -s $awg_net -j ACCEPT"
  [[ -n $wg_net ]] && echo "-A $CHAIN -i wg0 -s $wg_net -j ACCEPT"
  echo "-A $CHAIN -j DROP"
  echo "COMMIT"
} | iptables-restore -w --noflush
jump=(INPUT -p tcp --dport "$PORT" -j "$CHAIN")
iptables -w -C "${jump[@]}" 2>/dev/null || iptables -w -I "${jump[0]}" 1 "${jump[@]:1}"

say "port $PORT open to $awg_net on awg0${wg_net:+ and $wg_net on wg0} only"
