#!/usr/bin/env bash
# The Bazel build beside the CMake one, offline, with Debian's Bazel 4.2.3: builds the libraries,
# runs the sharded tests, and checks from what Bazel keeps that the shards ran every check exactly
# once and that a check ending the process fails its target (tests/bazel/test_bazel.py); then a
# consumer's workspace of its own, with the source tree and with an installed prefix as its
# repository @zol_driver (tests/consumers/test_bazel_consumer.py). Bazel's output, its server's
# files, the installed prefix and the consumer's workspaces stay under build/bazel/, which may be
# removed at any time.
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

# The package installed as a user installs it, for the consumer that uses its Bazel files.
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
rm -rf build/bazel/prefix
cmake --install build/release --prefix build/bazel/prefix >/dev/null

(cd tests/bazel && PYTHONDONTWRITEBYTECODE=1 python3 -m unittest -v test_bazel)
cd tests/consumers
ZOL_PREFIX="$PWD/../../build/bazel/prefix" PYTHONDONTWRITEBYTECODE=1 \
  exec python3 -m unittest -v test_bazel_consumer
