#!/usr/bin/env bash
# Installs, with apt-get, whatever this Debian 12 machine lacks for building and testing the project.
#   scripts/setup.sh          what the build and every test of `cmake --workflow --preset dev` use:
#                             the compiler, CMake, Ninja, GoogleTest, Python 3, pkg-config and make
#                             (the install and consumer tests), the Unicode database (the test
#                             that the committed table is current), libxml2 (the report writers'
#                             fuzz target parses the JUnit report with it) and the readers that
#                             the e2e tests hand reports to: xmllint (libxml2-utils) with the JUnit
#                             schema, python3-junitparser, python3-jsonschema, prove (perl) and
#                             Meson (its test harness, and a consumer project's build)
#   scripts/setup.sh --ci     also what only CI uses: clang 19 with libFuzzer, clang-tidy 19, the
#                             benchmark tools (with /usr/bin/time), mmdebstrap (for the fresh
#                             machine of scripts/fresh_machine.sh) and Bazel 4.2.3 (for
#                             scripts/bazel_test.sh)
set -euo pipefail

packages=(g++ cmake ninja-build libgtest-dev python3 pkg-config make unicode-data libxml2-dev
  libxml2-utils python3-junitparser python3-jsonschema perl meson)
if [[ "${1:-}" == "--ci" ]]; then
  packages+=(clang-19 libclang-rt-19-dev clang-tidy-19 libbenchmark-dev hyperfine time mmdebstrap
             bazel-bootstrap)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
