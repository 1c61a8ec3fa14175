#!/usr/bin/env bash
# Shows traffic-guard deciding, end to end, without touching the real service or the machine:
# it builds the test build of the tool (whose halt program is a recording stand-in), starts the
# local service simulator and a CONNECT proxy on 127.0.0.1, and runs the tool twice, once with
# plenty of traffic left and once below the threshold. Everything it starts is stopped on exit.
#
#   bash scripts/demo.sh       (installs what it needs first, through scripts/setup.sh)
#   TG_DEMO_BUILD=/path/to/build scripts/demo.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TG_DEMO_BUILD:-$root/build-demo}
python=/usr/bin/python3

work=$(mktemp -d /tmp/traffic-guard-demo.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }
fail() { printf '\ndemo: %s\n' "$*" >&2; exit 1; }

wait_for_file() {
  local file=$1 pid=$2
  for _ in $(seq 200); do
    [ -s "$file" ] && return 0
    kill -0 "$pid" 2>/dev/null || fail "a helper exited before it was ready"
    sleep 0.05
  done
  fail "timed out waiting for $file"
}

say "Installing what is needed"
bash "$root/scripts/setup.sh"

say "Building the test build of traffic-guard in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/cmake.log" 2>&1 \
  || { cat "$work/cmake.log"; fail "cmake failed"; }
ninja -C "$build" traffic-guard-standin >"$work/build.log" 2>&1 \
  || { tail -40 "$work/build.log"; fail "build failed"; }

guard=$build/traffic-guard-standin
standin=$build/standin/shutdown
# The test build may only ever start the recording stand-in, never the real halt program.
cmp -s "$standin" "$root/tests/standin/shutdown" || fail "$standin is not the stand-in script"
# The compiled-in path sits whole in a section of its own, whatever the optimiser does.
readelf -p .tg_halt_path "$guard" | grep -qF "]  $standin" || fail "$guard does not run $standin"
echo "traffic-guard-standin will run $standin (a script that only records it was called)"

say "Starting the local service simulator and CONNECT proxy (127.0.0.1 only)"
"$python" "$root/sim/certs.py" "$work/certs" >/dev/null
threshold=1073741824 # 1 GiB
cat >"$work/scenario.json" <<'EOF'
{
  "secrets": {"demo-key-id": "demo-key-secret"},
  "instances": {
    "i-plenty": {"packages": [{"InstanceId": "i-plenty", "TrafficUsed": 240518168576,
                               "TrafficPackageTotal": 1099511627776,
                               "TrafficPackageRemaining": 858993459200, "TrafficOverflow": 0}],
                 "request_id": "DEMO-1"},
    "i-low": {"packages": [{"InstanceId": "i-low", "TrafficUsed": 1098974756864,
                            "TrafficPackageTotal": 1099511627776,
                            "TrafficPackageRemaining": 536870912, "TrafficOverflow": 0}],
              "request_id": "DEMO-2"}
  }
}
EOF
"$python" "$root/sim/simulator.py" --cert "$work/certs/server.pem" --key "$work/certs/server.key" \
  --scenario "$work/scenario.json" --log "$work/requests.jsonl" --port-file "$work/sim.port" >/dev/null &
pids+=($!)
wait_for_file "$work/sim.port" "$!"
"$python" "$root/sim/connect_proxy.py" --target-port "$(cat "$work/sim.port")" \
  --port-file "$work/proxy.port" >/dev/null &
pids+=($!)
wait_for_file "$work/proxy.port" "$!"
echo "simulator on 127.0.0.1:$(cat "$work/sim.port"), proxy on 127.0.0.1:$(cat "$work/proxy.port")"

run_guard() {
  local instance=$1
  : >"$work/standin.log"
  echo "\$ traffic-guard demo-key-id '***' cn-hongkong $instance $threshold"
  set +e
  env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
    HTTPS_PROXY="http://127.0.0.1:$(cat "$work/proxy.port")" SSL_CERT_FILE="$work/certs/ca.pem" \
    TG_STANDIN_LOG="$work/standin.log" \
    "$guard" demo-key-id demo-key-secret cn-hongkong "$instance" "$threshold" \
    >"$work/out" 2>"$work/err"
  status=$?
  set -e
  sed 's/^/  stdout: /' "$work/out"
  sed 's/^/  stderr: /' "$work/err"
  echo "  exit status: $status"
}

say "Run 1: instance i-plenty has 800 GiB left, threshold 1 GiB"
run_guard i-plenty
[ "$status" -eq 0 ] && grep -q '剩余流量： 858993459200' "$work/err" && [ ! -s "$work/standin.log" ] \
  || fail "run 1 did not log the remainder as expected"
echo "-> Plenty of traffic left: traffic-guard logged the remainder (858993459200 bytes) and did nothing else."

say "Run 2: instance i-low has 512 MiB left, threshold 1 GiB"
run_guard i-low
[ "$status" -eq 0 ] && grep -q '执行系统关机...' "$work/err" && [ "$(cat "$work/standin.log")" = "-h now" ] \
  || fail "run 2 did not halt as expected"
echo "-> Below the threshold: traffic-guard announced the shutdown and ran the halt program with"
echo "   \"-h now\"; in this test build that is the stand-in, which recorded: $(cat "$work/standin.log")"

say "What the simulated service saw"
"$python" - "$work/requests.jsonl" <<'EOF'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    verdict = "signature checked, accepted" if "rejected" not in r else "rejected: " + r["rejected"]
    print(f"  {r['method']} {r['target']}  key id {r['access_key_id']}  ({verdict})")
EOF

say "Done: the real machine was never at risk; everything started here is being stopped."
