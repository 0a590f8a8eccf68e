#!/usr/bin/env bash
# probe_script.sh skip|status-77: a shell test that skips on purpose through the skip rule, or one
# that a failing command's status 77 ends under `set -e`, which is no skip.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=../../skip.sh
. "$(dirname "$0")/../../skip.sh"
case $1 in
  skip) quolt_skip "the probe skips on purpose" ;;
  status-77) sh -c 'exit 77' ;;
esac
echo "unknown mode: $1" >&2
exit 2
