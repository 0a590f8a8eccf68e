#!/usr/bin/env bash
# Split routing for SSH SOCKS5 users, whose connections sshd opens as the account awgsocks.
#
# The routing service routes the traffic of every proxy account that exists, awgsocks among them,
# the way client traffic goes: to the networks of the IP-range list directly, everywhere else
# through the exit interface, refused while that interface is down. Its unit is required by ours
# and runs again before every start of ours, so it has taken in an account created just before.
# What is left here is the SOCKS stage's own question: does the account exist, and is its traffic
# routed? When not, the unit fails, and with it the stage, instead of leaving SOCKS5 users on the
# entry server's own uplink.
set -euo pipefail

# The unit does not set it; tests use an account of their own.
readonly ACCOUNT="${RER_AZEZODO_SOCKS_ACCOUNT:-awgsocks}"
# Set up by the routing service.
readonly PROXY_CHAIN=rer-azezodo-proxy
readonly PROXY_MARK=0x2a18/0xffff

say() { echo "rer-azezodo-ssh-socks-routing: $*" >&2; }
die() {
  say "$*"
  exit 1
}

uid=$(id -u -- "$ACCOUNT" 2>/dev/null) || die "account $ACCOUNT is missing"
if ! iptables -w -t mangle -C OUTPUT -j "$PROXY_CHAIN" 2>/dev/null ||
  ! iptables -w -t mangle -C "$PROXY_CHAIN" -m owner --uid-owner "$uid" \
    -j MARK --set-xmark "$PROXY_MARK" 2>/dev/null; then
  die "the routing service does not route $ACCOUNT: restart rer-azezodo-routing"
fi
say "$ACCOUNT routed like client traffic"
