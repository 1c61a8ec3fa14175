#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in a Release build, then the
# package test on the packages of the portable binary, then the portable build's test (static
# binary in an empty root), then once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

echo "== build and test (release) =="
cmake -S . -B build/release -G Ninja -DTG_WERROR=ON -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== package: the portable binary's .deb, .rpm and tarball; lint; install and check =="
bash tests/package/run.sh

echo "== portable: build, run in an empty root =="
bash tests/portable/run.sh build/portable

echo "== build and test (address + undefined behaviour sanitizers) =="
cmake -S . -B build/sanitize -G Ninja -DTG_WERROR=ON -DTG_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
