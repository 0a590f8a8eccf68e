#!/bin/bash
# Client manager of the AmneziaWG stand-in. `add <name>` issues a client profile
# /root/awg/<name>.conf and adds the client as a peer of awg0, on file and in the running tunnel.
set -euo pipefail
umask 077
exec </dev/null

conf_dir=/etc/amnezia/amneziawg
server_conf=$conf_dir/awg0.conf
params=$conf_dir/standin.params
work=/root/awg

die() {
  echo "manage_amneziawg.sh: $*" >&2
  exit 1
}

# Lowest host address of the client network that neither the server nor a peer holds.
free_address() {
  python3 - "$1" "$server_conf" <<'PY'
import ipaddress, re, sys
own = ipaddress.ip_interface(sys.argv[1])
used = {own.ip}
with open(sys.argv[2], encoding="utf-8") as conf:
    for line in conf:
        m = re.match(r"\s*allowedips\s*=\s*([^#]*)", line, re.I)
        if m:
            used.update(ipaddress.ip_interface(item.strip()).ip
                        for item in m.group(1).split(",") if item.strip())
for host in own.network.hosts():
    if host not in used:
        print(host)
        break
else:
    sys.exit(f"no free address left in {own.network}")
PY
}

add_client() {
  local name=$1
  [[ $name =~ ^[A-Za-z][A-Za-z0-9_-]{0,31}$ ]] || die "invalid client name: $name"
  [[ -s $server_conf && -s $params ]] || die "AmneziaWG is not installed; run the installer first"
  exec 9>"$work/.manage.lock"
  flock -w 60 9 || die "another client change is running"
  if [[ -e $work/$name.conf ]] || grep -qxF "# Client: $name" "$server_conf"; then
    die "client $name exists already"
  fi

  local SUBNET PORT ENDPOINT_HOST ROUTE_ALL
  # shellcheck source=/dev/null
  . "$params"
  local address private public psk server_public allowed
  address=$(free_address "$SUBNET")
  private=$(wg genkey)
  public=$(wg pubkey <<<"$private")
  psk=$(wg genpsk)
  server_public=$(sed -n 's/^[[:space:]]*PrivateKey[[:space:]]*=[[:space:]]*//Ip' "$server_conf" | head -n 1 | wg pubkey)
  if [[ $ROUTE_ALL == 1 ]]; then
    allowed=0.0.0.0/0
  else
    allowed=$(python3 -c 'import ipaddress, sys; print(ipaddress.ip_interface(sys.argv[1]).network)' "$SUBNET")
  fi

  {
    echo "[Interface]"
    echo "PrivateKey = $private"
    echo "Address = $address/32"
    echo "DNS = 1.1.1.1, 1.0.0.1"
    # The obfuscation settings must match the server's.
    awk '/^\[/ { s = $0 } s == "[Interface]" && tolower($1) ~ /^(jc|jmin|jmax|s[1-4]|h[1-4]|i[1-5]|headerprotectionkey)$/' "$server_conf"
    echo
    echo "[Peer]"
    echo "PublicKey = $server_public"
    echo "PresharedKey = $psk"
    echo "AllowedIPs = $allowed"
    echo "Endpoint = $ENDPOINT_HOST:$PORT"
    echo "PersistentKeepalive = 25"
  } >"$work/$name.conf.tmp"
  mv -f "$work/$name.conf.tmp" "$work/$name.conf"

  printf '\n[Peer]\n# Client: %s\nPublicKey = %s\nPresharedKey = %s\nAllowedIPs = %s/32\n' \
    "$name" "$public" "$psk" "$address" >>"$server_conf"
  if ip link show awg0 >/dev/null 2>&1; then
    awg set awg0 peer "$public" preshared-key <(printf '%s\n' "$psk") allowed-ips "$address/32"
  fi
  echo "Client $name added with address $address: $work/$name.conf"
}

case "${1:-}" in
add)
  (($# == 2)) || die "usage: manage_amneziawg.sh add <name>"
  add_client "$2"
  ;;
*)
  die "usage: manage_amneziawg.sh add <name>"
  ;;
esac
