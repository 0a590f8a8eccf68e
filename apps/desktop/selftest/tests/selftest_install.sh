#!/usr/bin/env bash
# `QuoltVPN --self-test` of an installed build: the control service answers its health check (no
# proxy of the environment in the way), the program's own worker refuses the empty deployment,
# a refused owner token fails after the first line, and nothing stays in the temporary location.
# Usage: selftest_install.sh <build folder>
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
program=$work/prefix/bin/QuoltVPN

first='self-test: controller import'
passed="$first
self-test: controller started
self-test: isolated worker
{\"status\": \"ok\", \"control_http\": \"ok\", \"isolated_worker\": \"ok\"}"
short_token=$(printf 's%.0s' {1..31})
long_token=$(printf 'L%.0s' {1..40})
dead_proxy=http://127.0.0.1:9

failures=0
fail() {
  echo "FAIL $case_name: $*" >&2
  failures=$((failures + 1))
}

# check <name> <status> <stdout> <environment assignment>... -- <argument>...
# Runs the installed program with its own empty TMPDIR, without a display (a window could not
# open) and without the caller's QUOLT_TOKEN and proxy exceptions, bounded by a time limit.
check() {
  case_name=$1
  local want_status=$2 want_out=$3
  shift 3
  local assignments=()
  while [ "$1" != -- ]; do
    assignments+=("$1")
    shift
  done
  shift
  local tmp=$work/$case_name.tmp out=$work/$case_name.out err=$work/$case_name.err status=0
  mkdir "$tmp"
  env -u QUOLT_TOKEN -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u no_proxy -u NO_PROXY \
    TMPDIR="$tmp" "${assignments[@]}" timeout 60 "$program" "$@" >"$out" 2>"$err" || status=$?

  [ "$status" -eq "$want_status" ] || fail "exit status $status, expected $want_status"
  # Exactly these lines, each with its line end, and nothing else.
  printf '%s\n' "$want_out" | cmp -s - "$out" || fail "standard output was: $(cat "$out")"
  if [ "$want_status" -eq 0 ]; then
    [ ! -s "$err" ] || fail "standard error was: $(cat "$err")"
  else
    grep -q 'self-test stopped on a failure' "$err" || fail "no report: $(cat "$err")"
  fi
  if grep -qF -e "$short_token" -e "$long_token" "$out" "$err"; then
    fail "the owner token was shown"
  fi
  [ -z "$(ls -A "$tmp")" ] || fail "left in TMPDIR: $(ls -A "$tmp")"
  echo "checked: $case_name"
}

check healthy 0 "$passed" -- --self-test
check both_flags 0 "$passed" -- --provision-worker --self-test
check other_arguments 0 "$passed" -- x --self-test --self-test=1
check given_token 0 "$passed" QUOLT_TOKEN="$long_token" -- --self-test
check dead_proxies 0 "$passed" http_proxy=$dead_proxy HTTP_PROXY=$dead_proxy \
  https_proxy=$dead_proxy HTTPS_PROXY=$dead_proxy all_proxy=$dead_proxy ALL_PROXY=$dead_proxy \
  -- --self-test
check short_token 1 "$first" QUOLT_TOKEN="$short_token" -- --self-test
grep -q 'Owner token is too short' "$work/short_token.err" ||
  fail "no reason given: $(cat "$work/short_token.err")"

[ "$failures" -eq 0 ] || exit 1
echo "the installed self-test passes, fails as it should, and leaves nothing behind"
