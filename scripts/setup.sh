#!/usr/bin/env bash
# Installs, with apt-get, whatever this Debian 12 machine lacks for building and testing the project.
#   scripts/setup.sh          the compiler, CMake, Ninja, GoogleTest, Python, pkg-config and libxml2
#                             (the report writers' fuzz target parses the JUnit report with it)
#   scripts/setup.sh --ci     also clang 19 with libFuzzer, clang-tidy 19, the benchmark tools and
#                             the Unicode database (to check the committed table against it)
set -euo pipefail

packages=(g++ cmake ninja-build libgtest-dev python3 pkg-config libxml2-dev)
if [[ "${1:-}" == "--ci" ]]; then
  packages+=(clang-19 libclang-rt-19-dev clang-tidy-19 libbenchmark-dev hyperfine unicode-data)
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
