#!/usr/bin/env bash
# Builds the fuzz targets as libFuzzer binaries with clang and runs each for a while, merging
# any input that reaches new code into its corpus under fuzz/corpus/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     # default: 60 s for every target
#
# A crash leaves its input as build/fuzz-clang/crashes/<target>/crash-*; the other targets
# still run, and the script ends with a non-zero status naming the targets that failed.
# Replay a crash with the ctest build:
#   build/release/fuzz/<target>_replay build/fuzz-clang/crashes/<target>/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
all=(json_fuzz xml_fuzz response_fuzz lenient_fuzz signer_headers_fuzz config_fuzz)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

build=build/fuzz-clang
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTG_LIBFUZZER=ON "${launcher[@]}" >/dev/null
# The cores are often shared; two compile jobs are plenty for these few targets.
cmake --build "$build" --parallel 2 --target "${targets[@]}"

failed=()
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  corpus=fuzz/corpus/$name
  found=$build/found/$name
  crashes=$build/crashes/$name
  rm -rf "$found"
  mkdir -p "$found" "$crashes"
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  echo "== $target: ${seconds}s"
  # New inputs go to a scratch directory first. Only those that reach code the corpus does
  # not reach yet are merged into it (edges, not hit counts), so it stays small.
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$crashes/" "${dict[@]}" \
    "$found" "$corpus"; then
    failed+=("$target")
  fi
  "$build/fuzz/$target" -merge=1 -use_counters=0 "$corpus" "$found" 2>&1 |
    grep -E "MERGE-OUTER: [0-9]+ new files" || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]}; inputs under $build/crashes/" >&2
  exit 1
fi
