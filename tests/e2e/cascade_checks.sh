#!/bin/bash
# Checks of a working cascade, shared by the end-to-end tests. Source it after testbed.sh.

# cascade_hosts <IP list>: sets CASCADE_DIRECT (an address inside the list) and CASCADE_FOREIGN (one
# outside it) and gives both to "home" and "inet".
cascade_hosts() {
  read -r CASCADE_DIRECT CASCADE_FOREIGN < <(python3 "$E2E_DIR/probe.py" pick-hosts --list "$1")
  e2e_log "listed address $CASCADE_DIRECT, other address $CASCADE_FOREIGN"
  e2e_add_test_host "$CASCADE_DIRECT"
  e2e_add_test_host "$CASCADE_FOREIGN"
}

# Waits up to $3 seconds until a probe to $1 is answered with "$2".
cascade_expect_path() {
  local got="" deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    got=$(e2e_probe "$1" 3 2>/dev/null) || got=""
    [[ $got == "$2" ]] && return 0
    [[ -z $got ]] || break
  done
  e2e_fail "probe to $1: expected '$2', got '${got:-no answer}'"
}

# The split, within $1 seconds: listed addresses leave the entry uplink, others the exit server.
cascade_check_paths() {
  cascade_expect_path "$CASCADE_DIRECT" "home $E2E_ENTRY_IP" "$1" &&
    cascade_expect_path "$CASCADE_FOREIGN" "inet $E2E_EXIT_IP" "$1"
}

# Nothing may ever arrive on the wrong side: listed addresses only at home, others only abroad.
cascade_check_no_leak() {
  local bad
  bad=$(e2e_arrivals home | awk -v d="$CASCADE_DIRECT" '$1 != d')$(e2e_arrivals inet | awk -v f="$CASCADE_FOREIGN" '$1 != f')
  [[ -z $bad ]] || e2e_fail "packets left the wrong way: $bad"
}

_cascade_routing_held() { [[ $(e2e_exec entry "systemctl is-active rer-azezodo-routing" 30) == activating ]]; }

_cascade_banner_through_tunnel() {
  local got="" deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)); do
    got=$(ip netns exec qe2e-client timeout 10 python3 "$E2E_DIR/probe.py" probe --host "$1" --port 22 --timeout 3 2>/dev/null) || got=""
    [[ $got == SSH-2.0-* ]] && return 0
  done
  e2e_fail "no SSH banner from the entry server ($1) through the tunnel"
}

# cascade_check_guard_reboot <entry's tunnel address> <link unit>: reboots the entry server with
# its routing service held back by a test-only drop-in, so that the window in which only the guard
# stands between client packets and the uplink is wide and observable. The tunnel answers, yet
# nothing is forwarded until routing is released; then the split works again.
cascade_check_guard_reboot() {
  local tunnel_ip=$1 link_unit=$2 home_before inet_before guard_up awg0_start dst got
  e2e_exec entry "mkdir -p /etc/systemd/system/rer-azezodo-routing.service.d && cat >/etc/systemd/system/rer-azezodo-routing.service.d/zz-e2e-hold.conf" <<'UNIT'
[Service]
ExecStartPre=/bin/sh -c 'n=0; while [ ! -e /run/e2e-release-routing ] && [ $n -lt 900 ]; do sleep 0.2; n=$((n+1)); done'
UNIT
  e2e_exec entry "touch /run/e2e-release-routing && systemctl daemon-reload"
  home_before=$(e2e_arrivals home | wc -l)
  inet_before=$(e2e_arrivals inet | wc -l)

  e2e_reboot entry 120 || return 1
  e2e_wait_until 30 _cascade_routing_held || e2e_fail "routing is not held back after the reboot" || return 1
  e2e_exec entry "systemctl is-active -q rer-azezodo-guard awg-quick@awg0 $link_unit" 30 ||
    e2e_fail "guard, awg0 or $link_unit not active after the reboot" || return 1
  guard_up=$(e2e_exec entry "systemctl show -P ActiveEnterTimestampMonotonic rer-azezodo-guard")
  awg0_start=$(e2e_exec entry "systemctl show -P InactiveExitTimestampMonotonic awg-quick@awg0")
  ((guard_up <= awg0_start)) || e2e_fail "awg0 started before the guard was in place" || return 1

  _cascade_banner_through_tunnel "$tunnel_ip" || return 1
  for dst in "$CASCADE_DIRECT" "$CASCADE_FOREIGN" "$CASCADE_DIRECT" "$CASCADE_FOREIGN"; do
    if got=$(e2e_probe "$dst" 2 2>/dev/null); then
      e2e_fail "forwarded before routing was in place: $dst answered '$got'"
      return 1
    fi
  done
  [[ $(e2e_arrivals home | wc -l) == "$home_before" && $(e2e_arrivals inet | wc -l) == "$inet_before" ]] ||
    e2e_fail "packets arrived while the guard should hold forwarding closed" || return 1

  e2e_exec entry "touch /run/e2e-release-routing"
  cascade_check_paths 90 || return 1
  cascade_check_no_leak || return 1
  e2e_exec entry "systemctl show -P Result rer-azezodo-routing" | grep -qx success ||
    e2e_fail "routing service did not succeed after the reboot" || return 1
  e2e_exec entry "rm -f /etc/systemd/system/rer-azezodo-routing.service.d/zz-e2e-hold.conf && systemctl daemon-reload"
}

# cascade_check_socks <private key>: the restricted SOCKS5 account of the entry server, reached from
# the host with `ssh -D` as its users do: its connections are split like the VPN clients', and the
# account runs no command.
cascade_check_socks() {
  local key=$1 port pid got status=0
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  local ssh_opts=(-F /dev/null -i "$key" -o IdentitiesOnly=yes -o BatchMode=yes
    -o UserKnownHostsFile="$E2E_RUN/known_hosts" -o StrictHostKeyChecking=yes -o ConnectTimeout=10)
  ssh "${ssh_opts[@]}" -N -D "127.0.0.1:$port" "awgsocks@$E2E_ENTRY_IP" &
  pid=$!
  _socks_probe() { got=$(timeout 15 python3 "$E2E_DIR/probe.py" probe --socks "127.0.0.1:$port" --host "$1" --port "$E2E_ECHO_PORT" 2>/dev/null); }
  e2e_wait_until 30 _socks_probe "$CASCADE_DIRECT" || true
  [[ $got == "home $E2E_ENTRY_IP" ]] || e2e_fail "SOCKS5 to $CASCADE_DIRECT: expected 'home $E2E_ENTRY_IP', got '${got:-no answer}'" || status=1
  _socks_probe "$CASCADE_FOREIGN" || true
  [[ $got == "inet $E2E_EXIT_IP" ]] || e2e_fail "SOCKS5 to $CASCADE_FOREIGN: expected 'inet $E2E_EXIT_IP', got '${got:-no answer}'" || status=1
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  got=$(timeout 30 ssh "${ssh_opts[@]}" "awgsocks@$E2E_ENTRY_IP" id 2>/dev/null) || true
  [[ $got != *uid=* ]] || e2e_fail "the SOCKS5 account ran a command: $got" || status=1
  return "$status"
}
