#!/bin/bash
# Stand-in for the AmneziaWG installer on the test servers.
#
# It keeps the installer's outward behaviour: the same flags, no terminal or input needed, a reboot
# after the first stage (unless /etc/amneziawg-standin.conf says reboot=never), and once it is run
# again after that reboot, /etc/amnezia/amneziawg/awg0.conf with the server's address and an active
# awg-quick@awg0, plus the client manager in /root/awg/. The tunnel itself is WireGuard run by
# wireguard-go, with the AmneziaWG settings written to the files but not applied.
#
# The files it installs travel inside this script, after the payload marker line.
set -euo pipefail
umask 022
exec </dev/null

work=/root/awg
conf_dir=/etc/amnezia/amneziawg
state=$work/.standin-stage
reboot_flag=/run/amneziawg-standin.reboot-pending

say() { echo "[amneziawg-installer] $*"; }
die() {
  echo "[amneziawg-installer] ERROR: $2" >&2
  exit "$1"
}

yes=0 route_all=0 protocol=2.0 subnet="" ssh_port=22 port=""
for arg in "$@"; do
  case "$arg" in
  --yes) yes=1 ;;
  --route-all) route_all=1 ;;
  --disallow-ipv6 | --keep-packages) ;; # IPv6 is never configured, packages are never removed
  --protocol=*) protocol=${arg#*=} ;;
  --subnet=*) subnet=${arg#*=} ;;
  --ssh-port=*) ssh_port=${arg#*=} ;;
  --port=*) port=${arg#*=} ;;
  *) die 2 "unknown option: $arg" ;;
  esac
done
((yes)) || die 2 "--yes is required when there is no terminal to ask"
[[ $protocol == 2.0 || $protocol == 3.1 ]] || die 2 "--protocol must be 2.0 or 3.1"
for p in "$ssh_port" "$port"; do
  if ! [[ $p =~ ^[1-9][0-9]{0,4}$ ]] || ((p > 65535)); then
    die 2 "invalid port: '$p'"
  fi
done
python3 - "$subnet" <<'PY' || die 2 "--subnet must be a host address with its prefix, such as 10.8.0.1/24"
import ipaddress, sys
iface = ipaddress.IPv4Interface(sys.argv[1])
assert "/" in sys.argv[1] and iface.network.prefixlen <= 30
assert iface.ip not in (iface.network.network_address, iface.network.broadcast_address)
PY
[[ $(id -u) == 0 ]] || die 1 "must run as root"

if [[ -s $conf_dir/awg0.conf ]] && systemctl is-active -q awg-quick@awg0; then
  say "AmneziaWG is installed and running already"
  exit 0
fi

reboot_mode=first
if [[ -r /etc/amneziawg-standin.conf ]]; then
  reboot_mode=$(sed -n 's/^reboot=//p' /etc/amneziawg-standin.conf | tail -n 1)
fi

schedule_reboot() {
  touch "$reboot_flag"
  say "a reboot is required to finish the installation; rebooting in 3 seconds"
  say "run the installer again with the same options after the reboot"
  systemd-run --quiet --on-active=3 --timer-property=AccuracySec=100ms systemctl reboot
}

install_payload() {
  local tmp
  tmp=$(mktemp -d)
  sed '1,/^__STANDIN_PAYLOAD__$/d' "${BASH_SOURCE[0]}" | base64 -d | tar -x -C "$tmp"
  install -m 0755 "$tmp/awg" /usr/bin/awg
  ln -sf awg /usr/bin/awg-quick
  install -m 0644 "$tmp/awg-quick@.service" /usr/lib/systemd/system/awg-quick@.service
  install -m 0700 "$tmp/manage_amneziawg.sh" "$work/manage_amneziawg.sh"
  rm -rf "$tmp"
}

mkdir -p "$work"
stage=$(cat "$state" 2>/dev/null || echo 0)

if [[ $stage == 0 ]]; then
  say "stage 1: packages and tools"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wireguard-tools wireguard-go iptables iproute2 python3
  install_payload
  printf 'net.ipv4.ip_forward=1\n' >/etc/sysctl.d/00-amneziawg.conf
  echo 1 >"$state"
  if [[ $reboot_mode != never ]]; then
    schedule_reboot
    exit 0
  fi
elif [[ -e $reboot_flag ]]; then
  say "the reboot asked for has not happened yet"
  schedule_reboot
  exit 0
fi

say "stage 2: interface awg0"
uplink=$(ip -4 route show default | awk '{ for (i = 1; i < NF; i++) if ($i == "dev") { print $(i + 1); exit } }')
[[ -n $uplink ]] || die 1 "no default route; cannot tell the public interface"
public_ip=$(ip -4 -o addr show dev "$uplink" scope global | awk '{ sub(/\/.*/, "", $4); print $4; exit }')
[[ -n $public_ip ]] || die 1 "no IPv4 address on $uplink"
network=$(python3 -c 'import ipaddress, sys; print(ipaddress.ip_interface(sys.argv[1]).network)' "$subnet")

install -d -m 0700 "$conf_dir"
if [[ -s $conf_dir/awg0.conf ]]; then
  # A run that stopped after writing the configuration keeps its keys.
  say "keeping the existing $conf_dir/awg0.conf"
else
  rand() { shuf -i "$1-$2" -n 1; }
  umask 077
  {
    echo "[Interface]"
    echo "PrivateKey = $(wg genkey)"
    echo "Address = $subnet"
    echo "ListenPort = $port"
    echo "Jc = $(rand 3 10)"
    echo "Jmin = 50"
    echo "Jmax = 1000"
    echo "S1 = $(rand 15 150)"
    echo "S2 = $(rand 15 150)"
    for h in 1 2 3 4; do echo "H$h = $(rand $((h * 100000000)) $((h * 100000000 + 99999999)))"; done
    if [[ $protocol == 3.1 ]]; then
      echo "HeaderProtectionKey = $(wg genpsk)"
    fi
    echo "PostUp = sysctl -q -w net.ipv4.ip_forward=1; iptables -A FORWARD -i %i -j ACCEPT; iptables -A FORWARD -o %i -j ACCEPT; iptables -t nat -A POSTROUTING -s $network -o $uplink -j MASQUERADE"
    echo "PostDown = iptables -D FORWARD -i %i -j ACCEPT; iptables -D FORWARD -o %i -j ACCEPT; iptables -t nat -D POSTROUTING -s $network -o $uplink -j MASQUERADE"
  } >"$conf_dir/awg0.conf.tmp"
  mv -f "$conf_dir/awg0.conf.tmp" "$conf_dir/awg0.conf"
  umask 022
fi
(umask 077 && printf 'SUBNET=%q\nPORT=%q\nENDPOINT_HOST=%q\nROUTE_ALL=%q\nPROTOCOL=%q\nSSH_PORT=%q\n' \
  "$subnet" "$port" "$public_ip" "$route_all" "$protocol" "$ssh_port" >"$conf_dir/standin.params")

systemctl daemon-reload
systemctl enable -q awg-quick@awg0
systemctl restart awg-quick@awg0 || die 1 "awg-quick@awg0 did not start; see journalctl -u awg-quick@awg0"
systemctl is-active -q awg-quick@awg0 || die 1 "awg-quick@awg0 is not active"
echo 2 >"$state"
say "AmneziaWG $protocol is running: awg0 $subnet, UDP port $port, endpoint $public_ip:$port"
say "add clients with: bash $work/manage_amneziawg.sh add <name>"
exit 0
