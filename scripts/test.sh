#!/usr/bin/env bash
# Builds everything in the developer preset (warnings as errors) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --workflow --preset dev
