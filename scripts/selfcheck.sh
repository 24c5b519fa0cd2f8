#!/usr/bin/env bash
# Builds the self-check program (optimised) and runs it; arguments go to the program. The build is
# quiet when it succeeds; when it fails, its output is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# Runs a command with its output held back, and shows the output only when the command fails.
quietly() {
  local output status=0
  output=$("$@" 2>&1) || status=$?
  if [[ $status -ne 0 ]]; then
    printf '%s\n' "$output" >&2
    echo "selfcheck.sh: '$*' failed with status $status" >&2
    return "$status"
  fi
}
quietly cmake --preset release
quietly cmake --build --preset release --target zol_selfcheck
exec build/release/selfcheck/zol_selfcheck "$@"
