#!/usr/bin/env bash
# Sets the machine up, builds QuoltVPN and runs every test: the normal build, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
# The three builds share one compiler cache, kept per machine and keyed on paths relative to the
# checkout, so a fresh clone on a machine that built before compiles only what changed.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Each CTest run leaves a JUnit report; the run ends by counting the tests that did not run, also
# after a failure. With CI set a skipped test fails the run: CI proves only what it runs.
reports=()
run_ctest() {
  local report="$PWD/$1/Testing/quolt-junit.xml"
  rm -f "$report"
  reports+=("$report")
  ctest --test-dir "$@" --output-junit "$report"
}
count_skips() {
  local status=$?
  trap - EXIT
  if ((${#reports[@]})) && ! python3 tests/support/ctest_skips.py "${reports[@]}"; then
    ((status)) || status=1
  fi
  ((status)) || echo "== all tests passed"
  exit "$status"
}
trap count_skips EXIT

echo "== build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
cmake --build build -j "$jobs"
run_ctest build --output-on-failure -j "$jobs" --timeout 600

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUOLT_SANITIZE=ON -DQUOLT_BENCHMARKS=OFF \
  "${launcher[@]}"
cmake --build build-sanitize -j "$jobs"
run_ctest build-sanitize --output-on-failure -j "$jobs" --timeout 900 -L cpp

echo "== fuzz targets"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQUOLT_FUZZ=ON -DQUOLT_GUI=OFF -DQUOLT_BENCHMARKS=OFF -DBUILD_TESTING=OFF "${launcher[@]}"
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
tests/fuzz/run.sh build-fuzz "${QUOLT_FUZZ_SECONDS:-30}"
