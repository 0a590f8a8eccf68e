#!/bin/bash
# Checks of a working cascade, shared by the end-to-end tests. Source it after testbed.sh.

# cascade_hosts <IP list>: picks test addresses and gives them all to "home" and "inet":
#   CASCADE_LISTED   addresses in the list's first, middle and last network
#   CASCADE_OTHERS   two addresses outside the list
#   CASCADE_SPARE    a third address outside the list, for a changed list to add
# CASCADE_DIRECT and CASCADE_FOREIGN are the first of each, the pair that most checks probe.
cascade_hosts() {
  local picked address
  picked=$(python3 "$E2E_DIR/probe.py" pick-hosts --list "$1") || e2e_fail "no test addresses from $1" || return 1
  read -r -a CASCADE_LISTED <<<"$(sed -n 1p <<<"$picked")"
  read -r -a CASCADE_OTHERS <<<"$(sed -n 2p <<<"$picked")"
  CASCADE_SPARE=$(sed -n 3p <<<"$picked")
  CASCADE_DIRECT=${CASCADE_LISTED[0]}
  CASCADE_FOREIGN=${CASCADE_OTHERS[0]}
  # Where each address may ever arrive (cascade_check_no_leak).
  CASCADE_HOME_ONLY=("${CASCADE_LISTED[@]}")
  CASCADE_INET_ONLY=("${CASCADE_OTHERS[@]}" "$CASCADE_SPARE")
  e2e_log "listed addresses ${CASCADE_LISTED[*]}, others ${CASCADE_OTHERS[*]}, spare $CASCADE_SPARE"
  for address in "${CASCADE_LISTED[@]}" "${CASCADE_OTHERS[@]}" "$CASCADE_SPARE"; do
    e2e_add_test_host "$address"
  done
}

# cascade_now_listed <address>: a changed list took the spare address in; from now on it may arrive
# at home too (the probes after the change show that it does, and only there).
cascade_now_listed() { CASCADE_HOME_ONLY+=("$1"); }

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
# With the AmneziaWG link up, its two ends must also pair.
cascade_check_paths() {
  cascade_expect_path "$CASCADE_DIRECT" "home $E2E_ENTRY_IP" "$1" &&
    cascade_expect_path "$CASCADE_FOREIGN" "inet $E2E_EXIT_IP" "$1" || return 1
  if e2e_exec entry "systemctl is-active -q awg-quick@awg1" 30; then
    cascade_check_link_pairing || return 1
  fi
}

# The entry server's link interface awg1 pairs with the exit server's awg0.
cascade_check_link_pairing() {
  local exit_conf link_conf
  exit_conf=$(e2e_exec exit "cat /etc/amnezia/amneziawg/awg0.conf") &&
    link_conf=$(e2e_exec entry "cat /etc/amnezia/amneziawg/awg1.conf") || return 1
  e2e_check_awg_pairing "the link (entry awg1, exit awg0)" "$exit_conf" "$link_conf"
}

# The whole list <file> is loaded: the entry server's set holds as many networks as the list, and
# addresses in its first, middle and last networks leave at home, the others abroad.
cascade_check_whole_list() {
  local want have address
  want=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1], encoding="utf-8-sig"))))' "$1")
  have=$(e2e_exec entry "ipset list -t rer-azezodo-direct" | sed -n 's/^Number of entries: //p')
  [[ $have == "$want" ]] || e2e_fail "the direct set holds ${have:-no} entries, the list $want networks" || return 1
  for address in "${CASCADE_LISTED[@]}"; do
    cascade_expect_path "$address" "home $E2E_ENTRY_IP" 60 || return 1
  done
  for address in "${CASCADE_OTHERS[@]}"; do
    cascade_expect_path "$address" "inet $E2E_EXIT_IP" 60 || return 1
  done
}

# Nothing may ever arrive on the wrong side: listed addresses only at home, others only abroad.
cascade_check_no_leak() {
  local bad
  bad=$(e2e_arrivals home | awk -v allowed="${CASCADE_HOME_ONLY[*]}" 'BEGIN { split(allowed, a, " "); for (i in a) ok[a[i]] = 1 } !($1 in ok)')
  bad+=$(e2e_arrivals inet | awk -v allowed="${CASCADE_INET_ONLY[*]}" 'BEGIN { split(allowed, a, " "); for (i in a) ok[a[i]] = 1 } !($1 in ok)')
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

# UFW turns away the seventh new SSH connection from one address within 30 s ("Connection
# refused"), as after a few engine runs, and every refused attempt counts as one more: a second try
# comes only once the 30 s have passed.

# _socks_session <local port>: an `ssh -D` session of the SOCKS5 account (ssh_opts of the caller)
# whose local listener is up, its process in SOCKS_PID.
_socks_session() {
  local try listening
  for try in 1 2; do
    ((try == 1)) || sleep 31
    ssh "${ssh_opts[@]}" -N -D "127.0.0.1:$1" "awgsocks@$E2E_ENTRY_IP" 2>/dev/null &
    SOCKS_PID=$!
    listening=$((SECONDS + 20))
    while ((SECONDS < listening)) && kill -0 "$SOCKS_PID" 2>/dev/null; do
      ss -Hltn "sport = :$1" | grep -q . && return 0
      sleep 0.5
    done
    kill "$SOCKS_PID" 2>/dev/null || true
    wait "$SOCKS_PID" 2>/dev/null || true
  done
  e2e_fail "no SSH SOCKS5 session of awgsocks to the entry server"
}

# cascade_check_socks <private key> [URL...]: the restricted SOCKS5 account of the entry server,
# reached from the host with `ssh -D` as its users do: its connections are split like the VPN
# clients', it reaches none of the given HTTP services of the entry server itself (each must answer
# there, so that its refusal proves something), and it runs no command.
cascade_check_socks() {
  local key=$1 port pid got own status=0
  shift
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  local ssh_opts=(-F /dev/null -i "$key" -o IdentitiesOnly=yes -o BatchMode=yes
    -o UserKnownHostsFile="$E2E_RUN/known_hosts" -o StrictHostKeyChecking=yes -o ConnectTimeout=10)
  _socks_session "$port" || return 1
  pid=$SOCKS_PID
  _socks_probe() { got=$(timeout 15 python3 "$E2E_DIR/probe.py" probe --socks "127.0.0.1:$port" --host "$1" --port "$E2E_ECHO_PORT" 2>/dev/null); }
  e2e_wait_until 30 _socks_probe "$CASCADE_DIRECT" || true
  [[ $got == "home $E2E_ENTRY_IP" ]] || e2e_fail "SOCKS5 to $CASCADE_DIRECT: expected 'home $E2E_ENTRY_IP', got '${got:-no answer}'" || status=1
  _socks_probe "$CASCADE_FOREIGN" || true
  [[ $got == "inet $E2E_EXIT_IP" ]] || e2e_fail "SOCKS5 to $CASCADE_FOREIGN: expected 'inet $E2E_EXIT_IP', got '${got:-no answer}'" || status=1
  for own in "$@"; do
    e2e_exec entry "curl -sS -o /dev/null --max-time 10 $own" 30 ||
      e2e_fail "$own does not answer on the entry server itself, so its refusal would prove nothing" || status=1
    ! curl -sS -o /dev/null --max-time 10 --socks5 "127.0.0.1:$port" "$own" 2>/dev/null ||
      e2e_fail "the SOCKS5 account reached the entry server's own $own" || status=1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  got=$(timeout 30 ssh "${ssh_opts[@]}" "awgsocks@$E2E_ENTRY_IP" id 2>&1) || true
  if [[ $got == *"Connection refused"* ]]; then
    sleep 31
    got=$(timeout 30 ssh "${ssh_opts[@]}" "awgsocks@$E2E_ENTRY_IP" id 2>&1) || true
  fi
  [[ $got == *"This account is currently not available."* && $got != *uid=* ]] ||
    e2e_fail "the SOCKS5 account was not refused a command: ${got:-no output}" || status=1
  return "$status"
}
