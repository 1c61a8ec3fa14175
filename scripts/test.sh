#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: once in a Release build; then two
# tracks side by side, whose logs are printed when both are done:
#   sanitize: a build under AddressSanitizer and UndefinedBehaviorSanitizer, and its tests;
#   portable: the portable build's test (static binary in an empty root), the package test
#     on the packages of the portable binary, and the release test (signed apt and dnf
#     repositories served on 127.0.0.1, upgrade, relink kit).
# The portable track spends much of its time on downloads, unpacking and waiting servers,
# which the sanitizer build's compiling fills. Every stage's duration is printed at the end.
# Run as root. Caches live in /var/cache/traffic-guard (TG_CACHE moves them).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
# CI starts from a fresh clone each time: the compilers' output is kept with the other
# caches, with paths relative to the tree, so that a clone elsewhere compiles only what changed.
export CCACHE_DIR=${CCACHE_DIR:-${TG_CACHE:-/var/cache/traffic-guard}/ccache}
export CCACHE_BASEDIR=$PWD
launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
logs=build/test-logs
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.time
total=$SECONDS

# stage NAME COMMAND...: runs it, recording its duration and status in $logs/NAME.time.
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "== $name: started $(date -u +%H:%M:%S) =="
  "$@" || status=$?
  echo "$name $((SECONDS - start)) $status" >"$logs/$name.time"
  echo "== $name: $((SECONDS - start)) s, $([ "$status" -eq 0 ] && echo passed || echo "FAILED ($status)") =="
  return "$status"
}

# Chained with &&: called from stage's "||", a function runs without set -e, and a failed
# build must not go on to test what an earlier one left.
release() {
  cmake -S . -B build/release -G Ninja -DTG_WERROR=ON -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" &&
    cmake --build build/release -j "$jobs" &&
    ctest --test-dir build/release --output-on-failure -j "$jobs"
}
# Debug information names the directory it was compiled in, so ccache keeps a clone's objects
# apart from another's; with the tree mapped to "." they are the same wherever it lies.
sanitize() {
  cmake -S . -B build/sanitize -G Ninja -DTG_WERROR=ON -DTG_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-fdebug-prefix-map=$PWD=." "${launcher[@]}" &&
    CCACHE_NOHASHDIR=1 cmake --build build/sanitize -j "$jobs" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
}
# Each stage runs even when one before it failed, so that one run reports every failure.
portable_track() {
  local status=0
  stage portable bash tests/portable/run.sh build/portable || status=1
  stage package bash tests/package/run.sh || status=1
  stage release-proofs bash tests/release/run.sh || status=1
  return "$status"
}

status=0
stage release release || status=$?

if [ "$status" -eq 0 ]; then
  echo "== sanitize and portable tracks, side by side (logs in $logs) =="
  (stage sanitize sanitize) >"$logs/sanitize.log" 2>&1 &
  sanitize_pid=$!
  (portable_track) >"$logs/portable.log" 2>&1 &
  portable_pid=$!
  wait "$sanitize_pid" || status=1
  wait "$portable_pid" || status=1
  for track in portable sanitize; do
    echo "==================== $track track ===================="
    cat "$logs/$track.log"
  done
fi

echo "== durations =="
for name in release portable package release-proofs sanitize; do
  f=$logs/$name.time
  [ -f "$f" ] || continue
  read -r name seconds result <"$f"
  printf '  %-16s %5d s (%dm%02ds)%s\n' "$name" "$seconds" $((seconds / 60)) $((seconds % 60)) \
    "$([ "$result" -eq 0 ] || echo '  FAILED')"
done
seconds=$((SECONDS - total))
printf '  %-16s %5d s (%dm%02ds)\n' total "$seconds" $((seconds / 60)) $((seconds % 60))
exit "$status"
