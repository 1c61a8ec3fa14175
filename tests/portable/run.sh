#!/usr/bin/env bash
# Portable build test: builds the portable binary and its stand-in variant
# (scripts/build-portable.sh), checks that neither has a dynamic dependency, runs the
# stand-in in an empty root (test_portable.py), then runs the end-to-end suites of the tool
# against it (the halt route, fleets, options, output streams, the service contract; about a
# minute). Run as root (apt-get, chroot).
#
#   bash tests/portable/run.sh [OUT_DIR]      (default build/portable)
#
# Every run is of the stand-in build, proved before each run as the end-to-end suites prove
# it; every server listens on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/../.."

out=${1:-build/portable}
if [ "$(id -u)" -ne 0 ]; then
  echo "portable test: needs root (apt-get, chroot)" >&2
  exit 1
fi

echo "== portable: the deb-src entry, from the system's own apt sources =="
(cd tests/portable && /usr/bin/python3 -m unittest test_debian_sources)

echo "== portable: build =="
bash scripts/build-portable.sh "$out"
for bin in "$out/traffic-guard" "$out/traffic-guard-standin"; do
  if readelf -d "$bin" | grep -q NEEDED || readelf -l "$bin" | grep -q INTERP; then
    echo "FAIL: $bin is not static" >&2
    exit 1
  fi
done
echo "ok: no NEEDED entries and no program interpreter"

abs_out=$(cd "$out" && pwd)
export TG_SOURCE_DIR=$PWD
export TG_STANDIN=$abs_out/traffic-guard-standin
export TG_STANDIN_SHUTDOWN=$abs_out/standin/shutdown
export PYTHONDONTWRITEBYTECODE=1
export PYTHONPATH=$PWD/tests/e2e

echo "== portable: run in an empty root =="
(cd tests/portable && /usr/bin/python3 -m unittest -v test_portable)

echo "== portable: end-to-end suites =="
(cd tests/e2e && /usr/bin/python3 -m unittest test_guard test_cli test_streams test_fleet test_contract)
