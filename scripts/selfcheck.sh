#!/usr/bin/env bash
# Builds the self-check program (optimised) and runs it; arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target zol_selfcheck >/dev/null
exec build/release/selfcheck/zol_selfcheck "$@"
