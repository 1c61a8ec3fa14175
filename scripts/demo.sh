#!/usr/bin/env bash
# Shows traffic-guard deciding, end to end, without touching the real service or the machine:
# it builds the test build of the tool (whose halt program is a recording stand-in), starts the
# local service simulator and a CONNECT proxy on 127.0.0.1, and runs the tool against them.
# Everything it starts is stopped on exit.
#
#   bash scripts/demo.sh [halt]   one server guarding itself: run twice, once with plenty of
#                                 traffic left and once below the threshold
#   bash scripts/demo.sh fleet    one guard for a fleet in three regions: a dry run, a stop
#                                 with its webhook message, a renewal with a start, the status
#
# It installs what it needs first, through scripts/setup.sh, and builds in build-demo.
#   TG_DEMO_BUILD=/path/to/build        build there instead
#   TG_DEMO_SKIP_BUILD=1                use the stand-in build already in TG_DEMO_BUILD as it is
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TG_DEMO_BUILD:-$root/build-demo}
python=/usr/bin/python3
mode=${1:-halt}
case $mode in
  halt | fleet) ;;
  *) echo "usage: bash scripts/demo.sh [halt | fleet]" >&2; exit 2 ;;
esac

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

if [ "${TG_DEMO_SKIP_BUILD:-}" != 1 ]; then
  say "Installing what is needed"
  bash "$root/scripts/setup.sh"

  say "Building the test build of traffic-guard in $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/cmake.log" 2>&1 \
    || { cat "$work/cmake.log"; fail "cmake failed"; }
  ninja -C "$build" traffic-guard-standin >"$work/build.log" 2>&1 \
    || { tail -40 "$work/build.log"; fail "build failed"; }
fi

guard=$build/traffic-guard-standin
standin=$build/standin/shutdown
# The test build may only ever start the recording stand-in, never the real halt program.
cmp -s "$standin" "$root/tests/standin/shutdown" || fail "$standin is not the stand-in script"
# The compiled-in path sits whole in a section of its own, whatever the optimiser does.
readelf -p .tg_halt_path "$guard" | grep -qF "]  $standin" || fail "$guard does not run $standin"
echo "traffic-guard-standin will run $standin (a script that only records it was called)"

# The fleet demo: one guard for every server of an account, in three regions.
fleet_demo() {
  local demo=$work/fleet config status
  say "Starting the fleet simulator (three regions, a webhook receiver, a CONNECT proxy; 127.0.0.1 only)"
  "$python" "$root/sim/fleet_demo.py" "$demo" >"$work/fleet.out" 2>&1 &
  pids+=($!)
  wait_for_file "$demo/env" "$!"
  head -n1 "$work/fleet.out"
  config=$demo/fleet.toml
  echo "The configuration it wrote, $config (the secret shown as ***):"
  sed -e 's/^access_key_secret = .*/access_key_secret = "***"/' -e 's/^/  /' "$config"

  # One run of the tool as the timer would start it, with the simulator's proxy, CA and a
  # state directory of the demo's own.
  fleet_run() {
    local seen
    seen=$(wc -l <"$work/fleet.out")
    echo "\$ traffic-guard --config $config${*:+ $*}"
    set +e
    # shellcheck disable=SC2046 # the env file holds KEY=VALUE words without spaces
    env -i PATH=/usr/bin:/bin LANG=C.UTF-8 TG_STANDIN_LOG="$work/standin.log" $(cat "$demo/env") \
      "$guard" --config "$config" "$@" >"$work/out" 2>"$work/err"
    status=$?
    set -e
    sed 's/^/  stdout: /' "$work/out"
    sed 's/^/  stderr: /' "$work/err"
    echo "  exit status: $status"
    # The receiver prints a message before it answers, so it is all there once the run ends.
    tail -n +"$((seen + 1))" "$work/fleet.out" >"$work/hooks"
    sed 's/^/  receiver: /' "$work/hooks"
  }
  calls() { grep -c "\"action\": \"$1\"" "$demo/requests.jsonl" || true; }

  say "Run 1, a dry run: what would happen, changing nothing"
  fleet_run --dry-run
  [ "$status" -eq 0 ] && grep -q 'i-hk-web2 .* would stop' "$work/out" && [ "$(calls StopInstances)" -eq 0 ] \
    || fail "the dry run did not show the stop it would make"
  echo "-> i-hk-web2 has 6 GiB left, below its 10 GiB threshold: it would be stopped; i-bj-db1"
  echo "   is down to 150 GiB of 1 TiB, under warn_at = 20%: a warning would go out. Nothing changed."

  say "Run 2: the stop, and the webhook message"
  fleet_run
  [ "$status" -eq 0 ] && grep -q 'i-hk-web2 cn-hongkong: .*: stop$' "$work/err" && [ "$(calls StopInstances)" -eq 1 ] \
    && grep -q '^webhook: .*i-hk-web2' "$work/hooks" \
    || fail "run 2 did not stop i-hk-web2 and tell the webhook"
  echo "-> i-hk-web2 was stopped through the API (StopInstances), and the webhook receiver got the"
  echo "   message a chat robot would show. The state directory remembers the stop."

  say "The 1st of the month: every package is renewed"
  "$python" "$root/sim/fleet_demo.py" --renew "$demo"

  say "Run 3: the renewal, and the start"
  fleet_run
  [ "$status" -eq 0 ] && grep -q 'i-hk-web2 cn-hongkong: .*: start$' "$work/err" && [ "$(calls StartInstances)" -eq 1 ] \
    && grep -q '^webhook: .*i-hk-web2' "$work/hooks" \
    || fail "run 3 did not start i-hk-web2 again"
  echo "-> start_when_renewed = true: what traffic-guard stopped, it started again, and said so."
  [ ! -s "$work/standin.log" ] || fail "the fleet demo ran the halt program"

  say "The fleet's status"
  "$guard" --help >"$work/help"
  if grep -q -- '--status' "$work/help"; then
    fleet_run --status
    [ "$status" -eq 0 ] || fail "--status failed"
  else
    echo "(this build has no --status yet: the status view will show each instance's last reading here)"
  fi
}

if [ "$mode" = fleet ]; then
  fleet_demo
  say "Done: no real server was touched; everything started here is being stopped."
  exit 0
fi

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
