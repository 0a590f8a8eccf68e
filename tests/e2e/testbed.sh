#!/bin/bash
# End-to-end testbed: two Debian 12 servers, "entry" and "exit", booted with systemd-nspawn from one
# cached base image, each in a network namespace of its own, plus the namespaces around them:
#
#   host (192.0.0.1) ── bridge qe2e-br ─┬─ entry   192.0.0.9   default route via home
#                                       ├─ exit    192.0.0.10  default route via inet
#                                       ├─ home    192.0.0.2   "home country" behind the entry uplink
#                                       ├─ inet    192.0.0.3   "internet" behind the exit server
#                                       └─ client  192.0.0.20  a VPN client (wireguard-go)
#
# home and inet both own every test host address (see e2e_add_test_host) and answer on TCP port
# E2E_ECHO_PORT with their own name and the source address they saw, so a probe from the client
# tells which way its packet left. Nothing has a route to the machine's real network: home and
# inet have no default route, the host does not forward, and the client routes only into its tunnel.
#
# Source this file for the functions, or run it: testbed.sh image|up|down|shell <entry|exit>.
# Needs root. One testbed per machine at a time: e2e_up takes a machine-wide lock, removes what a
# previous run left behind, and e2e_down removes everything again.

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../support/skip.sh
. "$E2E_DIR/../support/skip.sh"
# Base images are shared by every work tree and build of this machine; a run's own files and logs
# stay in the build folder.
E2E_IMAGES=${E2E_IMAGES:-/var/cache/quoltvpn/e2e}
E2E_RUN=${E2E_RUN:-$E2E_DIR/../../build/e2e-run}
E2E_STATE=/run/quolt-e2e
E2E_LOCK=/run/lock/quolt-e2e.lock
E2E_MIRROR=${E2E_MIRROR:-http://deb.debian.org/debian}
E2E_SUITE=bookworm

E2E_BRIDGE=qe2e-br
E2E_HOST_IP=192.0.0.1
E2E_ENTRY_IP=192.0.0.9
E2E_EXIT_IP=192.0.0.10
E2E_HOME_IP=192.0.0.2
E2E_INET_IP=192.0.0.3
E2E_CLIENT_IP=192.0.0.20
E2E_ECHO_PORT=7777
E2E_HTTP_PORT=8080
E2E_INSTALLER_URL=http://$E2E_HOST_IP:$E2E_HTTP_PORT/install_amneziawg.sh
# The folder that the Happ installer takes the stand-in Xray archive from (standin/xray).
E2E_XRAY_SOURCE=http://$E2E_HOST_IP:$E2E_HTTP_PORT/xray
E2E_CLIENT_IF=qe2e-c0
# The kernel the servers report to the installer: Debian 12's, as rented Debian 12 servers run.
E2E_KERNEL=${E2E_KERNEL:-6.1.0-28-amd64}

# What the setup stages install, present in the image so that apt-get works without a network.
E2E_IMAGE_PACKAGES=(
  systemd systemd-sysv dbus openssh-server openssh-client openssh-sftp-server
  curl ca-certificates iproute2 iptables ipset python3 util-linux procps netbase iputils-ping
  wireguard-tools wireguard-go python3-qrcode python3-pil ufw
  fail2ban python3-systemd
)

e2e_log() { printf '[e2e %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
e2e_fail() {
  e2e_log "FAIL: $*"
  return 1
}

# Runs "$@" every half second until it succeeds; fails after $1 seconds.
e2e_wait_until() {
  local limit=$1 deadline
  shift
  deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.5
  done
}

e2e_ip_of() {
  case "$1" in
  entry) echo "$E2E_ENTRY_IP" ;;
  exit) echo "$E2E_EXIT_IP" ;;
  *) e2e_fail "unknown server: $1" ;;
  esac
}

# ---------------------------------------------------------------------------------------------
# Whether this machine can run the testbed at all. Missing tools are a setup fault, not a reason.

e2e_missing_tools() {
  local t missing=()
  for t in systemd-nspawn debootstrap ip wireguard-go wg ssh ssh-keygen python3 curl flock \
    sha256sum base64 tar chpasswd nsenter; do
    command -v "$t" >/dev/null || missing+=("$t")
  done
  echo "${missing[*]}"
}

# Prints why containers cannot boot here, or nothing.
e2e_cannot_boot_reason() {
  if [[ $(id -u) != 0 ]]; then
    echo "not running as root"
    return
  fi
  [[ -c /dev/net/tun ]] || {
    echo "no /dev/net/tun"
    return
  }
  local probe
  probe=$(mktemp -d)
  mkdir "$probe"/{l,u,w,m}
  if ! mount -t overlay overlay -o "lowerdir=$probe/l,upperdir=$probe/u,workdir=$probe/w" "$probe/m" 2>/dev/null; then
    echo "cannot mount overlayfs"
  else
    umount "$probe/m"
    if ! ip netns add qe2e-probe 2>/dev/null; then
      echo "cannot create network namespaces"
    else
      ip netns del qe2e-probe
    fi
  fi
  rm -rf "$probe"
}

# ---------------------------------------------------------------------------------------------
# Base image: debootstrap minbase with every package the setup stages install, cached per machine
# under E2E_IMAGES by a digest of its recipe. Built in a temporary folder and renamed when complete,
# so a half-built image never counts.

_e2e_customize_image() {
  local root=$1
  # No package sources: apt-get update and install of what is present work offline.
  : >"$root/etc/apt/sources.list"
  rm -rf "$root"/etc/apt/sources.list.d/* "$root"/var/lib/apt/lists/*
  chroot "$root" apt-get clean
  # Each container gets its own host keys, machine id and host name when it is created.
  rm -f "$root"/etc/ssh/ssh_host_* "$root"/var/lib/dbus/machine-id
  : >"$root/etc/machine-id"
  printf '# the testbed has no name server\n' >"$root/etc/resolv.conf"
  printf '127.0.0.1\tlocalhost\n' >"$root/etc/hosts"
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c 'apt-get update -qq && apt-get install -y -qq "$@" >/dev/null' sh "${E2E_IMAGE_PACKAGES[@]}"
  # Fail2Ban as the upstream installer leaves it: the sshd jail bans an address for an hour after
  # five failed logins within ten minutes, through UFW (a reject rule put before all others). It
  # reads sshd's journal (these servers keep no auth.log). The installer (stand-in) enables it in
  # its last step, as upstream's does.
  cat >"$root/etc/fail2ban/jail.d/sshd.local" <<'JAIL'
[sshd]
enabled = true
backend = systemd
maxretry = 5
findtime = 10m
bantime = 1h
banaction = ufw
JAIL
  systemctl --root="$root" --quiet disable fail2ban.service
}

_e2e_image_id() {
  {
    echo "$E2E_SUITE ${E2E_IMAGE_PACKAGES[*]}"
    declare -f _e2e_customize_image
  } | sha256sum | cut -c1-12
}

# Unmounts everything below $1, deepest first.
_e2e_unmount_below() {
  local m
  awk -v p="$1/" 'index($2, p) == 1 { print $2 }' /proc/self/mounts | sort -r | while read -r m; do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
}

# Sets E2E_IMAGE to the cached base image, building it when missing.
e2e_image() {
  local id dir lock_fd old
  id=$(_e2e_image_id)
  dir=$E2E_IMAGES/image-$id
  mkdir -p "$E2E_IMAGES/debs"
  exec {lock_fd}>"$E2E_IMAGES/.image.lock"
  flock -w 1800 "$lock_fd" || {
    exec {lock_fd}>&-
    e2e_fail "another image build holds $E2E_IMAGES/.image.lock"
    return 1
  }
  for old in "$E2E_IMAGES"/image-*.tmp.*; do
    [[ -e $old ]] || continue
    _e2e_unmount_below "$old"
    rm -rf "$old"
  done
  if [[ ! -d $dir ]]; then
    e2e_log "building the base image $dir (debootstrap from $E2E_MIRROR; takes minutes)"
    local started=$SECONDS
    if ! (
      set -euo pipefail
      tmp=$(mktemp -d "$dir.tmp.XXXXXX")
      trap '_e2e_unmount_below "$tmp"; rm -rf "$tmp"' EXIT
      chmod 0755 "$tmp"
      include=$(IFS=,; echo "${E2E_IMAGE_PACKAGES[*]}")
      debootstrap --variant=minbase --cache-dir="$E2E_IMAGES/debs" --include="$include" \
        "$E2E_SUITE" "$tmp" "$E2E_MIRROR" >"$dir.log" 2>&1 ||
        {
          tail -n 20 "$dir.log" >&2
          exit 1
        }
      _e2e_customize_image "$tmp"
      _e2e_unmount_below "$tmp"
      mv -T "$tmp" "$dir"
    ); then
      exec {lock_fd}>&-
      e2e_fail "building the base image failed (log: $dir.log)"
      return 1
    fi
    e2e_log "base image built in $((SECONDS - started)) s"
  fi
  # Work trees on other branches may use other recipes: their images stay while they are in use
  # (mounted, or used within a week).
  touch "$dir"
  for old in "$E2E_IMAGES"/image-*; do
    [[ -d $old && $old != "$dir" ]] || continue
    grep -qF "lowerdir=$old" /proc/self/mounts && continue
    [[ -n $(find "$old" -maxdepth 0 -mtime +7) ]] && rm -rf "$old" "$old.log"
  done
  exec {lock_fd}>&-
  E2E_IMAGE=$dir
}

# ---------------------------------------------------------------------------------------------
# Processes we start are recorded as "<pid> <start time>" so that a later cleanup signals exactly
# them and never a stranger that reused the number.

_e2e_starttime() { awk '{ print $22 }' "/proc/$1/stat" 2>/dev/null; }

_e2e_record() { # name pid
  echo "$2 $(_e2e_starttime "$2")" >"$E2E_STATE/$1.pid"
}

# Prints the pid recorded under $1 if that process still runs.
_e2e_alive() {
  local pid start
  [[ -r $E2E_STATE/$1.pid ]] || return 1
  read -r pid start <"$E2E_STATE/$1.pid" || return 1
  [[ -n $pid && -n $start && $(_e2e_starttime "$pid") == "$start" ]] || return 1
  echo "$pid"
}

_e2e_gone() { ! _e2e_alive "$1" >/dev/null; }

# Stops the process recorded under $1: signal $2 (TERM), then KILL after $3 seconds (5).
_e2e_stop() {
  local name=$1 sig=${2:-TERM} grace=${3:-5} pid
  if pid=$(_e2e_alive "$name"); then
    kill "-$sig" "$pid" 2>/dev/null || true
    if ! e2e_wait_until "$grace" _e2e_gone "$name"; then
      kill -KILL "$pid" 2>/dev/null || true
      e2e_wait_until 5 _e2e_gone "$name" || e2e_log "process $pid ($name) does not end"
    fi
  fi
  rm -f "$E2E_STATE/$name.pid"
}

# Starts "$@" in the background without the testbed lock, logs to $E2E_RUN/$1.log, records it.
_e2e_spawn() {
  local name=$1
  shift
  if [[ -n ${E2E_LOCK_FD:-} ]]; then
    "$@" >>"$E2E_RUN/$name.log" 2>&1 {E2E_LOCK_FD}>&- &
  else
    "$@" >>"$E2E_RUN/$name.log" 2>&1 &
  fi
  _e2e_record "$name" $!
  # Its end is our business, not the shell's job report.
  disown $!
}

# ---------------------------------------------------------------------------------------------
# Network

_e2e_ns_link() { # name address
  local ns=qe2e-$1 mac octets
  ip netns add "$ns"
  ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$ns" link set lo up
  # A fixed hardware address, as a server keeps across reboots: neighbours' ARP caches stay right.
  IFS=. read -r -a octets <<<"$2"
  mac=$(printf '02:00:%02x:%02x:%02x:%02x' "${octets[@]}")
  ip link add "qe2e-$1" type veth peer name eth0 address "$mac" netns "$ns"
  ip link set "qe2e-$1" master "$E2E_BRIDGE" up
  ip -n "$ns" addr add "$2/24" dev eth0
  ip -n "$ns" link set eth0 up
}

# A server's network as its provider hands it out at every boot: the public address on eth0 and a
# default route to the gateway. Each boot gets a new namespace, so that a reboot clears firewall
# rules, sets, policy rules, routes and kernel settings as it does on a real machine.
_e2e_server_net() {
  local name=$1 ns=qe2e-$1
  if ip netns list | grep -qw "$ns"; then
    ip netns del "$ns"
    # The old namespace, and the host end of its link with it, goes once nothing uses it.
    e2e_wait_until 20 eval "! ip link show qe2e-$name >/dev/null 2>&1" ||
      e2e_fail "the old network of $name does not go away" || return 1
  fi
  case "$name" in
  entry) _e2e_ns_link entry "$E2E_ENTRY_IP" && ip -n "$ns" route add default via "$E2E_HOME_IP" ;;
  exit) _e2e_ns_link exit "$E2E_EXIT_IP" && ip -n "$ns" route add default via "$E2E_INET_IP" ;;
  esac
}

_e2e_net_up() {
  ip link add "$E2E_BRIDGE" type bridge
  sysctl -q -w "net.ipv6.conf.$E2E_BRIDGE.disable_ipv6=1"
  ip addr add "$E2E_HOST_IP/24" dev "$E2E_BRIDGE"
  ip link set "$E2E_BRIDGE" up
  _e2e_ns_link home "$E2E_HOME_IP"
  _e2e_ns_link inet "$E2E_INET_IP"
  _e2e_ns_link client "$E2E_CLIENT_IP"
  local side
  for side in home inet; do
    _e2e_spawn "echo-$side" ip netns exec "qe2e-$side" \
      python3 "$E2E_DIR/probe.py" serve --name "$side" --port "$E2E_ECHO_PORT" --log "$E2E_RUN/arrivals-$side"
  done
}

# Gives both "home" and "inet" the address $1, so that a probe to it shows which way it left.
e2e_add_test_host() {
  local side
  for side in home inet; do
    ip -n "qe2e-$side" addr replace "$1/32" dev lo
  done
}

# Prints the "<destination> <source>" lines that reached "home" or "inet" ($1).
e2e_arrivals() { cat "$E2E_RUN/arrivals-$1" 2>/dev/null || true; }

# ---------------------------------------------------------------------------------------------
# Servers

_e2e_container_create() { # name ip
  local name=$1 d=$E2E_RUN/$1 key
  mkdir -p "$d/upper" "$d/work" "$d/root"
  mount -t overlay overlay -o "lowerdir=$E2E_IMAGE,upperdir=$d/upper,workdir=$d/work" "$d/root"
  echo "$d/root" >>"$E2E_STATE/mounts"
  od -An -tx1 -N16 /dev/urandom | tr -d ' \n' >"$d/root/etc/machine-id"
  echo "$name" >"$d/root/etc/hostname"
  ssh-keygen -q -A -f "$d/root" >/dev/null
  for key in "$d"/root/etc/ssh/ssh_host_*_key.pub; do
    echo "$2 $(cut -d' ' -f1,2 "$key")" >>"$E2E_RUN/known_hosts"
  done
  install -d -m 0700 "$d/root/root/.ssh"
  install -m 0600 "$E2E_RUN/id_ed25519.pub" "$d/root/root/.ssh/authorized_keys"
  # As rented servers come: a root password of its own, and sshd takes it.
  local password
  password=$(head -c 18 /dev/urandom | base64 | tr '+/' 'xy')
  (
    umask 077
    printf '%s\n' "$password" >"$(e2e_password_file "$name")"
  )
  printf 'root:%s\n' "$password" | chpasswd -R "$d/root"
  printf '%s\n' "PermitRootLogin yes" "PasswordAuthentication yes" \
    >"$d/root/etc/ssh/sshd_config.d/50-testbed-login.conf"
  # The installer stand-in's switches (e2e_preboot_hook may append more): the kernel release it
  # decides the AmneziaWG generation by.
  echo "kernel=$E2E_KERNEL" >"$d/root/etc/amneziawg-standin.conf"
}

# Path of the 0600 file that holds server $1's root password (one line).
e2e_password_file() { echo "$E2E_RUN/$1.password"; }

# On a host without systemd, systemd-nspawn cannot get a scope of its own and keeps the caller's
# cgroup (--keep-unit); two containers in one cgroup would manage the same units' cgroups and
# break each other's services. So each container gets its own cgroup in the hierarchies that
# systemd uses (name=systemd and cgroup2). On a host with systemd, nspawn allocates a scope.
_e2e_host_has_systemd() { [[ -d /run/systemd/system ]]; }

_e2e_cgroup_dirs() {
  awk -v leaf="quolt-e2e-$1" '$3 == "cgroup2" || ($3 == "cgroup" && $4 ~ /(^|,)name=systemd(,|$)/) {
    print $2 "/" leaf }' /proc/self/mounts
}

_e2e_cgroup_remove() {
  local d
  for d in $(_e2e_cgroup_dirs "$1"); do
    [[ -d $d ]] && find "$d" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  return 0
}

# Boots container $1 and boots it again whenever it reboots itself (systemd-nspawn exits with 133).
_e2e_supervise() {
  local name=$1 d=$E2E_RUN/$1 boots=0 rc cg unit_opt=()
  if ! _e2e_host_has_systemd; then
    unit_opt=(--keep-unit)
    for cg in $(_e2e_cgroup_dirs "$name"); do
      mkdir -p "$cg"
      echo "$BASHPID" >"$cg/cgroup.procs"
    done
  fi
  while [[ ! -e $d/stop ]] && ((boots < 50)); do
    _e2e_server_net "$name" || break
    boots=$((boots + 1))
    echo "== boot $boots at $(date +%T.%N)" >>"$d/console.log"
    echo "$boots" >"$d/boots"
    # The container gets its own network namespace with CAP_NET_ADMIN and a writable
    # /proc/sys/net, as a server has: it runs iptables, ipset and sysctl on its own interfaces.
    SYSTEMD_NSPAWN_API_VFS_WRITABLE=network systemd-nspawn --boot --quiet \
      --directory="$d/root" --machine="qe2e-$name" --hostname="$name" \
      --network-namespace-path="/run/netns/qe2e-$name" --capability=CAP_NET_ADMIN \
      --register=no "${unit_opt[@]}" --console=read-only --link-journal=no \
      --resolv-conf=off --timezone=off >>"$d/console.log" 2>&1 </dev/null &
    _e2e_record "nspawn-$name" $!
    rc=0
    wait $! || rc=$?
    echo "== systemd-nspawn exited with status $rc" >>"$d/console.log"
    ((rc == 133)) || break
  done
}

# Number of times server $1 has booted in this testbed.
e2e_boots() { cat "$E2E_RUN/$1/boots" 2>/dev/null || echo 0; }

# Shuts the servers down in order (systemd-nspawn does on SIGTERM), all at once; KILL after 20 s.
_e2e_containers_stop() {
  local name pid
  for name in entry exit; do
    touch "$E2E_RUN/$name/stop" 2>/dev/null || true
    _e2e_stop "supervisor-$name" KILL 5
    if pid=$(_e2e_alive "nspawn-$name"); then
      kill -TERM "$pid" 2>/dev/null || true
    fi
  done
  for name in entry exit; do
    _e2e_stop "nspawn-$name" TERM 20
    rmdir "/run/systemd/nspawn/propagate/qe2e-$name" 2>/dev/null || true
    _e2e_cgroup_remove "$name"
  done
}

# ---------------------------------------------------------------------------------------------
# Commands on the servers. The tests look inside through the containers' namespaces: the servers'
# firewall limits the rate of new SSH connections as upstream's does, and tests inspect far more
# often than that allows. SSH itself, as root with the testbed's key, is for what is about SSH.

# Prints the pid of server $1's init (its PID 1) while the server runs.
_e2e_init_pid() {
  local nspawn child
  nspawn=$(_e2e_alive "nspawn-$1") || return 1
  # The list has no line end, so read reports its end even when it got the pid.
  read -r child _ <"/proc/$nspawn/task/$nspawn/children" || true
  [[ -n ${child:-} ]] && echo "$child"
}

# e2e_exec <entry|exit> <command> [timeout seconds, default 300]: runs a shell command as root.
e2e_exec() {
  local pid
  pid=$(_e2e_init_pid "$1") || e2e_fail "$1 is not running" || return 1
  timeout --kill-after=5 "${3:-300}" nsenter -t "$pid" -a -r -w \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    bash -c "$2"
}

_e2e_ssh_opts() {
  E2E_SSH_OPTS=(-F /dev/null -i "$E2E_RUN/id_ed25519" -o IdentitiesOnly=yes
    -o UserKnownHostsFile="$E2E_RUN/known_hosts" -o StrictHostKeyChecking=yes -o BatchMode=yes
    -o ConnectTimeout=5 -o ServerAliveInterval=5 -o ServerAliveCountMax=3 -o LogLevel=ERROR)
}

# e2e_ssh <entry|exit> <command> [timeout seconds, default 300]: the same over SSH.
e2e_ssh() {
  local ip
  ip=$(e2e_ip_of "$1") || return 1
  _e2e_ssh_opts
  timeout --kill-after=5 "${3:-300}" ssh "${E2E_SSH_OPTS[@]}" "root@$ip" -- "$2"
}

# e2e_ssh_password <entry|exit> <command>: the same, logging in with the root password only.
e2e_ssh_password() {
  local ip askpass
  ip=$(e2e_ip_of "$1") || return 1
  askpass=$E2E_RUN/askpass-$1
  printf '#!/bin/sh\nexec cat %q\n' "$(e2e_password_file "$1")" >"$askpass"
  chmod 0700 "$askpass"
  SSH_ASKPASS=$askpass SSH_ASKPASS_REQUIRE=force DISPLAY=none timeout --kill-after=5 60 \
    ssh -F /dev/null -o PubkeyAuthentication=no -o PreferredAuthentications=password \
    -o NumberOfPasswordPrompts=1 -o UserKnownHostsFile="$E2E_RUN/known_hosts" \
    -o StrictHostKeyChecking=yes -o ConnectTimeout=5 -o LogLevel=ERROR "root@$ip" -- "$2" </dev/null
}

# e2e_put <server> <local file> <remote path> <mode>: replaces the remote file atomically.
e2e_put() {
  local remote tmp
  remote=$(printf '%q' "$3")
  tmp=$(printf '%q' "$3.e2e-tmp")
  e2e_exec "$1" "umask 077 && cat >$tmp && chmod $4 $tmp && mv -f $tmp $remote" <"$2"
}

# e2e_get <server> <remote path> <local file>: copies a remote file, 0600 locally.
e2e_get() {
  (
    umask 077
    e2e_exec "$1" "cat $(printf '%q' "$2")" >"$3"
  )
}

_e2e_sshd_active() { e2e_exec "$1" "systemctl is-active -q ssh.service" 10 2>/dev/null; }

# Waits up to $2 seconds (120) until server $1 answers over SSH. Logins are tried only once sshd
# runs, and seconds apart, so that the firewall's rate limit never shuts the tests out.
e2e_wait_ssh() {
  local limit=${2:-120} deadline
  deadline=$((SECONDS + limit))
  e2e_wait_until "$limit" _e2e_sshd_active "$1" || e2e_fail "sshd of $1 is not running" || return 1
  until e2e_ssh "$1" true 10 2>/dev/null; do
    ((SECONDS < deadline)) || e2e_fail "$1 does not answer over SSH within $limit s" || return 1
    sleep 3
  done
}

# Waits up to $2 seconds (120) until server $1 has finished booting; fails on failed units.
e2e_wait_booted() {
  local state
  state=$(e2e_exec "$1" "systemctl is-system-running --wait" "${2:-120}") || true
  if [[ $state != running ]]; then
    e2e_exec "$1" "systemctl --failed --no-pager" 30 >&2 || true
    e2e_fail "$1 is '$state' after booting"
    return 1
  fi
}

_e2e_booted_since() { (($(e2e_boots "$1") > $2)); }

# Reboots server $1 from inside and waits up to $2 seconds (120) until SSH answers again.
e2e_reboot() {
  local server=$1 before
  before=$(e2e_boots "$server")
  e2e_exec "$server" "systemctl reboot" 30 || true
  e2e_wait_until "${2:-120}" _e2e_booted_since "$server" "$before" ||
    e2e_fail "$1 did not reboot" || return 1
  e2e_wait_ssh "$1" "${2:-120}"
}

# ---------------------------------------------------------------------------------------------
# Fail2Ban's sshd jail on the entry server.

# e2e_failed_logins <namespace> <server> <count>: <count> SSH logins as root with a wrong password
# from namespace qe2e-<namespace> (home, inet or client: addresses that no test logs in from), one
# connection and one password each, as a guesser tries. Fails if one of them gets in.
e2e_failed_logins() {
  local ns=qe2e-$1 ip askpass i
  ip=$(e2e_ip_of "$2") || return 1
  askpass=$E2E_RUN/askpass-wrong
  printf '#!/bin/sh\necho wrong-%s\n' "$RANDOM" >"$askpass"
  chmod 0700 "$askpass"
  for ((i = 0; i < $3; i++)); do
    if SSH_ASKPASS=$askpass SSH_ASKPASS_REQUIRE=force DISPLAY=none ip netns exec "$ns" \
      timeout --kill-after=5 30 ssh -F /dev/null -o PubkeyAuthentication=no \
      -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 \
      -o UserKnownHostsFile="$E2E_RUN/known_hosts" -o StrictHostKeyChecking=yes \
      -o ConnectTimeout=5 -o LogLevel=QUIET "root@$ip" true </dev/null; then
      e2e_fail "a wrong password logged in to $2"
      return 1
    fi
  done
}

# e2e_banned <server>: prints the addresses that the sshd jail bans now, one a line.
e2e_banned() {
  e2e_exec "$1" "fail2ban-client status sshd" 30 |
    sed -n 's/^.*Banned IP list:[[:space:]]*//p' | tr -s ' \t' '\n' | sed '/^$/d'
}

_e2e_is_banned() { e2e_banned "$1" | grep -qxF "$2"; }

# e2e_failures_from <server> <address>: how many failed logins the sshd jail counted from the
# address since the server's log began (its "Found" lines).
e2e_failures_from() {
  e2e_exec "$1" "grep -cF '[sshd] Found $2 ' /var/log/fail2ban.log || true" 30
}

# e2e_ssh_reachable <namespace> <server>: whether sshd's banner reaches namespace qe2e-<namespace>.
e2e_ssh_reachable() {
  local got ip
  ip=$(e2e_ip_of "$2") || return 1
  got=$(ip netns exec "qe2e-$1" timeout 10 python3 "$E2E_DIR/probe.py" probe --host "$ip" --port 22 --timeout 3 2>/dev/null) || return 1
  [[ $got == SSH-2.0-* ]]
}

# e2e_check_ban <namespace> <server>: five wrong passwords from qe2e-<namespace> get its address
# banned by the sshd jail through UFW, and the ban shuts it out; unbanned, it reaches sshd again.
# UFW also limits new SSH connections (six in 30 s from one address): the five guesses stay within
# that, and the address tries again only once the limit has forgotten them, so that nothing but
# the ban can keep it out.
e2e_check_ban() {
  local ns=$1 server=$2 address
  address=$(ip -n "qe2e-$ns" -4 -o addr show dev eth0 | awk '{ sub(/\/.*/, "", $4); print $4 }')
  e2e_exec "$server" "systemctl is-active -q fail2ban" 30 || e2e_fail "fail2ban does not run on $server" || return 1
  ! _e2e_is_banned "$server" "$address" || e2e_fail "$address is banned before it tried" || return 1
  e2e_failed_logins "$ns" "$server" 5 || return 1
  e2e_wait_until 30 _e2e_is_banned "$server" "$address" ||
    e2e_fail "$address is not banned on $server after five failed logins" || return 1
  e2e_exec "$server" "ufw status | grep -E '^Anywhere +(DENY|REJECT) +$address( |\$)'" 30 >/dev/null ||
    e2e_fail "the ban of $address is not a UFW rule on $server" || return 1
  sleep 31
  ! e2e_ssh_reachable "$ns" "$server" || e2e_fail "$address still reaches sshd of $server while banned" || return 1
  e2e_exec "$server" "fail2ban-client set sshd unbanip $address" 30 >/dev/null
  ! _e2e_is_banned "$server" "$address" || e2e_fail "$address is still banned after unbanip" || return 1
  e2e_wait_until 30 e2e_ssh_reachable "$ns" "$server" ||
    e2e_fail "$address does not reach sshd of $server after the unban" || return 1
}

# e2e_check_not_banned: the host, where the engine and the control service log in from, is banned
# on neither server, neither by the sshd jail nor by a UFW rule that a jail left. A server whose
# installer has not yet reached its last step runs no Fail2Ban; its UFW is checked all the same.
e2e_check_not_banned() {
  local server
  for server in entry exit; do
    if e2e_exec "$server" "systemctl is-active -q fail2ban" 30; then
      ! _e2e_is_banned "$server" "$E2E_HOST_IP" || e2e_fail "$server bans the test host $E2E_HOST_IP" || return 1
    fi
    ! e2e_exec "$server" "ufw status 2>/dev/null | grep -qE '(DENY|REJECT) +$E2E_HOST_IP( |\$)'" 30 ||
      e2e_fail "$server's UFW denies the test host $E2E_HOST_IP" || return 1
  done
}

# ---------------------------------------------------------------------------------------------
# The AmneziaWG installer stand-in, served over HTTP from the host's bridge address as one file.

# Writes the installer with its payload (awg, awg-quick, the unit, the client manager) to $1.
e2e_standin_bundle() {
  local s=$E2E_DIR/standin
  {
    cat "$s/install_amneziawg.sh"
    echo "__STANDIN_PAYLOAD__"
    tar -C "$s" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --format=ustar -c \
      awg "awg-quick@.service" manage_amneziawg.sh | base64
  } >"$1"
}

# The stand-in Xray archive (standin/xray in a zip, named as the Happ installer asks for it on this
# machine type): e2e_xray_archive <folder> writes it there and prints its SHA-256; e2e_xray_digest
# prints only the digest.
e2e_xray_archive() { python3 "$E2E_DIR/standin/xray_archive.py" write "$1"; }

e2e_xray_digest() {
  local folder
  folder=$(mktemp -d)
  e2e_xray_archive "$folder"
  rm -rf "$folder"
}

# The build setting that pins the stand-in's digest: QUOLT_XRAY_SHA256_<machine type>.
_e2e_xray_setting() { echo "QUOLT_XRAY_SHA256_$(uname -m | tr '[:lower:]' '[:upper:]')"; }

# e2e_skip_unless_runnable <program>: ends the test as skipped (77; with CI set, as failed) where
# the program is not built or this machine cannot boot the test servers.
e2e_skip_unless_runnable() {
  local reason
  if [[ ! -x $1 ]]; then
    quolt_skip "$(basename "$1") is not built: $1 does not exist"
  fi
  reason=$(e2e_cannot_boot_reason)
  if [[ -n $reason ]]; then
    quolt_skip "this machine cannot boot the test servers: $reason"
  fi
}

# The digest that a program must expect of the installer that the testbed serves.
e2e_standin_digest() {
  local bundle
  bundle=$(mktemp)
  e2e_standin_bundle "$bundle"
  sha256sum "$bundle" | cut -d' ' -f1
  rm -f "$bundle"
}

# e2e_program <build folder> <program>: prints the path of <program> built to trust the testbed's
# installer and Xray archive. Programs check the installer against the address and digest they were
# built with, and the Happ installer that they upload checks the Xray archive likewise: a build
# configured with the testbed's (as a release build is with upstream's) is used as it is; otherwise
# the same sources are built once more so configured in <build>/e2e-engine (log
# <build>/e2e-engine.log). The resource folder that belongs to the program is
# "$(dirname <path>)/../share/quoltvpn" (e2e_resources).
e2e_program() {
  local build=$1 name=$2 digest xray launchers=()
  digest=$(e2e_standin_digest)
  xray=$(e2e_xray_digest)
  if grep -qaF "$digest" "$build/bin/$name" 2>/dev/null &&
    grep -qF "$xray" "$build/share/quoltvpn/server/install-happ.py" 2>/dev/null &&
    grep -qF "\"$E2E_XRAY_SOURCE\"" "$build/share/quoltvpn/server/install-happ.py" 2>/dev/null; then
    echo "$build/bin/$name"
    return
  fi
  e2e_log "building $name for the testbed's installer in $build/e2e-engine"
  if command -v ccache >/dev/null; then
    launchers=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  if ! {
    cmake -S "$E2E_DIR/../.." -B "$build/e2e-engine" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBUILD_TESTING=OFF "${launchers[@]}" -DQUOLT_AWG_INSTALLER_URL="$E2E_INSTALLER_URL" \
      -DQUOLT_AWG_INSTALLER_SHA256="$digest" -DQUOLT_XRAY_SOURCE="$E2E_XRAY_SOURCE" \
      -D"$(_e2e_xray_setting)=$xray" &&
      nice cmake --build "$build/e2e-engine" -j2 --target "$name"
  } >>"$build/e2e-engine.log" 2>&1; then
    tail -n 30 "$build/e2e-engine.log" >&2
    e2e_fail "building $name for the testbed failed (log: $build/e2e-engine.log)"
    return 1
  fi
  echo "$build/e2e-engine/bin/$name"
}

# e2e_resources <build folder> <program path from e2e_program> <prefix>: copies the resource folder
# that belongs to the program to <prefix>/share/quoltvpn, as installed. The build's own folder gives
# what every build stages alike; the Happ installer comes from the program's build, since it
# carries that build's Xray source and digest.
e2e_resources() {
  local build=$1 program=$2 prefix=$3
  mkdir -p "$prefix/share"
  cp -rL "$build/share/quoltvpn" "$prefix/share/"
  cp -L "$(dirname "$program")/../share/quoltvpn/server/install-happ.py" \
    "$prefix/share/quoltvpn/server/install-happ.py"
}

_e2e_serve_standin() {
  mkdir -p "$E2E_RUN/www/xray"
  e2e_standin_bundle "$E2E_RUN/www/install_amneziawg.sh"
  E2E_INSTALLER_SHA256=$(sha256sum "$E2E_RUN/www/install_amneziawg.sh" | cut -d' ' -f1)
  E2E_XRAY_SHA256=$(e2e_xray_archive "$E2E_RUN/www/xray")
  _e2e_spawn http python3 -m http.server "$E2E_HTTP_PORT" --bind "$E2E_HOST_IP" --directory "$E2E_RUN/www"
  e2e_wait_until 20 curl -fsS --noproxy '*' -o /dev/null --max-time 2 "$E2E_INSTALLER_URL" 2>/dev/null ||
    e2e_fail "the installer is not served at $E2E_INSTALLER_URL"
}

# ---------------------------------------------------------------------------------------------
# The VPN client: a client profile brought up with wireguard-go in namespace qe2e-client.

# The settings that both ends of an AmneziaWG tunnel must share, as sorted "key=value" lines of the
# [Interface] section on standard input: the message sizes (S1-S4), the header ranges (H1-H4) and
# the header protection key. Junk packets (Jc, Jmin, Jmax) and the I1 tag are the sender's own.
_e2e_awg_pairing() {
  awk '
    /^[ \t]*\[/ { interface = ($1 == "[Interface]"); next }
    interface {
      line = $0; sub(/#.*/, "", line)
      key = line; sub(/[ \t]*=.*/, "", key); gsub(/[ \t]/, "", key)
      if (key ~ /^(S[1-4]|H[1-4]|HeaderProtectionKey)$/) {
        value = line; sub(/^[^=]*=[ \t]*/, "", value); sub(/[ \t]+$/, "", value)
        print key "=" value
      }
    }' | sort
}

# e2e_check_awg_pairing <what> <one end's configuration> <the other end's>: both ends carry the
# shared AmneziaWG settings, with equal values. Real AmneziaWG silently drops every packet of a
# peer whose settings differ; the stand-in strips them, so only this comparison sees a mismatch.
# Only the names of differing settings are reported: the header protection key is a secret.
e2e_check_awg_pairing() {
  local one other differing
  one=$(_e2e_awg_pairing <<<"$2")
  other=$(_e2e_awg_pairing <<<"$3")
  [[ -n $one ]] || e2e_fail "$1: no AmneziaWG settings at one end" || return 1
  [[ $one == "$other" ]] && return 0
  differing=$(diff <(echo "$one") <(echo "$other") | sed -n 's/^[<>] \([^=]*\)=.*/\1/p' | sort -u | tr '\n' ' ')
  e2e_fail "$1: the AmneziaWG settings of the two ends differ: $differing"
}

# A client profile must pair with the entry server's interface it points to: one for awg0 carries
# awg0's AmneziaWG settings, one for another port (the WireGuard ingress) carries none.
_e2e_check_client_pairing() {
  local profile=$1 server_conf awg_port endpoint_port
  server_conf=$(e2e_exec entry "cat /etc/amnezia/amneziawg/awg0.conf") || return 1
  awg_port=$(sed -n 's/^ListenPort *= *\([0-9]*\).*/\1/p' <<<"$server_conf")
  endpoint_port=$(sed -n 's/^[[:space:]]*Endpoint[[:space:]]*=.*:\([0-9]*\)[[:space:]]*$/\1/p' "$profile")
  if [[ $endpoint_port == "$awg_port" ]]; then
    e2e_check_awg_pairing "client profile $profile and the entry server's awg0" "$server_conf" "$(cat "$profile")"
  else
    [[ -z $(_e2e_awg_pairing <"$profile") ]] ||
      e2e_fail "$profile is for UDP port $endpoint_port, not awg0's, yet carries AmneziaWG settings"
  fi
}

# e2e_client_up <profile>: brings the profile up in the client namespace, once it pairs with the
# entry server (the AmneziaWG-only settings are then dropped: the client runs plain WireGuard).
e2e_client_up() {
  local profile=$1 ns=qe2e-client wgconf addresses allowed net
  _e2e_check_client_pairing "$profile" || return 1
  wgconf=$(awk '
    /^[ \t]*\[/ { section = $1; print; next }
    { line = $0; sub(/#.*/, "", line); key = tolower(line); sub(/[ \t]*=.*/, "", key); gsub(/[ \t]/, "", key) }
    section == "[Interface]" && (key == "privatekey" || key == "listenport") { print line }
    section == "[Peer]" && key != "" { print line }' "$profile")
  addresses=$(sed -n 's/^[[:space:]]*[Aa][Dd][Dd][Rr][Ee][Ss][Ss][[:space:]]*=//p' "$profile" | tr ',' ' ')
  allowed=$(sed -n 's/^[[:space:]]*[Aa][Ll][Ll][Oo][Ww][Ee][Dd][Ii][Pp][Ss][[:space:]]*=//p' "$profile" | tr ',' ' ')
  _e2e_spawn client-wg env WG_PROCESS_FOREGROUND=1 ip netns exec "$ns" wireguard-go "$E2E_CLIENT_IF"
  e2e_wait_until 10 ip -n "$ns" link show "$E2E_CLIENT_IF" >/dev/null 2>&1 ||
    e2e_fail "wireguard-go did not create $E2E_CLIENT_IF" || return 1
  ip netns exec "$ns" wg setconf "$E2E_CLIENT_IF" <(printf '%s\n' "$wgconf")
  for net in $addresses; do
    [[ $net == *:* ]] || ip -n "$ns" addr add "$net" dev "$E2E_CLIENT_IF"
  done
  ip -n "$ns" link set "$E2E_CLIENT_IF" mtu 1420 up
  for net in $allowed; do
    [[ $net == *:* ]] && continue
    [[ $net == 0.0.0.0/0 ]] && net=default
    ip -n "$ns" route replace "$net" dev "$E2E_CLIENT_IF"
  done
}

e2e_client_down() {
  ip -n qe2e-client link del "$E2E_CLIENT_IF" 2>/dev/null || true
  _e2e_stop client-wg TERM 5
}

# e2e_probe <address> [timeout]: from the client, prints "<home|inet> <source address seen there>".
e2e_probe() {
  ip netns exec qe2e-client timeout 15 python3 "$E2E_DIR/probe.py" probe --host "$1" \
    --port "$E2E_ECHO_PORT" --timeout "${2:-3}"
}

# ---------------------------------------------------------------------------------------------
# Whole testbed

_e2e_lock() {
  [[ -n ${E2E_LOCK_FD:-} ]] && return 0
  mkdir -p "$(dirname "$E2E_LOCK")"
  exec {E2E_LOCK_FD}>"$E2E_LOCK"
  e2e_log "waiting for the machine's testbed lock $E2E_LOCK"
  flock -w 1500 "$E2E_LOCK_FD" || e2e_fail "another testbed holds $E2E_LOCK"
}

# Removes everything a testbed made: this one, or one that a killed run left behind.
e2e_down() {
  local f m ns
  mkdir -p "$E2E_STATE"
  e2e_client_down
  _e2e_containers_stop
  for f in "$E2E_STATE"/*.pid; do
    [[ -e $f ]] || continue
    f=${f##*/}
    _e2e_stop "${f%.pid}" TERM 5
  done
  if [[ -r $E2E_STATE/mounts ]]; then
    while read -r m; do
      if mountpoint -q "$m"; then
        umount "$m" 2>/dev/null || umount -l "$m" || e2e_log "cannot unmount $m"
      fi
    done <"$E2E_STATE/mounts"
    rm -f "$E2E_STATE/mounts"
  fi
  for ns in $(ip netns list | awk '$1 ~ /^qe2e-/ { print $1 }'); do
    ip netns del "$ns" || true
  done
  ip link del "$E2E_BRIDGE" 2>/dev/null || true
  for f in $(ip -o link show | awk -F': ' '$2 ~ /^qe2e-/ { sub(/@.*/, "", $2); print $2 }'); do
    ip link del "$f" 2>/dev/null || true
  done
}

# Builds or finds the image, then brings the whole testbed up with both servers answering SSH.
e2e_up() {
  local reason missing started=$SECONDS
  missing=$(e2e_missing_tools)
  [[ -z $missing ]] || e2e_fail "missing tools (run scripts/setup.sh): $missing" || return 1
  reason=$(e2e_cannot_boot_reason)
  [[ -z $reason ]] || e2e_fail "containers cannot boot here: $reason" || return 1
  e2e_image || return 1
  _e2e_lock || return 1
  e2e_down
  _e2e_unmount_below "$E2E_RUN"
  rm -rf "$E2E_RUN"
  # Client profiles with private keys land here.
  install -d -m 0700 "$E2E_RUN"
  : >"$E2E_RUN/known_hosts"
  ssh-keygen -q -t ed25519 -N '' -C quolt-e2e -f "$E2E_RUN/id_ed25519"
  _e2e_net_up
  local name
  for name in entry exit; do
    _e2e_container_create "$name" "$(e2e_ip_of "$name")"
  done
  # Whatever a caller wants before the first boot (e2e_preboot_hook) can write into
  # $E2E_RUN/<name>/root now.
  if declare -F e2e_preboot_hook >/dev/null; then
    e2e_preboot_hook
  fi
  for name in entry exit; do
    _e2e_spawn "supervisor-$name" _e2e_supervise "$name"
  done
  _e2e_serve_standin
  for name in entry exit; do
    e2e_wait_ssh "$name" 120 || return 1
    e2e_wait_booted "$name" 120 || return 1
  done
  e2e_log "testbed up in $((SECONDS - started)) s (run folder $E2E_RUN)"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  case "${1:-}" in
  image)
    e2e_image
    echo "$E2E_IMAGE"
    ;;
  digest)
    e2e_standin_digest
    ;;
  xray-digest)
    e2e_xray_digest
    ;;
  up)
    e2e_up
    echo "installer: $E2E_INSTALLER_URL sha256 $E2E_INSTALLER_SHA256"
    echo "xray:      $E2E_XRAY_SOURCE sha256 $E2E_XRAY_SHA256 ($(_e2e_xray_setting))"
    echo "shell:     $0 shell entry|exit"
    ;;
  down)
    _e2e_lock
    e2e_down
    ;;
  shell)
    ip=$(e2e_ip_of "${2:-}")
    _e2e_ssh_opts
    exec ssh "${E2E_SSH_OPTS[@]}" -o BatchMode=no -t "root@$ip"
    ;;
  *)
    echo "usage: $0 image|digest|xray-digest|up|down|shell <entry|exit>   (images in $E2E_IMAGES, run folder $E2E_RUN)" >&2
    exit 2
    ;;
  esac
fi
