#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a few seconds each, starting from the committed seeds.
# Usage: run.sh <fuzz build folder> <seconds per target>
set -euo pipefail
build=$1
seconds=$2
seeds="$(cd "$(dirname "$0")" && pwd)/corpus"
# The longest input per target: its format's own limit.
declare -A max_len=(
  [control_request]=4202496 # an 8 KiB request head and the largest body taken, 4 MiB
)
for fuzzer in "$build"/fuzz/fuzz_*; do
  name=${fuzzer##*/fuzz_}
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  echo "fuzzing $name for ${seconds}s"
  "$fuzzer" ${max_len[$name]:+-max_len="${max_len[$name]}"} -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" "$seeds/$name" 2>&1 | tail -n 12
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz target $name failed" >&2; exit 1; }
done
