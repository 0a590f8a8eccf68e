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
# shellcheck source=cascade_checks.sh
. "$here/cascade_checks.sh"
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

# ----------------------------------------------------------------------------------------------
phase "testbed"
e2e_up

# Both servers take their root password over SSH, as rented servers do.
for server in entry exit; do
  [[ $(stat -c %a "$(e2e_password_file "$server")") == 600 ]] || e2e_fail "$server: password file not 0600"
  [[ $(e2e_ssh_password "$server" "id -u") == 0 ]] || e2e_fail "$server: root login with the password failed"
done

# ----------------------------------------------------------------------------------------------
phase "AmneziaWG on both servers"

ready() {
  e2e_exec "$1" "test -s /etc/amnezia/amneziawg/awg0.conf && systemctl is-active -q awg-quick@awg0" 30
}

# What the engine does to install AmneziaWG: download, digest check, up to five stages across
# the reboots the installer asks for. A stage that ends with a status other than 0 is a reboot
# only when the server goes away within a minute.
install_awg() {
  local server=$1 subnet=$2 port=$3 stage status boots
  ready "$server" && return 0
  e2e_ssh "$server" "command -v curl >/dev/null || (apt-get update -qq && apt-get install -y curl ca-certificates)"
  e2e_ssh "$server" "mkdir -p /root/awg && curl -fLSs --connect-timeout 15 --max-time 180 -o /root/awg/install_amneziawg.sh '$E2E_INSTALLER_URL' && test -s /root/awg/install_amneziawg.sh"
  e2e_ssh "$server" "printf '%s  %s\n' $E2E_INSTALLER_SHA256 /root/awg/install_amneziawg.sh | sha256sum -c -"
  for stage in 1 2 3 4 5; do
    ready "$server" && return 0
    e2e_log "$server: installation stage $stage"
    boots=$(e2e_boots "$server")
    status=0
    e2e_ssh "$server" "bash /root/awg/install_amneziawg.sh --yes --disallow-ipv6 --route-all --protocol=$protocol --subnet=$subnet --ssh-port=22 --port=$port --keep-packages" 600 || status=$?
    if ((status != 0)); then
      e2e_wait_until 60 _e2e_booted_since "$server" "$boots" ||
        e2e_fail "$server: installer returned $status and the server stayed up" || return 1
      e2e_wait_ssh "$server" 120 || return 1
    fi
  done
  ready "$server" || e2e_fail "$server: AmneziaWG not ready after five stages"
}

# Wrong input is refused before any step runs.
status=0
e2e_ssh exit "curl -fsS -o /tmp/i.sh $E2E_INSTALLER_URL && bash /tmp/i.sh --yes --subnet=$exit_subnet --port=$exit_port --protocol=4.0" 60 || status=$?
((status == 1)) || e2e_fail "installer accepted --protocol=4.0 (status $status)"
e2e_exec exit "test ! -e /root/awg/setup_state" || e2e_fail "a refused run left a setup state"

install_awg exit "$exit_subnet" "$exit_port"
install_awg entry "$entry_subnet" "$entry_port"

# Runs: three each, and on the exit server the refused one before them.
for spec in "entry $entry_subnet $entry_port 3" "exit $exit_subnet $exit_port 4"; do
  read -r server subnet port want_runs <<<"$spec"
  conf=$(e2e_exec "$server" "cat /etc/amnezia/amneziawg/awg0.conf")
  grep -qx "Address = $subnet" <<<"$conf" || e2e_fail "$server: awg0.conf lacks Address = $subnet"
  grep -q "^HeaderProtectionKey = " <<<"$conf" || e2e_fail "$server: no HeaderProtectionKey for protocol $protocol"
  [[ $(e2e_exec "$server" "awg show awg0 listen-port") == "$port" ]] || e2e_fail "$server: awg0 does not listen on $port"
  # Three runs, two reboots; the last run found a new boot each time.
  [[ $(e2e_boots "$server") == 3 ]] || e2e_fail "$server booted $(e2e_boots "$server") times, expected 3"
  runs=$(e2e_exec "$server" "grep -c ' start boot=' /var/log/amneziawg-standin/runs.log")
  [[ $runs == "$want_runs" ]] || e2e_fail "$server: the installer ran $runs times, expected $want_runs"
  e2e_exec "$server" "test -x /root/awg/manage_amneziawg.sh && [ \"\$(stat -c %a /etc/amnezia/amneziawg/awg0.conf)\" = 600 ] && test ! -e /root/awg/setup_state" ||
    e2e_fail "$server: manager missing, awg0.conf not 0600 or setup state left"
  [[ $(e2e_exec "$server" "bash /root/awg/manage_amneziawg.sh list | grep -xE 'my_(phone|laptop)'") == $'my_phone\nmy_laptop' ]] ||
    e2e_fail "$server: default clients missing"
  e2e_exec "$server" "ufw status | grep -q 'Status: active' && test -z \"\$(ls /var/lib/apt/lists)\"" ||
    e2e_fail "$server: UFW inactive or package lists left"
done

# ----------------------------------------------------------------------------------------------
phase "link entry -> exit (awg1)"
e2e_exec exit "test -s /root/awg/cascade_entry.conf || bash /root/awg/manage_amneziawg.sh add cascade_entry"
e2e_get exit /root/awg/cascade_entry.conf "$E2E_RUN/cascade_entry.conf"
(
  umask 077
  python3 "$here/probe.py" link-config --exit-ip "$E2E_EXIT_IP" <"$E2E_RUN/cascade_entry.conf" >"$E2E_RUN/awg1.conf"
)
e2e_exec entry "mkdir -p /etc/amnezia/amneziawg"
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

e2e_exec entry "mkdir -p /etc/rer-azezodo /usr/local/libexec /usr/local/sbin && apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ipset iptables python3 util-linux >/dev/null"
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
  e2e_exec entry "mkdir -p /etc/systemd/system/$name.service.d"
  unit "/etc/systemd/system/$name.service.d/cascade-guard.conf" "[Unit]" \
    "Requires=rer-azezodo-guard.service" "After=rer-azezodo-guard.service"
done
e2e_exec entry "systemctl daemon-reload && systemctl enable -q rer-azezodo-guard && systemctl restart rer-azezodo-guard"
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
e2e_exec entry "systemctl daemon-reload && systemctl enable -q awg-quick@awg1 && systemctl restart awg-quick@awg1 && systemctl enable -q rer-azezodo-routing && systemctl restart rer-azezodo-routing"
printf '{"exit": "%s", "subnet": "172.16.17.0/24", "link": "awg"}' "$E2E_EXIT_IP" >"$E2E_RUN/state.json"
e2e_put entry "$E2E_RUN/state.json" /etc/rer-azezodo/state.json 0600
unit /etc/systemd/system/rer-azezodo-routing.timer "[Unit]" \
  "Description=Reconcile cascade routes after tunnel recreation" "[Timer]" "OnBootSec=30s" \
  "OnUnitActiveSec=60s" "Unit=rer-azezodo-routing.service" "[Install]" "WantedBy=timers.target"
e2e_exec entry "systemctl daemon-reload && systemctl enable -q --now rer-azezodo-routing.timer"

# ----------------------------------------------------------------------------------------------
phase "client"
e2e_exec entry "test -s /root/awg/pc.conf || bash /root/awg/manage_amneziawg.sh add pc"
e2e_get entry /root/awg/pc.conf "$E2E_RUN/pc.conf"
# The manager as upstream's: an existing peer name exits 1 and changes nothing; removal asks
# unless told not to.
manager() { # status command
  local status=0
  e2e_exec entry "$2" >/dev/null 2>&1 || status=$?
  ((status == $1)) || e2e_fail "'$2' exited $status, expected $1"
}
conf_sum=$(e2e_exec entry "sha256sum /etc/amnezia/amneziawg/awg0.conf")
manager 1 "bash /root/awg/manage_amneziawg.sh add pc"
[[ $(e2e_exec entry "sha256sum /etc/amnezia/amneziawg/awg0.conf") == "$conf_sum" ]] || e2e_fail "adding an existing peer changed awg0.conf"
manager 0 "bash /root/awg/manage_amneziawg.sh add spare"
manager 1 "AWG_STRICT_CONFIRM=1 bash /root/awg/manage_amneziawg.sh remove spare"
manager 0 "AWG_STRICT_CONFIRM=1 AWG_YES=1 bash /root/awg/manage_amneziawg.sh remove spare"
manager 1 "bash /root/awg/manage_amneziawg.sh remove spare"
[[ $(e2e_exec entry "sha256sum /etc/amnezia/amneziawg/awg0.conf") == "$conf_sum" ]] || e2e_fail "add and remove of a peer left awg0.conf changed"
for want in '^\[Interface\]' '^PrivateKey = ' '^\[Peer\]' "^Endpoint = $E2E_ENTRY_IP:$entry_port\$"; do
  grep -q "$want" "$E2E_RUN/pc.conf" || e2e_fail "client profile lacks $want"
done
e2e_client_up "$E2E_RUN/pc.conf"

cascade_hosts "$server_dir/amnezia-ip.json"

phase "paths"
cascade_check_paths 60
cascade_check_no_leak

# ----------------------------------------------------------------------------------------------
phase "reboot of the entry server with routing held back"
cascade_check_guard_reboot 172.16.17.1 awg-quick@awg1

phase "passed"
