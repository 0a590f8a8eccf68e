#!/bin/bash
# The owner's main path from the browser: the real control service runs a provisioning job for the
# two test servers. In headless Chromium the owner describes the pair, starts the job with both
# root passwords (the service has no key for them, as on freshly rented servers), checks and
# accepts both host keys and follows the job to "success". Then:
#   - a client of the entry server shows the split, and nothing leaves the wrong way;
#   - the device panel answers on the entry server's loopback with its token, and the WireGuard
#     ingress listens (both asked for by the pair's defaults);
#   - the service stored both host keys as the servers have them;
#   - neither password appears in the job's log, in any reply the browser received, in the
#     service's output or in its folder.
#
# Exit status 77 (skipped) where this machine cannot boot containers or the service is not built.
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
cp -rL "$build/share/quoltvpn" "$prefix/share/"
token=$(head -c 30 /dev/urandom | base64 | tr '+/' '-_')
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
service_log=$E2E_RUN/control.log
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" LANG=C.UTF-8 QUOLT_TOKEN="$token" \
  "$prefix/bin/quoltvpn-control" --data "$data" --port "$port" >"$service_log" 2>&1 &
service_pid=$!
e2e_wait_until 20 grep -qx "QuoltVPN control listening" "$service_log" ||
  e2e_fail "the control service did not start ($service_log)"

fingerprints=$(ssh-keygen -lf "$E2E_RUN/known_hosts" | awk '{print $3, $2}')
e2e_log "the owner provisions the pair in the browser"
QUOLT_URL="http://127.0.0.1:$port/" QUOLT_TOKEN="$token" \
  E2E_ENTRY_IP="$E2E_ENTRY_IP" E2E_EXIT_IP="$E2E_EXIT_IP" \
  E2E_ENTRY_PASSWORD_FILE="$(e2e_password_file entry)" E2E_EXIT_PASSWORD_FILE="$(e2e_password_file exit)" \
  E2E_FINGERPRINTS="$fingerprints" E2E_OUT="$out" E2E_JOB_MINUTES=40 \
  timeout --kill-after=10 2700 node "$here/job_ui.mjs" ||
  e2e_fail "the job did not end in success (log: $out/job-log.txt, service: $service_log)"
grep -qxF "DONE: both servers configured. Check transport service and client public IPs." "$out/job-log.txt" ||
  e2e_fail "the job's log lacks the engine's last line"
grep -qF "Panel installed at http://127.0.0.1:8787" "$out/job-log.txt" ||
  e2e_fail "the job's log lacks the panel's line"

e2e_log "the cascade that the job set up"
# The job creates no client profiles: the owner's first device comes from the entry server.
e2e_exec entry "bash /root/awg/manage_amneziawg.sh add probe" >/dev/null
e2e_get entry /root/awg/probe.conf "$E2E_RUN/probe.conf"
e2e_client_up "$E2E_RUN/probe.conf"
cascade_hosts "$prefix/share/quoltvpn/server/amnezia-ip.json"
cascade_check_paths 90
cascade_check_no_leak

# shellcheck disable=SC2016 # expanded on the server
e2e_exec entry 'test "$(stat -c %a /etc/rer-azezodo/panel.token)" = 600 &&
  curl -fsS -o /dev/null -H "Authorization: Bearer $(cat /etc/rer-azezodo/panel.token)" http://127.0.0.1:8787/api/status' ||
  e2e_fail "the device panel does not answer with its 0600 token"
[[ $(e2e_exec entry "wg show wg0 listen-port") == 51822 ]] || e2e_fail "the WireGuard ingress does not listen on 51822"

while read -r line; do
  grep -qxF "$line" "$E2E_RUN/known_hosts" || e2e_fail "the service stored a host key that no server has: $line"
done <"$home/.ssh/known_hosts"
for ip in "$E2E_ENTRY_IP" "$E2E_EXIT_IP"; do
  grep -q "^$ip " "$home/.ssh/known_hosts" || e2e_fail "the service did not store $ip's host key"
done

for server in entry exit; do
  if grep -rqF -f "$(e2e_password_file "$server")" "$out/job-log.txt" "$out/job-view.json" "$out/replies.txt" "$service_log" "$data" "$home"; then
    e2e_fail "the $server server's root password was written where it must not be"
  fi
done
e2e_log "passed"
