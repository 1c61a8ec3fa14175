#!/usr/bin/env bash
# Installs every Debian package the project needs (as root; safe to run again).
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # runtime libraries
  libcurl4-openssl-dev libssl-dev zlib1g-dev libexpat1-dev
  # configuration file
  libtomlplusplus-dev
  # tests, benchmark, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev clang
  # end-to-end: local simulator, test CA, real proxies
  python3 openssl tinyproxy microsocks ca-certificates util-linux mount iproute2
  # package test: the .deb and its Depends, lint, a clean Debian root, unit checks
  dpkg-dev file lintian mandoc mmdebstrap gpg systemd
  # the .rpm (rpmbuild) and its test (rpm --root)
  rpm
  # end-to-end fault matrix: memory checking of the tool
  valgrind
  # end-to-end kill matrices: SIGKILL at the n-th system call of a run
  strace
  # per-run cost against curl (bench/run_cost.py)
  curl
  # simulated time for the call-quota benchmark (bench/quota_bench.py)
  libfaketime
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
