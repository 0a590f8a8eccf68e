#!/bin/bash
# The cascade on two real servers, set up by hand over plain ssh the way the setup engine does it:
# AmneziaWG on both (through the installer stand-in, with its reboot), the entry→exit link awg1,
# split routing with the forwarding guard on the entry server, and a client whose packets to a
# listed address leave through the entry uplink while all others leave through the exit server.
# Then the entry server reboots: the guard keeps forwarding closed until routing is back.
#
# Exit status 77 (skipped) only where this machine cannot boot containers.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=testbed.sh
. "$here/testbed.sh"
server_dir=$here/../../server

reason=$(e2e_cannot_boot_reason)
if [[ -n $reason ]]; then
  echo "SKIPPED: this machine cannot boot the test servers: $reason"
  exit 77
fi

trap 'status=$?; trap - EXIT; e2e_down; e2e_log "finished with status $status"; exit $status' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

entry_subnet=172.16.17.1/24
exit_subnet=172.16.61.1/24
entry_port=51820
exit_port=51821
protocol=3.1
t0=$SECONDS
phase() { e2e_log "== $* (at $((SECONDS - t0)) s)"; }

# The exit server's installer finishes without a reboot, the entry server's reboots once.
e2e_preboot_hook() {
  echo reboot=never >"$E2E_RUN/exit/root/etc/amneziawg-standin.conf"
}

# ----------------------------------------------------------------------------------------------
phase "testbed"
e2e_up

# ----------------------------------------------------------------------------------------------
phase "AmneziaWG on both servers"

ready() {
  e2e_ssh "$1" "test -s /etc/amnezia/amneziawg/awg0.conf && systemctl is-active -q awg-quick@awg0" 30
}

# What the engine does to install AmneziaWG: download, digest check, up to five stages across
# the reboots the installer asks for.
install_awg() {
  local server=$1 subnet=$2 port=$3 stage status
  ready "$server" && return 0
  e2e_ssh "$server" "command -v curl >/dev/null || (apt-get update -qq && apt-get install -y curl ca-certificates)"
  e2e_ssh "$server" "mkdir -p /root/awg && curl -fLSs --connect-timeout 15 --max-time 180 -o /root/awg/install_amneziawg.sh '$E2E_INSTALLER_URL' && test -s /root/awg/install_amneziawg.sh"
  e2e_ssh "$server" "printf '%s  %s\n' $E2E_INSTALLER_SHA256 /root/awg/install_amneziawg.sh | sha256sum -c -"
  for stage in 1 2 3 4 5; do
    ready "$server" && return 0
    e2e_log "$server: installation stage $stage"
    status=0
    e2e_ssh "$server" "bash /root/awg/install_amneziawg.sh --yes --disallow-ipv6 --route-all --protocol=$protocol --subnet=$subnet --ssh-port=22 --port=$port --keep-packages" 600 || status=$?
    # 255: the connection went away, as it does when the installer reboots the server.
    if ((status != 0 && status != 255)); then
      e2e_fail "$server: installer returned $status"
      return 1
    fi
    ready "$server" && return 0
    sleep 8
    e2e_wait_ssh "$server" 120
  done
  e2e_fail "$server: AmneziaWG not ready after five stages"
}

# Wrong input is refused before anything changes.
status=0
e2e_ssh exit "bash -c 'curl -fsS -o /tmp/i.sh $E2E_INSTALLER_URL && bash /tmp/i.sh --yes --subnet=$exit_subnet --port=$exit_port --protocol=4.0'" 60 || status=$?
((status == 2)) || e2e_fail "installer accepted --protocol=4.0 (status $status)"

install_awg exit "$exit_subnet" "$exit_port"
install_awg entry "$entry_subnet" "$entry_port"

for spec in "entry $entry_subnet $entry_port 2" "exit $exit_subnet $exit_port 1"; do
  read -r server subnet port boots <<<"$spec"
  conf=$(e2e_ssh "$server" "cat /etc/amnezia/amneziawg/awg0.conf")
  grep -qx "Address = $subnet" <<<"$conf" || e2e_fail "$server: awg0.conf lacks Address = $subnet"
  grep -q "^HeaderProtectionKey = " <<<"$conf" || e2e_fail "$server: no HeaderProtectionKey for protocol $protocol"
  [[ $(e2e_ssh "$server" "awg show awg0 listen-port") == "$port" ]] || e2e_fail "$server: awg0 does not listen on $port"
  [[ $(e2e_boots "$server") == "$boots" ]] || e2e_fail "$server booted $(e2e_boots "$server") times, expected $boots"
  e2e_ssh "$server" "test -x /root/awg/manage_amneziawg.sh && [ \"\$(stat -c %a /etc/amnezia/amneziawg/awg0.conf)\" = 600 ]" ||
    e2e_fail "$server: manager missing or awg0.conf not 0600"
done

# ----------------------------------------------------------------------------------------------
phase "link entry -> exit (awg1)"
e2e_ssh exit "test -s /root/awg/cascade_entry.conf || bash /root/awg/manage_amneziawg.sh add cascade_entry"
e2e_get exit /root/awg/cascade_entry.conf "$E2E_RUN/cascade_entry.conf"
(
  umask 077
  python3 "$here/probe.py" link-config --exit-ip "$E2E_EXIT_IP" <"$E2E_RUN/cascade_entry.conf" >"$E2E_RUN/awg1.conf"
)
e2e_ssh entry "mkdir -p /etc/amnezia/amneziawg"
e2e_put entry "$E2E_RUN/awg1.conf" /etc/amnezia/amneziawg/awg1.conf 0600

# ----------------------------------------------------------------------------------------------
phase "split routing and guard on the entry server"

missing=()
for f in awg-routing.sh awg-guard.sh json_to_ipset.py amnezia-ip.json; do
  [[ -s $server_dir/$f ]] || missing+=("server/$f")
done
((${#missing[@]} == 0)) || e2e_fail "missing from the server resources: ${missing[*]}"

unit() { # remote path, then the lines
  local path=$1
  shift
  printf '%s\n' "$@" >"$E2E_RUN/unit"
  e2e_put entry "$E2E_RUN/unit" "$path" 0644
}

e2e_ssh entry "mkdir -p /etc/rer-azezodo /usr/local/libexec /usr/local/sbin && apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ipset iptables python3 util-linux >/dev/null"
e2e_put entry "$server_dir/amnezia-ip.json" /etc/rer-azezodo/amnezia-ip.json 0600
e2e_put entry "$server_dir/json_to_ipset.py" /usr/local/libexec/awg-json-to-ipset.py 0755
e2e_put entry "$server_dir/awg-routing.sh" /usr/local/sbin/rer-azezodo-routing 0750
# The guard
e2e_put entry "$server_dir/awg-guard.sh" /usr/local/sbin/rer-azezodo-guard 0750
unit /etc/systemd/system/rer-azezodo-guard.service "[Unit]" \
  "Description=Block VPN forwarding until cascade policy is installed" \
  "Before=awg-quick@awg0.service wg-quick@wg0.service rer-azezodo-routing.service ssh.service sshd.service" \
  "[Service]" "Type=oneshot" "RemainAfterExit=yes" "ExecStart=/usr/local/sbin/rer-azezodo-guard" \
  "[Install]" "WantedBy=multi-user.target"
for name in awg-quick@awg0 wg-quick@wg0; do
  e2e_ssh entry "mkdir -p /etc/systemd/system/$name.service.d"
  unit "/etc/systemd/system/$name.service.d/cascade-guard.conf" "[Unit]" \
    "Requires=rer-azezodo-guard.service" "After=rer-azezodo-guard.service"
done
e2e_ssh entry "systemctl daemon-reload && systemctl enable -q rer-azezodo-guard && systemctl restart rer-azezodo-guard"
unit /etc/sysctl.d/90-rer-azezodo.conf "net.ipv4.ip_forward=1" "net.ipv4.conf.all.rp_filter=2" \
  "net.ipv4.conf.default.rp_filter=2"
# Routing
unit /etc/systemd/system/rer-azezodo-routing.service "[Unit]" \
  "Description=AWG client cascade routing, exit via AWG" \
  "Wants=network-online.target awg-quick@awg1.service" \
  "After=network-online.target awg-quick@awg0.service awg-quick@awg1.service" \
  "Requires=rer-azezodo-guard.service" "" "[Service]" "Type=oneshot" \
  "ExecStart=/usr/local/sbin/rer-azezodo-routing 172.16.17.0/24 $E2E_EXIT_IP awg1" "" \
  "[Install]" "WantedBy=multi-user.target"
e2e_ssh entry "systemctl daemon-reload && systemctl enable -q awg-quick@awg1 && systemctl restart awg-quick@awg1 && systemctl enable -q rer-azezodo-routing && systemctl restart rer-azezodo-routing"
printf '{"exit": "%s", "subnet": "172.16.17.0/24", "link": "awg"}' "$E2E_EXIT_IP" >"$E2E_RUN/state.json"
e2e_put entry "$E2E_RUN/state.json" /etc/rer-azezodo/state.json 0600
unit /etc/systemd/system/rer-azezodo-routing.timer "[Unit]" \
  "Description=Reconcile cascade routes after tunnel recreation" "[Timer]" "OnBootSec=30s" \
  "OnUnitActiveSec=60s" "Unit=rer-azezodo-routing.service" "[Install]" "WantedBy=timers.target"
e2e_ssh entry "systemctl daemon-reload && systemctl enable -q --now rer-azezodo-routing.timer"

# ----------------------------------------------------------------------------------------------
phase "client"
e2e_ssh entry "test -s /root/awg/pc.conf || bash /root/awg/manage_amneziawg.sh add pc"
e2e_get entry /root/awg/pc.conf "$E2E_RUN/pc.conf"
for want in '^\[Interface\]' '^PrivateKey = ' '^\[Peer\]' "^Endpoint = $E2E_ENTRY_IP:$entry_port\$"; do
  grep -q "$want" "$E2E_RUN/pc.conf" || e2e_fail "client profile lacks $want"
done
e2e_client_up "$E2E_RUN/pc.conf"

read -r direct foreign < <(python3 "$here/probe.py" pick-hosts --list "$server_dir/amnezia-ip.json")
e2e_log "listed address $direct, other address $foreign"
e2e_add_test_host "$direct"
e2e_add_test_host "$foreign"

# Waits up to $3 seconds until a probe to $1 is answered with "$2".
expect_path() {
  local got="" deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    got=$(e2e_probe "$1" 3 2>/dev/null) || got=""
    [[ $got == "$2" ]] && return 0
    [[ -z $got ]] || break
  done
  e2e_fail "probe to $1: expected '$2', got '${got:-no answer}'"
}

check_paths() {
  expect_path "$direct" "home $E2E_ENTRY_IP" "$1"
  expect_path "$foreign" "inet $E2E_EXIT_IP" "$1"
}

# Nothing may ever arrive on the wrong side: listed addresses only at home, others only abroad.
check_no_leak() {
  local bad
  bad=$(e2e_arrivals home | awk -v d="$direct" '$1 != d')$(e2e_arrivals inet | awk -v f="$foreign" '$1 != f')
  [[ -z $bad ]] || e2e_fail "packets left the wrong way: $bad"
}

phase "paths"
check_paths 60
check_no_leak

# ----------------------------------------------------------------------------------------------
phase "reboot of the entry server with routing held back"
# A test-only drop-in holds the routing service at boot until we release it, so the window in
# which only the guard stands between client packets and the uplink is wide and observable.
e2e_ssh entry "mkdir -p /etc/systemd/system/rer-azezodo-routing.service.d"
unit /etc/systemd/system/rer-azezodo-routing.service.d/zz-e2e-hold.conf "[Service]" \
  "ExecStartPre=/bin/sh -c 'n=0; while [ ! -e /run/e2e-release-routing ] && [ \$n -lt 900 ]; do sleep 0.2; n=\$((n+1)); done'"
e2e_ssh entry "touch /run/e2e-release-routing && systemctl daemon-reload"
home_before=$(e2e_arrivals home | wc -l)
inet_before=$(e2e_arrivals inet | wc -l)

e2e_reboot entry 120
routing_held() { [[ $(e2e_ssh entry "systemctl is-active rer-azezodo-routing" 30) == activating ]]; }
e2e_wait_until 30 routing_held || e2e_fail "routing is not held back after the reboot"
e2e_ssh entry "systemctl is-active -q rer-azezodo-guard awg-quick@awg0 awg-quick@awg1" 30 ||
  e2e_fail "guard or tunnels not active after the reboot"
guard_up=$(e2e_ssh entry "systemctl show -P ActiveEnterTimestampMonotonic rer-azezodo-guard")
awg0_start=$(e2e_ssh entry "systemctl show -P InactiveExitTimestampMonotonic awg-quick@awg0")
((guard_up <= awg0_start)) || e2e_fail "awg0 started before the guard was in place"

# The tunnel itself carries packets again (the client reaches the entry server's sshd) ...
expect_prefix() {
  local got="" deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)); do
    got=$(ip netns exec qe2e-client timeout 10 python3 "$here/probe.py" probe --host 172.16.17.1 --port 22 --timeout 3 2>/dev/null) || got=""
    [[ $got == SSH-2.0-* ]] && return 0
  done
  e2e_fail "no SSH banner from the entry server through the tunnel"
}
expect_prefix
# ... but nothing is forwarded while routing is held.
for dst in "$direct" "$foreign" "$direct" "$foreign"; do
  if got=$(e2e_probe "$dst" 2 2>/dev/null); then
    e2e_fail "forwarded before routing was in place: $dst answered '$got'"
  fi
done
[[ $(e2e_arrivals home | wc -l) == "$home_before" && $(e2e_arrivals inet | wc -l) == "$inet_before" ]] ||
  e2e_fail "packets arrived while the guard should hold forwarding closed"

phase "routing released"
e2e_ssh entry "touch /run/e2e-release-routing"
check_paths 90
check_no_leak
e2e_ssh entry "systemctl show -P Result rer-azezodo-routing" | grep -qx success ||
  e2e_fail "routing service did not succeed after the reboot"

phase "passed"
