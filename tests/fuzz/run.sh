#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a few seconds each, starting from the committed seeds.
# Usage: run.sh <fuzz build folder> <seconds per target>
set -euo pipefail
build=$1
seconds=$2
seeds="$(cd "$(dirname "$0")" && pwd)/corpus"
# The longest input per target: its format's own limit. Server replies that have none of their own
# (whole files and command output, read as they come) get 1 MiB, far past any real one. A client
# profile is at most 32768 bytes; the IP-range list holds at most 200,000 networks. The worker
# reads lines of up to 262144 bytes.
declare -A max_lens=(
  [validate]=32768  # a tunnel profile
  [loads]=4194304  # a configuration bundle
  [control_request]=4202496  # an 8 KiB request head and the largest body taken, 4 MiB
  [authorized_keys]=1048576
  [link_public_key]=1048576
  [sshd_settings]=1048576
  [handshakes]=1048576
  [routing_state]=1048576
  [awg_conf]=1048576
  [client_profile]=32768
  [ip_list]=8388608
  [utf8_stream]=65537  # one read of a command's output (64 KiB) and the piece-size byte
  [sftp_status]=262144  # the longest SFTP reply that the sessions read
  [worker_lines]=262160
)
for fuzzer in "$build"/fuzz/fuzz_*; do
  name=${fuzzer##*/fuzz_}
  max_len=${max_lens[$name]:?no -max_len for fuzz target $name in run.sh}
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  echo "fuzzing $name for ${seconds}s"
  "$fuzzer" -max_len="$max_len" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" "$seeds/$name" 2>&1 | tail -n 12
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz target $name failed" >&2; exit 1; }
done
