#!/usr/bin/env bash
# Installs the QuoltVPN system helper: the script that pkexec runs as root to bring one tunnel up
# or down, and the polkit action that allows exactly that command (the system's Python with this
# script as its first argument) and nothing broader. Run as root:
#   sudo bash install-linux.sh
# QUOLT_INSTALL_ROOT, when set, is a folder that stands for / (for packaging and tests).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=${QUOLT_INSTALL_ROOT:-}
helper_folder=/usr/local/lib/quoltvpn
policy_folder=/usr/share/polkit-1/actions
policy=org.quoltvpn.tunnel.policy
# The same search path as the helper's own: the engines must be found where it will look.
search_path=(/usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin)

if [ "$(id -u)" -ne 0 ]; then
  echo "install-linux.sh: запустите от root: sudo bash install-linux.sh" >&2
  exit 1
fi
for file in linux_helper.py "$policy"; do
  if [ ! -f "$here/$file" ]; then
    echo "install-linux.sh: нет файла $here/$file" >&2
    exit 1
  fi
done

# Root owns the helper and its folder, and only root can write them: the desktop trusts nothing
# else, and pkexec runs the file as root.
install -d -o root -g root -m 0755 "$root$helper_folder"
install -o root -g root -m 0755 "$here/linux_helper.py" "$root$helper_folder/linux_helper.py"
install -d -o root -g root -m 0755 "$root$policy_folder"
install -o root -g root -m 0644 "$here/$policy" "$root$policy_folder/$policy"
echo "Системный помощник установлен: $helper_folder/linux_helper.py"

found() {
  local folder
  for folder in "${search_path[@]}"; do
    if [ -f "$root$folder/$1" ] && [ -x "$root$folder/$1" ]; then
      return 0
    fi
  done
  return 1
}

if ! found pkexec; then
  echo "Не найден pkexec: установите пакет pkexec (apt-get install pkexec)." >&2
fi
if [ ! -x "$root/usr/bin/python3" ]; then
  echo "Не найден /usr/bin/python3: установите пакет python3." >&2
fi
if ! found wg-quick; then
  echo "Не найден wg-quick: профили WireGuard не подключатся (apt-get install wireguard-tools)." >&2
fi
if ! found awg-quick; then
  echo "Не найден awg-quick: профили AmneziaWG подключатся после установки AmneziaWG (amneziawg-tools)." >&2
fi
