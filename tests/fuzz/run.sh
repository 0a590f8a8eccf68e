#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a few seconds each, starting from the committed seeds.
# Usage: run.sh <fuzz build folder> <seconds per target>
set -euo pipefail
build=$1
seconds=$2
seeds="$(cd "$(dirname "$0")" && pwd)/corpus"
# The longest input of a target: its format's own limit, so that the fuzzer reaches it.
max_len_of() {
  case $1 in
    utf8_stream) echo 65537 ;;  # one read of a command's output (64 KiB) and the piece-size byte
    sftp_status) echo 262144 ;; # the longest SFTP reply that the sessions read
    *) echo "" ;;
  esac
}
for fuzzer in "$build"/fuzz/fuzz_*; do
  name=${fuzzer##*/fuzz_}
  max_len=$(max_len_of "$name")
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  echo "fuzzing $name for ${seconds}s"
  "$fuzzer" ${max_len:+-max_len="$max_len"} -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" "$seeds/$name" 2>&1 | tail -n 12
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz target $name failed" >&2; exit 1; }
done
