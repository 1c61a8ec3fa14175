#!/usr/bin/env bash
# Shows traffic-guard deciding, end to end, without touching the real service or the machine:
# it builds the test build of the tool (whose halt program is a recording stand-in), starts the
# local service simulator and a CONNECT proxy on 127.0.0.1, and runs the tool against them.
# Everything it starts is stopped on exit.
#
#   bash scripts/demo.sh [halt]   one server guarding itself: --init finds it among the
#                                 simulated account's instances and writes its file, a dry run
#                                 once the traffic runs low, then the halt (of the stand-in)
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

# Ninja's "[n/N] Building CXX object CMakeFiles/tg_client.dir/client/signer.cpp.o" as
# "[n/N] client/signer.cpp", one line a step, so a long build shows it is moving.
build_progress() {
  sed -u -n -e 's|^\(\[[0-9]*/[0-9]*\]\) Building CXX object CMakeFiles/[^/]*\.dir/\(.*\)\.o$|  \1 \2|p' \
    -e 's|^\(\[[0-9]*/[0-9]*\]\) Linking CXX [a-z ]* \(.*\)$|  \1 linking \2|p'
}

if [ "${TG_DEMO_SKIP_BUILD:-}" != 1 ]; then
  say "Installing what is needed"
  bash "$root/scripts/setup.sh"

  say "Building the test build of traffic-guard in $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" 2>&1 \
    || { cat "$work/cmake.log"; fail "cmake failed"; }
  if [ ! -e "$build/traffic-guard-standin" ]; then
    # A dry run of ninja stops at the globbed directories' check, so the files are counted
    # from the whole list; about 15 s of one core each (11 minutes for the tool on two cores).
    cores=$(nproc 2>/dev/null || echo 1)
    todo=$(ninja -C "$build" -t commands traffic-guard-standin | grep -c ' -c ' || true)
    minutes=$(( (todo * 15 + cores * 60 - 1) / (cores * 60) ))
    echo "$todo files to compile on $cores cores: roughly $minutes minutes; a second run reuses them"
  fi
  start=$SECONDS
  ninja -C "$build" traffic-guard-standin 2>&1 | tee "$work/build.log" | build_progress \
    || { tail -40 "$work/build.log"; fail "build failed"; }
  echo "built in $(( (SECONDS - start) / 60 )) min $(( (SECONDS - start) % 60 )) s"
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
# The simulated account has three regions and three instances. One of them, i-demo-server,
# is given this machine's own address, so --init finds it by address as on a real server.
address=$(ip -o addr show scope global 2>/dev/null | awk '{ split($4, a, "/"); print a[1]; exit }' || true)
gib=$((1 << 30))
scenario() { # the GiB left in i-demo-server's 1 TiB package
  cat >"$work/scenario.tmp" <<EOF
{"secrets": {"demo-key-id": "demo-key-secret"},
 "fleet": {"regions": {
   "cn-hongkong": {"instances": [{"id": "i-hk-web1", "remaining": $((300 * gib)), "total": $((1024 * gib))}]},
   "cn-beijing": {"instances": [{"id": "i-bj-db1", "remaining": $((900 * gib)), "total": $((1024 * gib))},
                                {"id": "i-demo-server", "inner_ip": "${address:-172.16.0.5}",
                                 "public_ip": "203.0.113.10",
                                 "remaining": $(($1 * gib)), "total": $((1024 * gib))}]},
   "ap-southeast-1": {"instances": []}}}}
EOF
  # The simulator reads the scenario for every request: never let it see half a file.
  mv "$work/scenario.tmp" "$work/scenario.json"
}
scenario 800
"$python" "$root/sim/simulator.py" --cert "$work/certs/fleet.pem" --key "$work/certs/fleet.key" \
  --scenario "$work/scenario.json" --log "$work/requests.jsonl" --port-file "$work/sim.port" >/dev/null &
pids+=($!)
wait_for_file "$work/sim.port" "$!"
"$python" "$root/sim/connect_proxy.py" --target-port "$(cat "$work/sim.port")" \
  --allow swas.cn-beijing.aliyuncs.com --allow swas.ap-southeast-1.aliyuncs.com \
  --port-file "$work/proxy.port" >/dev/null &
pids+=($!)
wait_for_file "$work/proxy.port" "$!"
echo "simulator on 127.0.0.1:$(cat "$work/sim.port"), proxy on 127.0.0.1:$(cat "$work/proxy.port")"

config=$work/traffic-guard.toml
mkdir -m 700 "$work/state"
# One run as a person would type it, the access key in the environment as after
# "export ALIBABA_CLOUD_ACCESS_KEY_ID=...". HOME is the demo's, so no real CLI profile is read.
run_guard() {
  : >"$work/standin.log"
  echo "\$ traffic-guard $*"
  set +e
  env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$work" STATE_DIRECTORY="$work/state" \
    HTTPS_PROXY="http://127.0.0.1:$(cat "$work/proxy.port")" SSL_CERT_FILE="$work/certs/ca.pem" \
    ALIBABA_CLOUD_ACCESS_KEY_ID=demo-key-id ALIBABA_CLOUD_ACCESS_KEY_SECRET=demo-key-secret \
    TG_STANDIN_LOG="$work/standin.log" \
    "$guard" "$@" </dev/null >"$work/out" 2>&1
  status=$?
  set -e
  sed 's/^/  /' "$work/out"
  echo "  exit status: $status"
}

say "Step 1: traffic-guard --init writes the configuration file for this server"
if [ -n "$address" ]; then
  echo "(the simulator lists i-demo-server with this machine's address, $address)"
  run_guard --init --config "$config"
else
  echo "(this machine has no address but loopback, so the demo names the instance)"
  run_guard --init --config "$config" --region cn-beijing --instance i-demo-server
fi
[ "$status" -eq 0 ] && grep -q '^This server: i-demo-server  cn-beijing' "$work/out" \
  && grep -Eq '^i-demo-server +cn-beijing +800 GiB +1 TiB .* ok$' "$work/out" && [ ! -s "$work/standin.log" ] \
  || fail "--init did not write a working file"
echo "-> It asked the service for its regions and each region's instances, found the one with this"
echo "   machine's address, read its package, suggested a threshold from the numbers, wrote the file"
echo "   (mode 600) and ran the dry run on it. The file ($config, the secret shown as ***):"
sed -e 's/^access_key_secret = .*/access_key_secret = "***"/' -e 's/^/  /' "$config"

say "Step 2, two weeks later: 30 GiB are left. The dry run says what a run would do, and does nothing"
scenario 30
run_guard --config "$config" --dry-run
[ "$status" -eq 0 ] && grep -Eq '^i-demo-server +cn-beijing +30 GiB +1 TiB .* would halt$' "$work/out" && [ ! -s "$work/standin.log" ] \
  || fail "the dry run did not say it would halt"
echo "-> Below the threshold: a run would halt this server. The dry run only said so."

say "Step 3: the timer's next run"
run_guard --config "$config"
[ "$status" -eq 0 ] && grep -q '执行系统关机...' "$work/out" && [ "$(cat "$work/standin.log")" = "-h now" ] \
  || fail "the run did not halt as expected"
echo "-> traffic-guard announced the halt and ran the halt program with \"-h now\"; in this test"
echo "   build that is the stand-in, which recorded: $(cat "$work/standin.log")"

say "What the simulated service saw"
"$python" - "$work/requests.jsonl" <<'EOF'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    verdict = "signature checked, accepted" if "rejected" not in r else "rejected: " + r["rejected"]
    print(f"  {r.get('action', '?'):30} {r.get('region', '?'):16} key id {r['access_key_id']}  ({verdict})")
EOF

say "Done: the real machine was never at risk; everything started here is being stopped."
