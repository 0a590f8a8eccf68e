#!/usr/bin/env bash
# skippable.sh <command> [argument...]: runs a test whose CTest SKIP_RETURN_CODE is 77. Only a skip
# rule (quolt_skip of skip.sh, unittest_runner.py) may end it with 77, and each leaves its reason in
# the file that QUOLT_SKIP_NOTE names. Any other 77, say a failing command's status that ends a
# `set -e` script, is a failure: CTest would show it as a skip.
set -uo pipefail
note=$(mktemp) || exit 1
trap 'rm -f "$note"' EXIT
QUOLT_SKIP_NOTE=$note "$@"
status=$?
if ((status == 77)) && [[ ! -s $note ]]; then
  echo "FAILED: status 77 without a skip: $*" >&2
  exit 1
fi
exit "$status"
