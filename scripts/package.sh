#!/usr/bin/env bash
# Builds the three packages of the tool: a .deb, an .rpm and a .tar.gz, all holding the same
# binary, units, man page and documentation.
#
#   bash scripts/package.sh [--binary FILE] [--release-url URL] [OUT_DIR]   (default OUT_DIR: dist)
#
# Without --binary the packages carry the portable binary, built first by
# scripts/build-portable.sh (as root; its libcurl is cached, so a second run only links).
# --binary packages another build of the tool instead, e.g. build/release/traffic-guard;
# the .deb and the .rpm then name the shared libraries that one loads. --release-url names
# where the release is published (scripts/release.sh), for the notices to point to.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,12s/^# \{0,1\}//p' "$0"; }
binary=
release_url=
out=dist
while [ $# -gt 0 ]; do
  case $1 in
    --binary) [ $# -ge 2 ] || { usage >&2; exit 2; }; binary=$2; shift 2 ;;
    --binary=*) binary=${1#--binary=}; shift ;;
    --release-url) [ $# -ge 2 ] || { usage >&2; exit 2; }; release_url=$2; shift 2 ;;
    --release-url=*) release_url=${1#--release-url=}; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "package: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) out=$1; shift ;;
  esac
done

if [ -z "$binary" ]; then
  if [ ! -f scripts/build-portable.sh ]; then
    echo "package: scripts/build-portable.sh is missing; name a binary with --binary FILE" >&2
    exit 1
  fi
  bash scripts/build-portable.sh build/portable
  binary=build/portable/traffic-guard
fi
if [ ! -x "$binary" ]; then
  echo "package: $binary is not an executable file" >&2
  exit 1
fi
binary=$(realpath "$binary")

build=build/package
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
generator=()
if [ ! -f "$build/CMakeCache.txt" ]; then generator=(-G Ninja); fi
cmake -S . -B "$build" "${generator[@]}" "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DTG_BUILD_TESTS=OFF -DTG_PACKAGE_BINARY="$binary" -DTG_RELEASE_URL="$release_url" >/dev/null
# The binary is given: only its stripped copy, the man page and the changelog are built.
cmake --build "$build" --target tg_packaging_docs tg_package_binary >/dev/null
rm -rf "$build/cpack"
cpack --config "$build/CPackConfig.cmake" -B "$build/cpack" >/dev/null

mkdir -p "$out"
rm -f "$out"/traffic-guard[_-]*.deb "$out"/traffic-guard-*.rpm "$out"/traffic-guard-*.tar.gz
mv "$build"/cpack/*.deb "$build"/cpack/*.rpm "$build"/cpack/*.tar.gz "$out"/
rm -rf "$build/cpack"
echo "packages of $binary:"
ls -l "$out"/traffic-guard[_-]*
