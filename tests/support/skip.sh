# shellcheck shell=bash
# The skip rule of our shell tests. Source this file; a test whose CTest SKIP_RETURN_CODE is 77 runs
# through skippable.sh (quolt_script_test ... SKIPPABLE).

# quolt_skip <reason>: ends the test as skipped, with status 77. With the environment variable CI
# set it fails instead (status 1): a CI run proves only what it runs. The reason also goes to the
# file that QUOLT_SKIP_NOTE names, which tells skippable.sh that this 77 is a skip.
quolt_skip() {
  if [[ -n ${CI:-} ]]; then
    echo "FAILED: skipped with CI set, where every test must run: $*" >&2
    exit 1
  fi
  echo "SKIPPED: $*"
  if [[ -n ${QUOLT_SKIP_NOTE:-} ]]; then
    printf '%s\n' "$*" >"$QUOLT_SKIP_NOTE"
  fi
  exit 77
}
