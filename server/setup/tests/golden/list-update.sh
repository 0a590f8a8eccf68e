set -eu
trap 'rm -f /etc/rer-azezodo/amnezia-ip.json.new-0123456789abcdef' EXIT
cp -f /etc/rer-azezodo/amnezia-ip.json /etc/rer-azezodo/amnezia-ip.json.bak
mv /etc/rer-azezodo/amnezia-ip.json.new-0123456789abcdef /etc/rer-azezodo/amnezia-ip.json
if ! systemctl restart rer-azezodo-routing; then
  cp -f /etc/rer-azezodo/amnezia-ip.json.bak /etc/rer-azezodo/amnezia-ip.json
  systemctl restart rer-azezodo-routing
  exit 1
fi
