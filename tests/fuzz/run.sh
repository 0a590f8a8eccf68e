#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a few seconds each, starting from the committed seeds.
# Usage: run.sh <fuzz build folder> <seconds per target>
set -euo pipefail
build=$1
seconds=$2
seeds="$(cd "$(dirname "$0")" && pwd)/corpus"

# The largest input each target's format allows, plus one byte, so that libFuzzer can build inputs
# at and just over the format's own limit. Every target needs its line here.
declare -A max_len=(
  [validate]=32769 # a tunnel profile: 32768 bytes
  [loads]=4194305  # a configuration bundle: 4 MiB
)

for fuzzer in "$build"/fuzz/fuzz_*; do
  name=${fuzzer##*/fuzz_}
  if [ -z "${max_len[$name]:-}" ]; then
    echo "fuzz target $name has no input limit in $0" >&2
    exit 1
  fi
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  echo "fuzzing $name for ${seconds}s (inputs up to ${max_len[$name]} bytes)"
  "$fuzzer" -max_total_time="$seconds" -max_len="${max_len[$name]}" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 "$work" "$seeds/$name" 2>&1 | tail -n 12
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzz target $name failed" >&2; exit 1; }
done
