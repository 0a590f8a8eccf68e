#!/bin/bash
# Stand-in for the AmneziaWG installer on the test servers.
#
# Outwardly it behaves as the pinned upstream installer does with --yes: the same flags, three runs
# with two reboots in between (the reboot stages schedule their own reboot and exit 1), progress in
# /root/awg/setup_state, the overlap lock, the already-installed guard, UFW enabled with incoming
# traffic denied except SSH and the AmneziaWG port, the package lists wiped at the end, awg0.conf
# with the AmneziaWG settings, the client manager with the default clients, awg-quick@awg0 active.
# Underneath it runs plain WireGuard (wireguard-go): this kernel has no AmneziaWG module. It never
# downloads anything; the files it installs travel inside this script, after the payload marker.
#
# Test switches, key=value lines in /etc/amneziawg-standin.conf:
#   kernel=<release>      the kernel release the server reports (the testbed always sets it, so
#                         the generation does not follow the machine that runs the tests)
#   reboot=now|after|during
#                         now (default, as upstream): pause, call reboot, then exit 1, so the
#                         connection usually drops before the status arrives; after: exit 1 and
#                         reboot reboot_delay seconds later, so the status arrives first; during:
#                         reboot while running, so that no exit status comes back
#   reboot_pause=<s>      the pause before the reboot with reboot=now (default 5, as upstream)
#   reboot_delay=<s>      seconds between the exit and the reboot with reboot=after (default 3)
#   stages=<n>            runs needed in all (default 3; more adds reboots before step 3)
#   fail_run=<n>          the n-th run fails after printing an output tail ...
#   fail_status=<s>       ... with this exit status (default 1)
#   stage_sleep=<s>       every run works this many seconds longer (default 0)
# Every run appends to /var/log/amneziawg-standin/runs.log: "start" with the boot marker, run
# number and arguments, "lock busy" when another run holds the lock, "end" with the exit status.
set -uo pipefail
umask 022
exec </dev/null

work=/root/awg
conf_dir=/etc/amnezia/amneziawg
state_file=$work/setup_state
settings=$work/awgsetup_cfg.init
install_log=$work/install_amneziawg.log
boot_saved=$work/.boot_id_before_step2
control=/etc/amneziawg-standin.conf
run_log_dir=/var/log/amneziawg-standin
# A container restart keeps the host's kernel boot id; /run is new at every boot.
boot_marker=/run/amneziawg-standin.boot
default_port=39743
default_subnet=10.9.9.1/24

log() { # level text
  local level=$1 colour stamp
  shift
  stamp=$(date '+%Y-%m-%d %H:%M:%S')
  case "$level" in
  INFO) colour='\033[0;32m' ;;
  WARN) colour='\033[0;33m' ;;
  *) colour='\033[0;31m' ;;
  esac
  if [[ $level == INFO ]]; then
    printf "${colour}[%s] %s:\033[0m %s\n" "$stamp" "$level" "$*"
  else
    printf "${colour}[%s] %s:\033[0m %s\n" "$stamp" "$level" "$*" >&2
  fi
  if [[ -d $work ]]; then
    printf '[%s] %s: %s\n' "$stamp" "$level" "$*" >>"$install_log"
  fi
}
die() {
  log ERROR "$*"
  exit 1
}

run_log() {
  mkdir -p "$run_log_dir"
  printf '%s %s\n' "$(date '+%F %T')" "$*" >>"$run_log_dir/runs.log"
}

usage() {
  cat <<'EOF'
Использование: install_amneziawg.sh [параметры]
  --yes, -y             не задавать вопросов
  --disallow-ipv6       отключить IPv6
  --route-all           весь трафик клиентов через VPN
  --protocol=2.0|3.1    поколение AmneziaWG
  --subnet=A.B.C.D/P    подсеть туннеля (/16–/30)
  --ssh-port=N[,M...]   порты SSH для UFW
  --port=N              UDP-порт AmneziaWG
  --keep-packages       не удалять системные пакеты
  --help, -h            эта справка
EOF
}

switch() { # name default
  local value=""
  [[ -r $control ]] && value=$(sed -n "s/^$1=//p" "$control" | tail -n 1)
  echo "${value:-$2}"
}

# ---------------------------------------------------------------------------------------------
# Arguments

yes=0 disallow_ipv6=0 route_all=0 keep_packages=0 protocol="" subnet="" ssh_ports="" port=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  arg=${args[i]}
  case "$arg" in
  --yes | -y) yes=1 ;;
  --disallow-ipv6) disallow_ipv6=1 ;;
  --route-all) route_all=1 ;;
  --keep-packages) keep_packages=1 ;;
  --protocol=*) protocol=${arg#*=} ;;
  --protocol)
    i=$((i + 1))
    protocol=${args[i]:-}
    ;;
  --subnet=*) subnet=${arg#*=} ;;
  --ssh-port=*) ssh_ports=${arg#*=} ;;
  --port=*) port=${arg#*=} ;;
  --help | -h)
    usage
    exit 0
    ;;
  *)
    echo "Неизвестный аргумент (unknown argument): $arg" >&2
    usage >&2
    exit 1
    ;;
  esac
done

[[ $(id -u) == 0 ]] || die "Запустите скрипт от имени root"
install -d -m 0700 "$work"

run_no=$(($(cat "$work/.standin-runs" 2>/dev/null || echo 0) + 1))
[[ -s $boot_marker ]] || cat /proc/sys/kernel/random/uuid >"$boot_marker"
boot=$(cat "$boot_marker")
run_log "start boot=$boot run=$run_no args=$*"
trap 'run_log "end boot=$boot run=$run_no status=$?"' EXIT

exec 8>"$work/.install.lock"
if ! flock -n 8; then
  run_log "lock busy boot=$boot"
  die "Установщик уже запущен (занят $work/.install.lock)"
fi
echo "$run_no" >"$work/.standin-runs"

# ---------------------------------------------------------------------------------------------
# Step 0, every run: checks, settings

kernel=$(switch kernel "")
[[ -n $kernel ]] || die "Тестовый стенд не задал kernel= в $control"

kernel_allows_31() {
  local major minor
  IFS=. read -r major minor _ <<<"$kernel"
  minor=${minor%%[!0-9]*}
  ((major > 6 || (major == 6 && minor >= 7))) && [[ $(uname -m) == x86_64 || $(uname -m) == aarch64 ]]
}

valid_port() { [[ $1 =~ ^[1-9][0-9]{0,4}$ ]] && (($1 <= 65535)); }

awg_running() { [[ -s $conf_dir/awg0.conf ]] && systemctl is-active -q awg-quick@awg0; }

state=$(cat "$state_file" 2>/dev/null || echo 1)
[[ $state =~ ^([1-7]|99)$ ]] || die "Повреждён файл состояния $state_file: '$state'"

if awg_running && [[ $state != 2 && $state != 3 ]]; then
  log ERROR "AmneziaWG уже установлен и работает (awg-quick@awg0 активен)"
  log ERROR "Для управления клиентами используйте $work/manage_amneziawg.sh"
  exit 0
fi

((yes)) || die "Без терминала нужен параметр --yes"

# Settings of an earlier run stay unless a flag gives a new value.
saved() { [[ -r $settings ]] && sed -n "s/^export $1='\\(.*\\)'\$/\\1/p" "$settings" | tail -n 1; }
old_protocol=$(saved AWG_PROTOCOL)
old_subnet=$(saved AWG_TUNNEL_SUBNET)

if [[ -n $protocol ]]; then
  [[ $protocol == 2.0 || $protocol == 3.1 ]] || die "--protocol: допустимо только 2.0 или 3.1, получено '$protocol'"
  if [[ $protocol == 3.1 ]] && ! kernel_allows_31; then
    die "AmneziaWG 3.1 требует ядро 6.7 или новее на x86_64/arm64 (здесь $kernel $(uname -m))"
  fi
  if ((state >= 7)) && [[ -n $old_protocol && $protocol != "$old_protocol" ]]; then
    die "Уже установлено поколение $old_protocol; --protocol=$protocol не подходит"
  fi
else
  protocol=${old_protocol:-}
  if [[ -z $protocol ]]; then
    if kernel_allows_31; then protocol=3.1; else protocol=2.0; fi
  fi
fi

if [[ -n $subnet ]]; then
  subnet=$(python3 - "$subnet" <<'PY'
import ipaddress, re, sys
text = sys.argv[1]
if not re.fullmatch(r"\d{1,3}(\.\d{1,3}){3}/\d{1,2}", text):
    sys.exit(1)
iface = ipaddress.IPv4Interface(text)
net = iface.network
if not 16 <= net.prefixlen <= 30 or iface.ip not in (net.network_address, net.network_address + 1):
    sys.exit(1)
print(f"{net.network_address + 1}/{net.prefixlen}")
PY
  ) || die "--subnet: нужна сеть /16–/30, адрес сети или первый адрес (например 10.9.9.1/24)"
  if [[ -n $old_subnet && $subnet != "$old_subnet" ]] && grep -q '^#_Name = ' "$conf_dir/awg0.conf" 2>/dev/null; then
    die "Подсеть $old_subnet уже используется клиентами; --subnet=$subnet не подходит"
  fi
else
  subnet=${old_subnet:-$default_subnet}
fi

if [[ -n $ssh_ports ]]; then
  IFS=, read -r -a ssh_list <<<"$ssh_ports"
  for p in "${ssh_list[@]}"; do valid_port "$p" || die "--ssh-port: неверный порт '$p'"; done
else
  mapfile -t ssh_list < <(sshd -T 2>/dev/null | awk '$1 == "port" { print $2 }')
  ((${#ssh_list[@]})) || ssh_list=(22)
fi
ssh_ports=$(IFS=,; echo "${ssh_list[*]}")

port=${port:-$(saved AWG_PORT)}
port=${port:-$default_port}
valid_port "$port" || die "--port: неверный порт '$port'"
if ! awg_running && ss -Hlun "sport = :$port" | grep -q .; then
  die "UDP-порт $port уже занят"
fi

(
  umask 077
  {
    printf "export AWG_PROTOCOL='%s'\n" "$protocol"
    printf "export AWG_PORT='%s'\n" "$port"
    printf "export AWG_TUNNEL_SUBNET='%s'\n" "$subnet"
    printf "export AWG_SSH_PORTS='%s'\n" "$ssh_ports"
    printf "export ALLOW_IPV6='%s'\n" "$((1 - disallow_ipv6))"
    printf "export ROUTE_ALL='%s'\n" "$route_all"
    printf "export KEEP_PACKAGES='%s'\n" "$keep_packages"
  } >"$settings.tmp"
)
mv -f "$settings.tmp" "$settings"

log INFO "Установщик AmneziaWG 6.2.1 (тестовая замена), шаг $state"
sleep "$(switch stage_sleep 0)"

if [[ $run_no == "$(switch fail_run 0)" ]]; then
  for n in $(seq 1 60); do echo "dkms: сборка модуля, строка $n"; done
  log ERROR "Сборка модуля ядра не удалась (тестовый сбой)"
  exit "$(switch fail_status 1)"
fi

set_state() {
  echo "$1" >"$state_file.tmp"
  mv -f "$state_file.tmp" "$state_file"
  state=$1
}

# Ends the run for a reboot, as upstream does with --yes: the next step is saved, the reboot is
# called and the run exits 1 (see the reboot switch for the other orders).
reboot_now() {
  set_state "$1"
  log WARN "Требуется перезагрузка. После неё запустите установщик снова с теми же параметрами"
  log INFO "--yes: перезагрузка подтверждена автоматически"
  case "$(switch reboot now)" in
  during)
    run_log "rebooting during the run boot=$boot"
    systemctl reboot
    sleep 300
    exit 1
    ;;
  after)
    local delay
    delay=$(switch reboot_delay 3)
    log INFO "Перезагрузка через $delay с"
    systemd-run --quiet --on-active="$delay" --timer-property=AccuracySec=100ms systemctl reboot
    exit 1
    ;;
  *)
    sleep "$(switch reboot_pause 5)"
    run_log "rebooting at the end of the run boot=$boot"
    systemctl reboot
    exit 1
    ;;
  esac
}

payload() { # file in the payload -> stdout
  sed '1,/^__STANDIN_PAYLOAD__$/d' "${BASH_SOURCE[0]}" | base64 -d | tar -xO "$1"
}

public_nic() { ip -4 route show default | awk '{ for (i = 1; i < NF; i++) if ($i == "dev") { print $(i + 1); exit } }'; }

# ---------------------------------------------------------------------------------------------
# Steps

if ((state == 1)); then
  log INFO "Шаг 1: обновление системы, очистка, sysctl"
  apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive apt-get -y -qq upgrade || die "apt-get upgrade не удался"
  {
    echo "net.ipv4.ip_forward = 1"
    if ((disallow_ipv6)); then
      echo "net.ipv6.conf.all.disable_ipv6 = 1"
      echo "net.ipv6.conf.default.disable_ipv6 = 1"
      echo "net.ipv6.conf.lo.disable_ipv6 = 1"
    fi
  } >/etc/sysctl.d/99-amneziawg-sysctl.conf
  cp "$boot_marker" "$boot_saved"
  reboot_now 2
fi

if ((state == 2)); then
  [[ -s $boot_saved && $(cat "$boot_saved") != "$boot" ]] || die "Перед шагом 2 ожидалась перезагрузка"
  log INFO "Шаг 2: установка AmneziaWG (модуль ядра и утилиты)"
  payload awg >/usr/bin/awg.tmp && chmod 0755 /usr/bin/awg.tmp && mv -f /usr/bin/awg.tmp /usr/bin/awg
  ln -sf awg /usr/bin/awg-quick
  payload "awg-quick@.service" >/usr/lib/systemd/system/awg-quick@.service
  systemctl daemon-reload
  reboot_now 3
fi

if ((state == 3)); then
  extra=$(($(switch stages 3) - 3))
  done_extra=$(cat "$work/.standin-extra" 2>/dev/null || echo 0)
  if ((done_extra < extra)); then
    echo $((done_extra + 1)) >"$work/.standin-extra"
    log WARN "Модуль ядра ещё не загружен; нужна ещё одна перезагрузка"
    reboot_now 3
  fi
  log INFO "Шаг 3: проверка модуля"
  { command -v awg && command -v wireguard-go; } >/dev/null || die "Модуль AmneziaWG не найден"
  set_state 4
fi

nic=$(public_nic)
[[ -n $nic ]] || die "Нет маршрута по умолчанию; внешний интерфейс не определить"

if ((state == 4)); then
  log INFO "Шаг 4: брандмауэр UFW"
  command -v ufw >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ufw || die "UFW не устанавливается"
  {
    ufw default deny incoming && ufw default allow outgoing &&
      for p in "${ssh_list[@]}"; do ufw limit "$p/tcp" || exit 1; done &&
      ufw allow "$port/udp" && ufw route allow in on awg0 out on "$nic" && ufw --force enable
  } >/dev/null || die "UFW не настраивается"
  touch "$work/.ufw_enabled_by_installer"
  # TCP with IP options is dropped before anything else sees it, at every boot.
  cat >/etc/systemd/system/amneziawg-ipopts-guard.service <<'UNIT'
[Unit]
Description=Drop TCP packets with IP options
Before=network-pre.target
Wants=network-pre.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/sh -c 'iptables -t raw -C PREROUTING -p tcp -m u32 --u32 "0>>22&0x3C=24:60" -j DROP 2>/dev/null || iptables -t raw -I PREROUTING -p tcp -m u32 --u32 "0>>22&0x3C=24:60" -j DROP'

[Install]
WantedBy=multi-user.target
UNIT
  { systemctl daemon-reload && systemctl enable -q --now amneziawg-ipopts-guard.service; } ||
    die "amneziawg-ipopts-guard не запустился"
  set_state 5
fi

if ((state == 5)); then
  log INFO "Шаг 5: скрипт управления клиентами"
  payload manage_amneziawg.sh >"$work/manage_amneziawg.sh.tmp"
  chmod 0700 "$work/manage_amneziawg.sh.tmp"
  mv -f "$work/manage_amneziawg.sh.tmp" "$work/manage_amneziawg.sh"
  set_state 6
fi

# Random obfuscation settings of the chosen generation.
awg_settings() {
  rand() { shuf -i "$1-$2" -n 1; }
  local jmin h lo
  jmin=$(rand 40 89)
  echo "Jc = $(rand 3 6)"
  echo "Jmin = $jmin"
  echo "Jmax = $((jmin + $(rand 50 250)))"
  echo "S1 = $(rand 15 150)"
  echo "S2 = $(rand 15 150)"
  if [[ $protocol == 3.1 ]]; then
    echo "S3 = $(rand 12 55)"
    echo "S4 = $(rand 12 27)"
    for h in 1 2 3 4; do echo "H$h = $h"; done
  else
    echo "S3 = $(rand 8 55)"
    echo "S4 = $(rand 4 27)"
    for h in 1 2 3 4; do
      lo=$((h * 500000000 + $(rand 0 99999999)))
      echo "H$h = $lo-$((lo + $(rand 1000 99999999)))"
    done
  fi
  echo "I1 = <r 2><b 0x$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')>"
  if [[ $protocol == 3.1 ]]; then
    echo "HeaderProtectionKey = $(head -c 32 /dev/urandom | base64)"
    echo "ContentPaddingAddition = 32-128"
  fi
}

if ((state == 6)); then
  log INFO "Шаг 6: ключи, awg0.conf, клиенты по умолчанию"
  network=$(python3 -c 'import ipaddress, sys; print(ipaddress.ip_interface(sys.argv[1]).network)' "$subnet")
  install -d -m 0700 "$conf_dir"
  if [[ -s $conf_dir/awg0.conf ]]; then
    cp -p "$conf_dir/awg0.conf" "$conf_dir/awg0.conf.bak-$(date +%Y%m%d%H%M%S)"
  fi
  (
    umask 077
    wg genkey >"$work/server_private.key"
    wg pubkey <"$work/server_private.key" >"$work/server_public.key"
    {
      echo "[Interface]"
      echo "PrivateKey = $(cat "$work/server_private.key")"
      echo "Address = $subnet"
      echo "MTU = 1280"
      echo "ListenPort = $port"
      echo "PostUp = iptables -A FORWARD -i %i -o %i -j DROP; iptables -A FORWARD -i %i -j ACCEPT; iptables -A FORWARD -o %i -j ACCEPT; iptables -t nat -A POSTROUTING -s $network -o $nic -j MASQUERADE"
      echo "PostDown = iptables -D FORWARD -i %i -o %i -j DROP; iptables -D FORWARD -i %i -j ACCEPT; iptables -D FORWARD -o %i -j ACCEPT; iptables -t nat -D POSTROUTING -s $network -o $nic -j MASQUERADE"
      awg_settings
    } >"$conf_dir/awg0.conf.tmp"
  )
  mv -f "$conf_dir/awg0.conf.tmp" "$conf_dir/awg0.conf"
  AWG_SKIP_APPLY=1 bash "$work/manage_amneziawg.sh" add my_phone my_laptop || die "Клиенты по умолчанию не созданы"
  set_state 7
fi

if ((state == 7)); then
  log INFO "Шаг 7: запуск awg-quick@awg0"
  systemctl enable -q awg-quick@awg0
  systemctl restart awg-quick@awg0 || die "awg-quick@awg0 не запустился; см. journalctl -u awg-quick@awg0"
  systemctl is-active -q awg-quick@awg0 || die "awg-quick@awg0 не активен"
  log INFO "Шаг 7: Fail2Ban (sshd: 5 ошибок за 10 минут — бан на час через UFW)"
  systemctl enable -q --now fail2ban || die "Fail2Ban не запустился"
  touch "$work/.fail2ban_installed_by_installer"
  set_state 99
fi

log INFO "Установка AmneziaWG завершена успешно"
log INFO "Поколение: AmneziaWG $protocol, подсеть $subnet, UDP-порт $port"
rm -f "$state_file" "$work/.install.lock" "$boot_saved" "$work/boot-critical.pkgs" "$work/.standin-extra"
apt-get clean
rm -rf /var/lib/apt/lists/*
exit 0
