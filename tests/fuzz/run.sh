#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a few seconds each, starting from the committed seeds.
# Usage: run.sh <fuzz build folder> <seconds per target>
set -euo pipefail
build=$1
seconds=$2
seeds="$(cd "$(dirname "$0")" && pwd)/corpus"
# The largest input each target's format allows (plus one byte where a limit is exact), so that
# libFuzzer builds inputs at and just over it. Every target needs its line here. Server replies
# that have no limit of their own (whole files and command output, read as they come) get 1 MiB,
# far past any real one; the IP-range list holds at most 200,000 networks.
declare -A max_lens=(
  [validate]=32769  # a tunnel profile: 32768 bytes
  [loads]=4194305  # a configuration bundle: 4 MiB
  [control_request]=4202496  # an 8 KiB request head and the largest body taken, 4 MiB
  [panel_reply]=4202498  # the piece-size byte, an 8 KiB reply head and a body 1 byte over 4 MiB
  [panel_download]=32773  # the reader-choice byte and a reply 1 byte over what the download reads
  [panel_files]=65538  # the file-choice byte and a file 1 byte over the 64 KiB read
  [authorized_keys]=1048576
  [link_public_key]=1048576
  [sshd_settings]=1048576
  [handshakes]=1048576
  [routing_state]=1048576
  [socks_public_key]=1048576  # the operator's key file, read whole
  [socks_sshd_config]=1048576
  [happ_settings]=1048576
  [awg_conf]=1048576
  [wg_ingress_record]=1048576
  [client_profile]=32769  # a client profile: 32768 bytes
  [ip_list]=8388608
  [utf8_stream]=65537  # one read of a command's output (64 KiB) and the piece-size byte
  [sftp_status]=262144  # the longest SFTP reply that the sessions read
  [worker_lines]=262160  # a worker protocol line: 256 KiB, and a few bytes past it
)
for fuzzer in "$build"/fuzz/fuzz_*; do
  name=${fuzzer##*/fuzz_}
  max_len=${max_lens[$name]:?no -max_len for fuzz target $name in run.sh}
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  echo "fuzzing $name for ${seconds}s (inputs up to $max_len bytes)"
  status=0
  "$fuzzer" -max_len="$max_len" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" "$seeds/$name" 2>&1 | tail -n 12 || status=${PIPESTATUS[0]}
  # libFuzzer reports a crash with 77, which is no skip here.
  ((status == 0)) || { echo "fuzz target $name failed (status $status)" >&2; exit 1; }
done
