#!/bin/bash
# The setup engine provisions the two test servers itself, as it does rented ones: the real
# quoltvpn-setup from the build, with the testbed's key, a throw-away HOME (its known_hosts starts
# empty, so both host keys are confirmed on the way) and its own copy of the resource folder (the
# local client profiles land there). After each flow the client probes check the split.
#
#   0. the servers take their root passwords; the installer refuses bad input before any step,
#      3.1 among it on the servers' Debian 12 kernel
#   1. full installation, link awg: what the installer leaves (Fail2Ban and the IP options rule
#      too), the client manager, the whole list loaded, the split; the guard holds across a reboot
#      of the entry server; the split comes back after a reboot of the exit server
#   2. an exit server whose sshd does not let root in refuses the SSH link, leaving no drop-in
#   3. a second full installation changes nothing that clients hold
#   4. --switch-link ssh and back to awg; --upgrade-services without touching the exit server;
#      --update-list with a changed list; --enable-auto-update; --enable-ssh-socks: the SOCKS5
#      user's traffic is split and never reaches the entry server itself, a repeat leaves sshd
#      alone
#   5. the device panel: refused while another process holds its port, then with VPN access it
#      answers the VPN client on the AmneziaWG address and nobody else
#   6. full installation with link ssh; the split comes back after a reboot of the entry server
#   7. on fresh servers, the installer's awkward ways: a reboot during a stage (no status) and one
#      later than the engine's pause, after the status; then a stage that fails, and an
#      installation that needs more than five stages
# Every part ends with the host, which the engine logs in from, banned on neither server.
#
# Exit status 77 (skipped; with CI set, 1) where this machine cannot boot containers or the engine
# is not built.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=testbed.sh
. "$here/testbed.sh"
# shellcheck source=cascade_checks.sh
. "$here/cascade_checks.sh"

build=$(cd "${E2E_BUILD:-$here/../../build}" && pwd)
e2e_skip_unless_runnable "$build/bin/quoltvpn-setup"
engine=$(e2e_program "$build" quoltvpn-setup)

trap 'status=$?; trap - EXIT; e2e_down; e2e_log "finished with status $status"; exit $status' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

t0=$SECONDS
phase() { e2e_log "== $* (at $((SECONDS - t0)) s)"; }

# The engine runs from a prefix of its own: <prefix>/bin and <prefix>/share/quoltvpn, as installed.
prepare_engine() {
  prefix=$E2E_RUN/prefix
  engine_home=$E2E_RUN/engine-home
  rm -rf "$prefix" "$engine_home"
  install -d -m 0700 "$engine_home" "$prefix/bin" "$prefix/share"
  cp "$engine" "$prefix/bin/"
  e2e_resources "$build" "$engine" "$prefix"
  clients_dir=$prefix/share/quoltvpn/server/clients
  list=$prefix/share/quoltvpn/server/amnezia-ip.json
  runs=0
}

# run_engine <answers> <options...>: the engine with the answers on its standard input; its output
# goes to $E2E_RUN/engine-<n>.log, whose path is left in $engine_log. Returns the engine's status.
run_engine() {
  local answers=$1 status=0
  shift
  runs=$((runs + 1))
  engine_log=$E2E_RUN/engine-$runs.log
  e2e_log "quoltvpn-setup $*"
  printf '%s' "$answers" | env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$engine_home" LANG=C.UTF-8 \
    timeout --kill-after=10 3000 "$prefix/bin/quoltvpn-setup" \
    --entry "$E2E_ENTRY_IP" --key "$E2E_RUN/id_ed25519" "$@" >"$engine_log" 2>&1 || status=$?
  e2e_log "quoltvpn-setup ended with status $status (log $engine_log)"
  return "$status"
}

# expect_engine <status> <answers> <options...>: fails unless the engine ends with that status.
expect_engine() {
  local want=$1 status=0
  shift
  run_engine "$@" || status=$?
  if ((status != want)); then
    tail -n 40 "$engine_log" >&2
    e2e_fail "quoltvpn-setup $* ended with status $status, expected $want"
    return 1
  fi
}

logged() { grep -qF -- "$1" "$engine_log" || e2e_fail "the engine did not print '$1' ($engine_log)"; }

# The client profiles the engine downloads and the servers' interfaces hold private keys, and the
# engine logs in with the testbed's key; its output holds none of them.
no_private_keys_logged() {
  local keys=$E2E_RUN/private-keys server
  (
    umask 077
    # Not every folder holds profiles on every server: a missing one is no failure here.
    {
      cat "$clients_dir"/*.conf 2>/dev/null || true
      for server in entry exit; do
        e2e_exec "$server" "cat /etc/amnezia/amneziawg/*.conf /etc/wireguard/*.conf /root/awg/*.conf 2>/dev/null; true"
      done
    } | sed -n 's/^PrivateKey *= *//p' | sort -u >"$keys"
    sed '1d;$d' "$E2E_RUN/id_ed25519" >>"$keys"
  )
  (($(grep -c '^[A-Za-z0-9+/]\{43\}=$' "$keys") >= 2)) || e2e_fail "too few WireGuard private keys found to look for ($keys)" || return 1
  ! grep -qF -f "$keys" "$E2E_RUN"/engine-*.log || e2e_fail "a private key reached the engine's output"
}

# sshd as it runs: its main process and its listening sockets. A reload makes sshd close its
# sockets and execute itself again (same process, new sockets); a restart makes a new process.
sshd_instance() {
  e2e_exec entry "systemctl show -P MainPID ssh.service; ss -Hltne 'sport = :22' | grep -o 'ino:[0-9]*' | sort"
}

# A new testbed starts a new run folder: the logs of the part before are kept beside it, once no
# server bans the host the engine logs in from.
save_logs() {
  e2e_check_not_banned
  local dir=$E2E_RUN-logs/$1 server
  rm -rf "$dir"
  install -d -m 0700 "$dir"
  cp "$E2E_RUN"/engine-*.log "$dir/" 2>/dev/null || true
  for server in entry exit; do
    cp "$E2E_RUN/$server/console.log" "$dir/$server-console.log" 2>/dev/null || true
  done
}

client_up() {
  e2e_client_down
  [[ $(stat -c %a "$clients_dir") == 700 && $(stat -c %a "$clients_dir/pc.conf") == 600 ]] ||
    e2e_fail "local client profiles not 0700/0600"
  e2e_client_up "$clients_dir/pc.conf"
}

link_of_state() { e2e_exec entry "python3 -c 'import json; print(json.load(open(\"/etc/rer-azezodo/state.json\"))[\"link\"])'"; }

installer_runs() { e2e_exec "$1" "grep -c ' start boot=' /var/log/amneziawg-standin/runs.log || true"; }

digests() { # what clients hold
  e2e_exec entry "sha256sum /etc/amnezia/amneziawg/awg0.conf /root/awg/pc.conf"
  e2e_exec exit "sha256sum /etc/amnezia/amneziawg/awg0.conf /root/awg/cascade_entry.conf"
}

# ----------------------------------------------------------------------------------------------
phase "testbed"
e2e_up
prepare_engine

# ----------------------------------------------------------------------------------------------
phase "servers as rented ones"
# Root logins with the password work, as on rented servers.
for server in entry exit; do
  [[ $(stat -c %a "$(e2e_password_file "$server")") == 600 ]] || e2e_fail "$server: password file not 0600"
  [[ $(e2e_ssh_password "$server" "id -u") == 0 ]] || e2e_fail "$server: root login with the password failed"
done
# The installer refuses bad input before any step.
status=0
e2e_ssh exit "curl -fsS -o /tmp/i.sh $E2E_INSTALLER_URL && bash /tmp/i.sh --yes --protocol=4.0" 60 || status=$?
((status == 1)) || e2e_fail "installer accepted --protocol=4.0 (status $status)"
e2e_exec exit "test ! -e /root/awg/setup_state" || e2e_fail "a refused run left a setup state"
# The servers run Debian 12's kernel, whatever runs the tests: too old for the 3.1 generation.
status=0
out=$(e2e_ssh exit "bash /tmp/i.sh --yes --protocol=3.1" 60 2>&1) || status=$?
if ((status != 1)) || [[ $out != *"требует ядро 6.7"*"$E2E_KERNEL"* ]]; then
  e2e_fail "installer did not refuse --protocol=3.1 on kernel $E2E_KERNEL (status $status)"
fi

# ----------------------------------------------------------------------------------------------
phase "full installation, link awg"
expect_engine 0 $'YES\nYES\nINSTALL\n' --exit "$E2E_EXIT_IP" --link awg --clients pc
logged "DONE: both servers configured. Check transport service and client public IPs."
# What the installer leaves: the generation's settings, the default clients, UFW on, no setup state.
for spec in "entry 172.16.17.1/24 51820" "exit 172.16.61.1/24 51821"; do
  read -r server subnet port <<<"$spec"
  conf=$(e2e_exec "$server" "cat /etc/amnezia/amneziawg/awg0.conf")
  grep -qx "Address = $subnet" <<<"$conf" || e2e_fail "$server: awg0.conf lacks Address = $subnet"
  ! grep -q "^HeaderProtectionKey = " <<<"$conf" || e2e_fail "$server: a HeaderProtectionKey for protocol 2.0"
  [[ $(e2e_exec "$server" "awg show awg0 listen-port") == "$port" ]] || e2e_fail "$server: awg0 does not listen on $port"
  [[ $(e2e_exec "$server" "bash /root/awg/manage_amneziawg.sh list | grep -xE 'my_(phone|laptop)'") == $'my_phone\nmy_laptop' ]] ||
    e2e_fail "$server: default clients missing"
  e2e_exec "$server" "[ \"\$(stat -c %a /etc/amnezia/amneziawg/awg0.conf)\" = 600 ] && test ! -e /root/awg/setup_state && ufw status | grep -q 'Status: active'" ||
    e2e_fail "$server: awg0.conf not 0600, setup state left or UFW inactive"
  # Fail2Ban's sshd jail runs, and TCP with IP options is dropped in the raw table.
  e2e_exec "$server" "systemctl is-active -q fail2ban && fail2ban-client status sshd >/dev/null && iptables -t raw -S PREROUTING | grep -q -- '-m u32 .* -j DROP'" ||
    e2e_fail "$server: Fail2Ban's sshd jail or the IP options rule is missing"
done
# The installer wiped the package lists; the exit server has run no apt-get since.
e2e_exec exit "test -z \"\$(ls -A /var/lib/apt/lists)\"" || e2e_fail "exit: package lists left"
for spec in "entry 3" "exit 5"; do
  read -r server want_runs <<<"$spec"
  # Both host keys confirmed and stored as the testbed made them.
  ip=$(e2e_ip_of "$server")
  stored=$(grep -F "$ip " "$engine_home/.ssh/known_hosts") || e2e_fail "$server's host key not in the engine's known_hosts"
  while read -r line; do
    grep -qxF "$line" "$E2E_RUN/known_hosts" || e2e_fail "the engine stored a host key that $server does not have: $line"
  done <<<"$stored"
  # Three installer runs (and the two refused ones on the exit server) and two reboots.
  [[ $(e2e_boots "$server") == 3 && $(installer_runs "$server") == "$want_runs" ]] ||
    e2e_fail "$server: $(e2e_boots "$server") boots and $(installer_runs "$server") installer runs, expected 3 and $want_runs"
done
# The manager as upstream's: an existing peer name exits 1 and changes nothing; removal asks
# unless told not to.
manager() { # status command
  local status=0
  e2e_exec entry "$2" >/dev/null 2>&1 || status=$?
  ((status == $1)) || e2e_fail "'$2' exited $status, expected $1"
}
conf_sum=$(e2e_exec entry "sha256sum /etc/amnezia/amneziawg/awg0.conf")
manager 1 "bash /root/awg/manage_amneziawg.sh add pc"
manager 0 "bash /root/awg/manage_amneziawg.sh add spare"
manager 1 "AWG_STRICT_CONFIRM=1 bash /root/awg/manage_amneziawg.sh remove spare"
manager 0 "AWG_STRICT_CONFIRM=1 AWG_YES=1 bash /root/awg/manage_amneziawg.sh remove spare"
manager 1 "bash /root/awg/manage_amneziawg.sh remove spare"
[[ $(e2e_exec entry "sha256sum /etc/amnezia/amneziawg/awg0.conf") == "$conf_sum" ]] ||
  e2e_fail "a refused add, or an add and a remove, left awg0.conf changed"
[[ $(link_of_state) == awg ]] || e2e_fail "state.json does not name the awg link"
client_up
cascade_hosts "$list"
cascade_check_paths 90
cascade_check_whole_list "$list"
cascade_check_no_leak

phase "guard across a reboot of the entry server"
cascade_check_guard_reboot 172.16.17.1 awg-quick@awg1

phase "the exit server reboots"
e2e_reboot exit 120
cascade_check_paths 120
cascade_check_no_leak

# ----------------------------------------------------------------------------------------------
phase "exit server without root logins refuses the SSH link"
# sshd reads the new setting (sshd -T) while the running daemon, not reloaded, still lets us in.
e2e_exec exit "printf 'PermitRootLogin no\n' >/etc/ssh/sshd_config.d/00-e2e-no-root.conf"
expect_engine 1 "" --exit "$E2E_EXIT_IP" --switch-link ssh
logged "Exit: sshd does not permit root key+TUN"
e2e_exec exit "test ! -e /etc/ssh/sshd_config.d/05-rer-azezodo-tunnel.conf" || e2e_fail "the SSH link's drop-in was left behind"
[[ $(link_of_state) == awg ]] || e2e_fail "a refused switch changed the routing state"
e2e_exec exit "rm -f /etc/ssh/sshd_config.d/00-e2e-no-root.conf"
cascade_check_paths 30

# ----------------------------------------------------------------------------------------------
phase "second full installation"
before=$(digests)
expect_engine 0 $'INSTALL\n' --exit "$E2E_EXIT_IP" --link awg --clients pc
logged "Entry: AmneziaWG already running; not overwriting it"
logged "Exit: AmneziaWG already running; not overwriting it"
[[ $(digests) == "$before" ]] || e2e_fail "a second installation changed what clients hold"
cascade_check_paths 60
cascade_check_no_leak

# ----------------------------------------------------------------------------------------------
phase "switch to the SSH link and back"
expect_engine 0 "" --exit "$E2E_EXIT_IP" --switch-link ssh
logged "Switched foreign transport to SSH"
[[ $(link_of_state) == ssh ]] || e2e_fail "state.json does not name the ssh link"
e2e_exec entry "systemctl is-active -q rer-azezodo-ssh.service" || e2e_fail "the SSH link is not active"
cascade_check_paths 90
expect_engine 0 "" --exit "$E2E_EXIT_IP" --switch-link awg
logged "Switched foreign transport to AWG"
[[ $(link_of_state) == awg ]] || e2e_fail "state.json does not name the awg link"
cascade_check_paths 90
cascade_check_no_leak

phase "maintenance actions"
accepted() { e2e_exec exit "journalctl -u ssh.service --no-pager -o cat | grep -c '^Accepted .* from $E2E_HOST_IP ' || true"; }
exit_logins=$(accepted)
expect_engine 0 "" --exit "$E2E_EXIT_IP" --upgrade-services
[[ $(accepted) == "$exit_logins" ]] || e2e_fail "--upgrade-services logged in to the exit server"
cascade_check_paths 60

# A changed list: the spare address's network is added.
changed_list=$E2E_RUN/changed-list.json
python3 - "$list" "$CASCADE_SPARE" "$changed_list" <<'PY'
import ipaddress, json, sys
networks = json.load(open(sys.argv[1], encoding="utf-8-sig"))
networks.append({"hostname": str(ipaddress.ip_network(sys.argv[2] + "/24", strict=False))})
json.dump(networks, open(sys.argv[3], "w"), indent=1)
PY
cascade_expect_path "$CASCADE_SPARE" "inet $E2E_EXIT_IP" 30
expect_engine 0 "" --update-list --list "$changed_list"
logged "JSON list updated atomically"
e2e_exec entry "cmp -s /etc/rer-azezodo/amnezia-ip.json.bak - && ! ls /etc/rer-azezodo/amnezia-ip.json.new-* 2>/dev/null" <"$list" ||
  e2e_fail "--update-list did not keep the list before as .bak, or left a staged list"
e2e_exec entry "cmp -s /etc/rer-azezodo/amnezia-ip.json -" <"$changed_list" ||
  e2e_fail "--update-list did not put the changed list in place"
cascade_now_listed "$CASCADE_SPARE"
cascade_expect_path "$CASCADE_SPARE" "home $E2E_ENTRY_IP" 60
cascade_check_whole_list "$changed_list"

e2e_exec entry "systemctl disable -q --now rer-azezodo-update.timer"
expect_engine 0 "" --enable-auto-update
e2e_exec entry "systemctl is-enabled -q rer-azezodo-update.timer && systemctl is-active -q rer-azezodo-update.timer" ||
  e2e_fail "--enable-auto-update left the daily timer off"
cascade_check_paths 60
cascade_check_no_leak

phase "SSH SOCKS5 access"
# A web service of the entry server's own, on every address: the SOCKS5 account must reach it
# neither on loopback nor on the server's public address. It holds the device panel's port, which
# the panel's installation below finds taken.
e2e_exec entry "systemd-run --quiet --unit=e2e-squatter python3 -m http.server 8787 --bind 0.0.0.0 --directory /srv"
e2e_wait_until 15 e2e_exec entry "ss -Hltn 'sport = :8787' | grep -q ." || e2e_fail "the web service on 8787 did not start"
ssh-keygen -q -t ed25519 -N '' -C 'operator@laptop' -f "$E2E_RUN/socks_key"
expect_engine 0 "" --enable-ssh-socks --socks-public-key "$E2E_RUN/socks_key.pub"
logged "Entry SOCKS5 ready. Client: ssh -N -D 127.0.0.1:1080 awgsocks@$E2E_ENTRY_IP"
cascade_check_socks "$E2E_RUN/socks_key" "http://127.0.0.1:8787/" "http://$E2E_ENTRY_IP:8787/"
# A repeat finds its block in place: sshd is neither reloaded nor restarted. It waits out the
# servers' limit of six new SSH connections in 30 s, which the engine and the SOCKS client used.
sleep 30
sshd_before=$(sshd_instance)
expect_engine 0 "" --enable-ssh-socks --socks-public-key "$E2E_RUN/socks_key.pub"
[[ $(sshd_instance) == "$sshd_before" ]] || e2e_fail "a repeat of the SOCKS action reloaded or restarted sshd"
cascade_check_no_leak

phase "device panel: a dead service, then VPN access"
# The panel's unit starts, its process dies at once (the port is taken): the run fails and says why.
expect_engine 1 "" --exit "$E2E_EXIT_IP" --upgrade-services --enable-panel
logged "rer-azezodo-panel is not serving TCP port 8787. Entry log:"
logged "cannot listen on 127.0.0.1:8787: Address already in use"
e2e_exec entry "systemctl stop e2e-squatter"
expect_engine 0 "" --exit "$E2E_EXIT_IP" --upgrade-services --panel-vpn-access
panel_header=$E2E_RUN/panel-header
(
  umask 077
  printf 'Authorization: Bearer %s\n' "$(e2e_exec entry "cat /etc/rer-azezodo/panel.token")" >"$panel_header"
)
panel_status() { # namespace [curl options]
  local ns=$1
  shift
  ip netns exec "qe2e-$ns" curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@" http://172.16.17.1:8787/api/status || true
}
# The VPN client reaches the panel on the entry server's AmneziaWG address, with its token only
# (once its tunnel has a new handshake, should the run have restarted awg0).
panel_lets_client_in() { [[ $(panel_status client -H "@$panel_header") == 200 ]]; }
e2e_wait_until 30 panel_lets_client_in || e2e_fail "the device panel does not answer the VPN client on 172.16.17.1:8787"
[[ $(panel_status client) == 401 ]] || e2e_fail "the device panel answered the VPN client without its token"
# A neighbour that routes that address to the entry server gets nothing.
ip -n qe2e-home route add 172.16.17.1/32 via "$E2E_ENTRY_IP"
got=$(panel_status home -H "@$panel_header")
ip -n qe2e-home route del 172.16.17.1/32 via "$E2E_ENTRY_IP"
[[ $got == 000 ]] || e2e_fail "the device panel answered a host outside the VPN ($got)"
cascade_check_paths 60

# ----------------------------------------------------------------------------------------------
phase "full installation, link ssh"
expect_engine 0 $'INSTALL\n' --exit "$E2E_EXIT_IP" --link ssh --clients pc
[[ $(link_of_state) == ssh ]] || e2e_fail "state.json does not name the ssh link"
cascade_check_paths 90
cascade_check_no_leak

phase "the entry server reboots with the SSH link"
e2e_reboot entry 120
e2e_wait_until 60 e2e_exec entry "systemctl is-active -q rer-azezodo-ssh.service" ||
  e2e_fail "the SSH link is not active after the reboot"
cascade_check_paths 120
cascade_check_no_leak
no_private_keys_logged

# ----------------------------------------------------------------------------------------------
# Fresh servers for the installer's awkward ways. The exit server reboots under a running stage;
# the entry server reboots only after a delay longer than the engine's pause.
phase "fresh servers: reboots without a status and late reboots"
save_logs cascade
e2e_preboot_hook() {
  echo reboot=during >>"$E2E_RUN/exit/root/etc/amneziawg-standin.conf"
  printf 'reboot=after\nreboot_delay=25\n' >>"$E2E_RUN/entry/root/etc/amneziawg-standin.conf"
}
e2e_up
prepare_engine
expect_engine 0 $'YES\nYES\nINSTALL\n' --exit "$E2E_EXIT_IP" --link awg --clients pc
for server in entry exit; do
  # No installer ever ran beside another one.
  ! e2e_exec "$server" "grep -q 'lock busy' /var/log/amneziawg-standin/runs.log" ||
    e2e_fail "$server: an installer was started while another one ran"
done
client_up
cascade_hosts "$list"
cascade_check_paths 90

phase "fresh servers: a failing stage, and more stages than five"
save_logs late-reboots
e2e_preboot_hook() {
  printf 'fail_run=2\nfail_status=7\n' >>"$E2E_RUN/exit/root/etc/amneziawg-standin.conf"
  echo stages=6 >>"$E2E_RUN/entry/root/etc/amneziawg-standin.conf"
}
e2e_up
prepare_engine
expect_engine 1 $'YES\nYES\nINSTALL\n' --exit "$E2E_EXIT_IP" --link awg
logged "Exit: upstream installer returned 7."
logged "dkms: сборка модуля, строка 60"
[[ $(installer_runs exit) == 2 ]] || e2e_fail "the engine went on after a failed stage"
# Without the switch the exit server's installation goes on where it stopped; the entry server
# then needs six stages.
e2e_exec exit "sed -i '/^fail_/d' /etc/amneziawg-standin.conf"
expect_engine 1 $'INSTALL\n' --exit "$E2E_EXIT_IP" --link awg
logged "Exit: AWG0 active"
logged "Entry: AmneziaWG was not ready after five stages. Inspect /root/awg/"
[[ $(installer_runs entry) == 5 ]] || e2e_fail "the entry installer ran $(installer_runs entry) times, expected 5"
no_private_keys_logged

save_logs installer-failures
phase "passed"
