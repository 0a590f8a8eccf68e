#!/bin/bash
# The owner's main path from the browser: the real control service runs a provisioning job for the
# two test servers. In headless Chromium the owner describes the pair (the defaults, and the Happ
# ingress on), starts the job with both root passwords (the service has no key for them, as on
# freshly rented servers), checks and accepts both host keys and follows the job to "success". In
# the same browser session, through the service's relay to the entry server's device panel, the
# owner adds an AmneziaWG device "laptop" and a Happ device "phone", downloads the laptop's
# profile, makes a subscription of the phone, fetches its link with curl and revokes it
# (job_ui.mjs). Then:
#   - the downloaded profile, brought up on the client, shows the split, and nothing leaves the
#     wrong way;
#   - the device panel answers on the entry server's loopback with its token, the WireGuard
#     ingress listens, the Happ ingress (the Xray stand-in) listens with the phone as its client;
#   - a WireGuard device added on the panel takes the split through the WireGuard ingress;
#   - the service stored both host keys as the servers have them;
#   - neither password appears in the job's log, in any reply the browser received, in the
#     service's output or in its folder;
#   - the relay kept one SSH connection to the entry server, whose Fail2Ban never counted the
#     service's address as failing and does not ban it; five wrong passwords from another address
#     of the testbed get that one banned through UFW.
#
# Exit status 77 (skipped; with CI set, 1) where this machine cannot boot containers or the service
# is not built.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=testbed.sh
. "$here/testbed.sh"
# shellcheck source=cascade_checks.sh
. "$here/cascade_checks.sh"

build=$(cd "${E2E_BUILD:-$here/../../build}" && pwd)
e2e_skip_unless_runnable "$build/bin/quoltvpn-control"
control=$(e2e_program "$build" quoltvpn-control)

service_pid=""
stop_service() {
  if [[ -n $service_pid ]]; then
    kill -INT "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
  fi
}
finish() {
  local status=$?
  trap - EXIT
  stop_service
  e2e_down
  e2e_log "finished with status $status"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

e2e_up

# The service runs from a prefix of its own, as installed, with a throw-away HOME whose known_hosts
# starts empty and no SSH agent: only the passwords of the job can log it in.
prefix=$E2E_RUN/prefix
home=$E2E_RUN/control-home
data=$E2E_RUN/control-data
out=$E2E_RUN/job
rm -rf "$prefix" "$home" "$data" "$out"
install -d -m 0700 "$home" "$data" "$out" "$prefix/bin" "$prefix/share"
cp "$control" "$prefix/bin/"
e2e_resources "$build" "$control" "$prefix"
token=$(head -c 30 /dev/urandom | base64 | tr '+/' '-_')
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
service_log=$E2E_RUN/control.log
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" LANG=C.UTF-8 QUOLT_TOKEN="$token" \
  "$prefix/bin/quoltvpn-control" --data "$data" --port "$port" >"$service_log" 2>&1 &
service_pid=$!
e2e_wait_until 20 grep -qx "QuoltVPN control listening" "$service_log" ||
  e2e_fail "the control service did not start ($service_log)"

fingerprints=$(ssh-keygen -lf "$E2E_RUN/known_hosts" | awk '{print $3, $2}')
e2e_log "the owner provisions the pair in the browser, then adds devices and a subscription"
QUOLT_URL="http://127.0.0.1:$port/" QUOLT_TOKEN="$token" \
  E2E_ENTRY_IP="$E2E_ENTRY_IP" E2E_EXIT_IP="$E2E_EXIT_IP" \
  E2E_ENTRY_PASSWORD_FILE="$(e2e_password_file entry)" E2E_EXIT_PASSWORD_FILE="$(e2e_password_file exit)" \
  E2E_FINGERPRINTS="$fingerprints" E2E_OUT="$out" E2E_JOB_MINUTES=40 \
  timeout --kill-after=10 2700 node "$here/job_ui.mjs" ||
  e2e_fail "the owner's path in the browser failed (log: $out/job-log.txt, service: $service_log)"
grep -qxF "DONE: both servers configured. Check transport service and client public IPs." "$out/job-log.txt" ||
  e2e_fail "the job's log lacks the engine's last line"
grep -qF "Panel installed at http://127.0.0.1:8787" "$out/job-log.txt" ||
  e2e_fail "the job's log lacks the panel's line"
grep -qF "Happ ingress configured" "$out/job-log.txt" ||
  e2e_fail "the job's log lacks the Happ ingress's line"

e2e_log "the cascade that the job set up, with the profile the owner downloaded"
e2e_client_up "$out/laptop.conf"
cascade_hosts "$prefix/share/quoltvpn/server/amnezia-ip.json"
cascade_check_paths 90
cascade_check_no_leak

e2e_log "the devices as the entry server holds them"
# The stand-in Xray serves the Happ ingress: it checks the configuration that the installer wrote
# with the phone as its one client, and relays plain VLESS on the pair's Happ port (no REALITY:
# the phone's link is checked for its form and its client id, and a connection made with that id
# shows which way the ingress's traffic leaves).
grep -qF "\"GET /xray/$(python3 "$here/standin/xray_archive.py" name) HTTP/1.1\" 200" "$E2E_RUN/http.log" ||
  e2e_fail "the Happ installer did not download the stand-in Xray from $E2E_XRAY_SOURCE"
e2e_exec entry "systemctl is-active -q quolt-happ" || e2e_fail "the Happ ingress does not run"
e2e_exec entry "ss -H -ltn sport = :2443 | grep -q ." || e2e_fail "the Happ ingress does not listen on 2443"
phone_id=$(e2e_exec entry "python3 -" <<'PY'
import json
store = json.load(open("/etc/rer-azezodo/devices.json"))
kinds = {d["name"]: d["kind"] for d in store["devices"]}
assert kinds.get("laptop") == "awg" and kinds.get("phone") == "happ", kinds
config = json.load(open("/etc/rer-azezodo/happ/config.json"))
clients = config["inbounds"][0]["settings"]["clients"]
assert [c["email"] for c in clients] == ["phone"], clients
print(clients[0]["id"])
PY
) || e2e_fail "the entry server's devices or Xray clients are not laptop (awg) and phone (happ)"
grep -qE "^vless://$phone_id@$E2E_ENTRY_IP:2443\?" "$out/phone.txt" ||
  e2e_fail "the phone's link is not for its client id at $E2E_ENTRY_IP:2443"

# shellcheck disable=SC2016 # expanded on the server
e2e_exec entry 'test "$(stat -c %a /etc/rer-azezodo/panel.token)" = 600 &&
  curl -fsS -o /dev/null -H "Authorization: Bearer $(cat /etc/rer-azezodo/panel.token)" http://127.0.0.1:8787/api/status' ||
  e2e_fail "the device panel does not answer with its 0600 token"
[[ $(e2e_exec entry "wg show wg0 listen-port") == 51822 ]] || e2e_fail "the WireGuard ingress does not listen on 51822"

e2e_log "connections through the Happ ingress, as the phone, take the split and never reach the entry server itself"
happ_probe() { # host port
  timeout 20 python3 "$here/probe.py" probe --vless "$E2E_ENTRY_IP:2443" --id "$phone_id" --host "$1" --port "$2" 2>/dev/null
}
got=$(happ_probe "$CASCADE_DIRECT" "$E2E_ECHO_PORT") || true
[[ $got == "home $E2E_ENTRY_IP" ]] || e2e_fail "through the Happ ingress to $CASCADE_DIRECT: got '${got:-no answer}'"
got=$(happ_probe "$CASCADE_FOREIGN" "$E2E_ECHO_PORT") || true
[[ $got == "inet $E2E_EXIT_IP" ]] || e2e_fail "through the Happ ingress to $CASCADE_FOREIGN: got '${got:-no answer}'"
happ_logged() { e2e_exec entry "journalctl -u quolt-happ -o cat | grep -q$1F '$2'"; }
e2e_wait_until 10 happ_logged x "xray stand-in: phone -> $CASCADE_FOREIGN:$E2E_ECHO_PORT" ||
  e2e_fail "the Happ ingress did not carry the phone's connection to $CASCADE_FOREIGN"
# The device panel answers on loopback (above); through the ingress it must not.
! happ_probe 127.0.0.1 8787 >/dev/null || e2e_fail "a Happ client reached the entry server's own 127.0.0.1:8787"
e2e_wait_until 10 happ_logged "" "xray stand-in: phone -> 127.0.0.1:8787: cannot connect" ||
  e2e_fail "the Happ ingress did not try, and fail, to reach 127.0.0.1:8787 for the phone"
cascade_check_no_leak

e2e_log "a WireGuard device, added on the device panel, takes the split through the WireGuard ingress"
# shellcheck disable=SC2016 # expanded on the server
e2e_exec entry 'header="Authorization: Bearer $(cat /etc/rer-azezodo/panel.token)"
  curl -fsS -o /dev/null -H "$header" -H "Content-Type: application/json" -d "{\"name\": \"desk\", \"kind\": \"wg\"}" http://127.0.0.1:8787/api/update &&
  curl -fsS -H "$header" http://127.0.0.1:8787/api/profile/desk/conf' >"$out/desk.conf" ||
  e2e_fail "the device panel did not add the WireGuard device desk"
grep -qE "^Endpoint = $E2E_ENTRY_IP:51822\$" "$out/desk.conf" || e2e_fail "desk's profile does not point at the WireGuard ingress"
e2e_client_down
e2e_client_up "$out/desk.conf"
cascade_check_paths 90
cascade_check_no_leak

while read -r line; do
  grep -qxF "$line" "$E2E_RUN/known_hosts" || e2e_fail "the service stored a host key that no server has: $line"
done <"$home/.ssh/known_hosts"
for ip in "$E2E_ENTRY_IP" "$E2E_EXIT_IP"; do
  grep -q "^$ip " "$home/.ssh/known_hosts" || e2e_fail "the service did not store $ip's host key"
done

# grep's status 2 (a file it cannot read) must not pass for "not found".
for server in entry exit; do
  status=0
  grep -rqF -f "$(e2e_password_file "$server")" "$out/job-log.txt" "$out/job-view.json" "$out/replies.txt" "$service_log" "$data" "$home" || status=$?
  ((status == 1)) || e2e_fail "the $server server's root password was found where it must not be, or a file to search is missing (grep status $status)"
done
e2e_log "the relay's SSH connections and Fail2Ban"
# Every panel request of the browser went through the service's relay after the job had ended
# (job_ui.mjs noted when): over one kept SSH connection, one login. A second is allowed for a
# connection that the server closed in between; one per request would be many more.
logins=$(e2e_exec entry "journalctl -q -o cat -u ssh.service --since @$(cat "$out/relay-since")" |
  grep -c "^Accepted [a-z-]* for root from ${E2E_HOST_IP//./\\.} " || true)
e2e_log "the relay logged in $logins time(s)"
((logins >= 1 && logins <= 2)) || e2e_fail "the relay logged in to the entry server $logins times"
e2e_exec entry "systemctl is-active -q fail2ban" || e2e_fail "fail2ban does not run on the entry server"
banned=$(e2e_banned entry) || e2e_fail "fail2ban-client cannot tell the sshd jail's bans"
! grep -qxF "$E2E_HOST_IP" <<<"$banned" || e2e_fail "the entry server bans the service's address $E2E_HOST_IP"
failures=$(e2e_failures_from entry "$E2E_HOST_IP")
e2e_log "the sshd jail counted $failures failed login(s) from $E2E_HOST_IP"
((failures <= 2)) || e2e_fail "the sshd jail counted $failures failed logins from the service's address"

e2e_log "Fail2Ban, which the installer enabled, bans a password guesser through UFW"
e2e_check_ban inet entry
e2e_check_not_banned

e2e_log "passed"
