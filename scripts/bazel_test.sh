#!/usr/bin/env bash
# The Bazel build beside the CMake one, offline, with Debian's Bazel 4.2.3: builds the libraries,
# runs the sharded tests, and checks from what Bazel keeps that the shards ran every check exactly
# once and that a check ending the process fails its target (tests/bazel/test_bazel.py). Bazel's
# output and its server's files stay under build/bazel/, which may be removed at any time.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v bazel >/dev/null || scripts/setup.sh --ci

# --config=offline (see .bazelrc): Bazel 4.2 takes only absolute paths for an overridden
# repository, so the flags are written here, for this checkout.
mkdir -p build/bazel
offline=build/bazel/offline.bazelrc
for repository in rules_cc rules_java remote_coverage_tools; do
  echo "build:offline --override_repository=$repository=$PWD/bazel/offline/$repository"
done >"$offline.tmp"
mv "$offline.tmp" "$offline"

cd tests/bazel
PYTHONDONTWRITEBYTECODE=1 exec python3 -m unittest -v test_bazel
