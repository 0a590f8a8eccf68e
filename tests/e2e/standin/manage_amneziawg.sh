#!/bin/bash
# Client manager of the AmneziaWG stand-in, with the upstream manager's commands, naming and exit
# statuses for what the setup engine and the tests use:
#   add <name>...      a peer "#_Name = <name>" in awg0.conf, /root/awg/<name>.conf, live apply;
#                      a name that is already a peer is skipped and the run exits 1
#   remove <name>...   asks first unless --yes or AWG_YES=1 (a run without a terminal confirms by
#                      itself unless AWG_STRICT_CONFIRM=1); a name that is no peer exits 1
#   list, help
# Options: --yes, --psk (add: a preshared key per client), --no-color, -v.
set -uo pipefail
umask 077

work=/root/awg
conf_dir=/etc/amnezia/amneziawg
server_conf=$conf_dir/awg0.conf
settings=$work/awgsetup_cfg.init
manage_log=$work/manage_amneziawg.log

colour=1
log() { # level text
  local level=$1 stamp line
  shift
  stamp=$(date '+%Y-%m-%d %H:%M:%S')
  line="[$stamp] $level: $*"
  printf '%s\n' "$line" >>"$manage_log" 2>/dev/null
  if ((colour)) && [[ $level != INFO ]]; then line=$'\033[0;31m'"$line"$'\033[0m'; fi
  if [[ $level == INFO ]]; then printf '%s\n' "$line"; else printf '%s\n' "$line" >&2; fi
}
finish() {
  log INFO "Скрипт управления завершён"
  exit "$1"
}
die() {
  log ERROR "$*"
  finish 1
}

usage() {
  cat <<'EOF'
Использование: manage_amneziawg.sh <команда> [имена] [параметры]
  add <имя> [имя...]      добавить клиентов
  remove <имя> [имя...]   удалить клиентов
  list                    список клиентов
  help                    эта справка
Параметры: --yes, --psk, --no-color, -v
EOF
}

command="" names=() yes=${AWG_YES:-0} psk=0
for arg in "$@"; do
  case "$arg" in
  --yes | -y) yes=1 ;;
  --psk) psk=1 ;;
  --no-color) colour=0 ;;
  -v | --verbose) set -x ;;
  -*)
    usage >&2
    exit 1
    ;;
  *)
    if [[ -z $command ]]; then command=$arg; else names+=("$arg"); fi
    ;;
  esac
done
case "$command" in
help)
  usage
  exit 0
  ;;
add | remove | list) ;;
*)
  usage >&2
  exit 1
  ;;
esac

[[ -r $settings && -s $server_conf ]] || die "AmneziaWG не установлен: нет $settings или $server_conf"
command -v awg >/dev/null || die "Команда awg не найдена"
saved() { sed -n "s/^export $1='\\(.*\\)'\$/\\1/p" "$settings" | tail -n 1; }
subnet=$(saved AWG_TUNNEL_SUBNET)
port=$(saved AWG_PORT)

exec 9>"$work/.awg_config.lock"
flock -w 30 9 || die "Другая операция с конфигурацией не завершилась за 30 с"

peer_names() { sed -n 's/^#_Name = //p' "$server_conf"; }
is_peer() { peer_names | grep -qxF -- "$1"; }

# Lowest host address of the client network that neither the server nor a peer holds.
free_address() {
  python3 - "$subnet" "$server_conf" <<'PY'
import ipaddress, re, sys
own = ipaddress.ip_interface(sys.argv[1])
used = {own.ip}
with open(sys.argv[2], encoding="utf-8") as conf:
    for line in conf:
        m = re.match(r"\s*allowedips\s*=\s*([^#]*)", line, re.I)
        if m:
            used.update(ipaddress.ip_interface(item.strip()).ip
                        for item in m.group(1).split(",") if item.strip())
for host in own.network.hosts():
    if host not in used:
        print(host)
        break
else:
    sys.exit(f"no free address left in {own.network}")
PY
}

# The address clients reach the server at: the public lookup needs the internet, so the address of
# the interface that holds the default route.
endpoint_host() {
  local nic
  nic=$(ip -4 route show default | awk '{ for (i = 1; i < NF; i++) if ($i == "dev") { print $(i + 1); exit } }')
  ip -4 -o addr show dev "$nic" scope global | awk '{ sub(/\/.*/, "", $4); print $4; exit }'
}

# Brings the running awg0 in line with awg0.conf; a stopped interface is only a warning.
apply() {
  [[ ${AWG_SKIP_APPLY:-0} == 1 ]] && return 0
  if ! ip link show awg0 >/dev/null 2>&1; then
    log WARN "awg0 не запущен; изменения вступят в силу при запуске awg-quick@awg0"
    return 0
  fi
  awg syncconf awg0 <(awg-quick strip awg0)
}

add_one() {
  local name=$1 address private public key server_public endpoint
  if ! [[ $name =~ ^[A-Za-z0-9_-]{1,63}$ ]]; then
    log ERROR "Недопустимое имя клиента: '$name'"
    return 1
  fi
  if is_peer "$name"; then
    log ERROR "Клиент '$name' уже существует; пропущен"
    return 1
  fi
  address=$(free_address) || {
    log ERROR "В подсети $subnet нет свободных адресов"
    return 1
  }
  private=$(wg genkey)
  public=$(wg pubkey <<<"$private")
  key=""
  ((psk)) && key=$(wg genpsk)
  server_public=$(sed -n 's/^PrivateKey = //p' "$server_conf" | head -n 1 | wg pubkey)
  endpoint=$(endpoint_host)
  log WARN "Внешний IP не определён через интернет; используется адрес интерфейса $endpoint"
  install -d -m 0700 "$work/keys"
  printf '%s\n' "$private" >"$work/keys/$name.private"
  {
    echo "[Interface]"
    echo "PrivateKey = $private"
    echo "Address = $address/32"
    echo "DNS = 1.1.1.1, 1.0.0.1"
    echo "MTU = 1280"
    # The obfuscation settings must match the server's.
    awk '/^\[/ { s = $0 } s == "[Interface]" && $1 ~ /^(Jc|Jmin|Jmax|S[1-4]|H[1-4]|I[1-5]|HeaderProtectionKey|ContentPaddingAddition)$/' "$server_conf"
    echo
    echo "[Peer]"
    echo "PublicKey = $server_public"
    [[ -n $key ]] && echo "PresharedKey = $key"
    echo "Endpoint = $endpoint:$port"
    echo "AllowedIPs = 0.0.0.0/0, ::/0"
    echo "PersistentKeepalive = 33"
  } >"$work/$name.conf.tmp"
  mv -f "$work/$name.conf.tmp" "$work/$name.conf"
  {
    printf '\n[Peer]\n#_Name = %s\nPublicKey = %s\n' "$name" "$public"
    [[ -n $key ]] && printf 'PresharedKey = %s\n' "$key"
    printf 'AllowedIPs = %s/32\n' "$address"
  } >>"$server_conf"
  log INFO "Клиент '$name' добавлен: $address, $work/$name.conf"
}

remove_one() {
  local name=$1
  if ! is_peer "$name"; then
    log ERROR "Клиент '$name' не найден"
    return 1
  fi
  # Blank lines belong to the block that follows them, so a removed peer takes its lead-in along.
  awk -v name="$name" '
    function flush() { if (!drop) printf "%s", block; block = ""; drop = 0 }
    /^[ \t]*$/ { blanks = blanks $0 "\n"; next }
    /^\[/ { flush(); block = blanks; blanks = "" }
    $0 == "#_Name = " name { drop = 1 }
    { block = block blanks $0 "\n"; blanks = "" }
    END { flush() }' "$server_conf" >"$server_conf.tmp"
  mv -f "$server_conf.tmp" "$server_conf"
  rm -f "$work/$name.conf" "$work/$name.png" "$work/$name.vpnuri" "$work/keys/$name.private"
  log INFO "Клиент '$name' удалён"
}

confirmed() {
  ((yes)) && return 0
  if [[ -t 0 && -t 1 ]]; then
    local answer
    read -r -p "Удалить клиентов: $*? [y/N] " answer </dev/tty
    [[ $answer == [yYдД]* ]]
    return
  fi
  [[ ${AWG_STRICT_CONFIRM:-0} != 1 ]]
}

status=0
case "$command" in
add)
  ((${#names[@]})) || die "Укажите имя клиента"
  for name in "${names[@]}"; do add_one "$name" || status=1; done
  apply || die "Не удалось применить конфигурацию к awg0"
  ;;
remove)
  ((${#names[@]})) || die "Укажите имя клиента"
  confirmed "${names[@]}" || die "Удаление отменено"
  for name in "${names[@]}"; do remove_one "$name" || status=1; done
  apply || die "Не удалось применить конфигурацию к awg0"
  ;;
list)
  peer_names
  ;;
esac
finish "$status"
