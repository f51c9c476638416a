#!/usr/bin/env bash
# Memory and data of bundle downloads. The bundle is written to disk as it arrives and unpacked from
# there, so the agent's peak memory must not grow with the bundle's size; a download that breaks off
# is resumed, so a link that drops must not cost the bundle again and again.
#   1. For bundles of 16, 64 and 256 MiB (incompressible 1 MiB files, stored), a fresh agent each:
#      its peak resident memory (VmHWM) idle with the link up, then after deploying the bundle, and
#      the rise. Target: a rise below 16 MB, flat across the sizes.
#   2. A 64 MiB bundle served with byte ranges and an entity tag whose connection is cut after every
#      20 MiB (at 20, 40 and 60 MiB): the body bytes the server sent altogether against the bundle's
#      size, the agent's own count of bundle bytes on the wire (its data use, read from the totals it
#      logs every minute at debug level) and the time from the advisory to "Bundle downloaded
#      successfully" (pauses of about 1, 2 and 4 s between the attempts included). Target: at most
#      1.1 times the bundle's size.
# Each deployment is a real one (the test registry's image, the engine, the fake cloud over https);
# the bundles are served from files by the fake cloud. Figures only; nothing is asserted.
# Usage: bench/bundle.sh
#   BUILD_DIR selects the build (default build-bench-bundle, Release, loopback cloud settings);
#   AGENT_BIN runs a given agent binary instead (built for the same fake cloud port).
#   QRV_FAKECLOUD_PORT is the fake cloud's port (default 28443). A fake cloud already listening
#   there is reused when SSL_CERT_FILE names its CA (it must serve bundles from files, as
#   tests/fakecloud/ext_bundles.py does); otherwise one is started for the run.
#   KEEP_WORK=1 keeps the work directory (agent logs, the bundles).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source bench/lib.sh
build=${BUILD_DIR:-build-bench-bundle}
port=${QRV_FAKECLOUD_PORT:-28443}
programs_dir=/opt/quorvel/programs
mib=$((1 << 20))

scripts/install-deps.sh bench >&2
bench_agent_bin "$build" "$port"

run=$(head -c 5 /dev/urandom | od -An -tx1 | tr -d ' \n')
work=$(mktemp -d /tmp/qrv-bundle-bench.XXXXXX)
pids=()
deployed=()
cleanup() {
  bench_stop_pids
  for id in "${deployed[@]}"; do
    docker rm -f "$id" >/dev/null 2>&1 || true
    rm -rf "${programs_dir:?}/$id" "$programs_dir/.$id".* "$programs_dir/log_positions/$id.json"
  done
  bench_stop_peers
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
bench_trap cleanup

bench_peers "$work"
registry=$QRV_REGISTRY
registry_image=${QRV_REGISTRY_IMAGE:-apps/busybox:1}
user=${QRV_REGISTRY_USER:-qrvtest}
password=${QRV_REGISTRY_PASSWORD:-qrv-test-password}
bench_fakecloud "$work" "$port"
mkdir -p "$programs_dir"

kb() { awk "/^$1/ {print \$2}" "/proc/$2/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f MB", k * 1024 / 1e6 }'; }

# serve <name> <file> [query]: the fake cloud serves the file under the name
serve() {
  curl -sf --cacert "$SSL_CERT_FILE" -X PUT --data-binary '' \
    "https://localhost:$port/_fake/bundles/$1?file=$2${3:+&$3}" >/dev/null ||
    { echo "the fake cloud on $port cannot serve bundles from files (restart it)" >&2; exit 1; }
}

# start_agent <agent id> <program id> [env...]: a fresh agent for one program; sets agent, log
start_agent() {
  local agent_id=$1 program=$2
  shift 2
  fake_post /_fake/reset "{\"agent\":\"$agent_id\"}" >/dev/null
  fake_post /_fake/script "{\"agent\":\"$agent_id\",\"method\":\"GET\",\"path\":\"/agent/authenticated/programs\",\"answers\":[{\"status\":200,\"json\":{\"programs\":[{\"id\":\"$program\",\"name\":\"Bench\",\"hardRealtime\":false}]}}]}" >/dev/null
  bench_agent_config "$work/$agent_id" "$agent_id" bench-secret 0
  log=$work/$agent_id.log
  bench_start_agent "$work/$agent_id" "$log" env "$@"
  bench_wait "the link of $agent_id never came up" "$log" bench_link_open "$agent_id"
}

# advise <agent id> <program id> <bundle name>: sends the deployment
advise() {
  local manifest payload frame
  manifest="{\"deviceName\":\"bench\",\"buildId\":\"bench-$2\",\"registry\":{\"host\":\"$registry\",\"username\":\"$user\",\"password\":\"$password\"},\"program\":{\"id\":\"$2\",\"name\":\"Bench\",\"bundleUrl\":\"https://localhost:$port/bundles/$3\",\"imageName\":\"$registry_image\"},\"accessibility\":{\"isVisibleOnDeviceAppScreen\":false}}"
  payload=$(printf '{"type":"deploy:advise","data":%s}' "$manifest" | base64 -w0)
  frame="{\"agent\":\"$1\",\"frames\":[{\"text\":$(jq -Rn --arg t "{\"messageId\":\"bench-$2\",\"payload\":\"$payload\"}" '$t')}]}"
  fake_post /_fake/mq/send "$frame" >/dev/null
  deployed+=("$2")
}

# wait_done <log>: until the deployment's "Done." (up to 10 minutes); ends the script on a failure
wait_done() {
  for _ in $(seq 6000); do
    grep -qF "Informed cloud of build log message: Done." "$1" && return 0
    grep -qF "Deployment failed" "$1" && break
    sleep 0.1
  done
  echo "the deployment did not complete" >&2
  tail -30 "$1" >&2
  exit 1
}

echo "== peak resident memory against bundle size (a fresh agent each, Release build) =="
printf '%-10s %-14s %-22s %s\n' bundle "idle VmHWM" "VmHWM after deploying" rise
for size in 16 64 256; do
  /usr/bin/python3 bench/make_bundle.py "$work/b$size.zip" "$size"
  serve "bench-$run-$size.zip" "$work/b$size.zip"
  agent_id=bench-bundle-$run-$size
  program=bench-bundle-$run-$size
  start_agent "$agent_id" "$program"
  sleep 3  # settled
  idle=$(kb VmHWM "$agent")
  advise "$agent_id" "$program" "bench-$run-$size.zip"
  wait_done "$log"
  after=$(kb VmHWM "$agent")
  printf '%-10s %-14s %-22s %s\n' "$size MiB" "$(mb "$idle")" "$(mb "$after")" "$(mb $((after - idle)))"
  kill -9 "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
  docker rm -f "$program" >/dev/null 2>&1 || true
  rm -rf "${programs_dir:?}/$program" "$work/b$size.zip"
done

echo "== a 64 MiB bundle whose connection is cut after every 20 MiB =="
/usr/bin/python3 bench/make_bundle.py "$work/cut.zip" 64
size=$(stat -c %s "$work/cut.zip")
name=bench-$run-cut.zip
serve "$name" "$work/cut.zip" "ranges=1&validator=etag&cut=$((20 * mib)),$((40 * mib)),$((60 * mib))"
agent_id=bench-bundle-$run-cut
program=bench-bundle-$run-cut
start_agent "$agent_id" "$program" LOG_FILTER_LEVEL=debug
advise "$agent_id" "$program" "$name"
wait_done "$log"
sent=$(fake "/_fake/bundles/$name/requests" | jq '[.[].sent] | add')
requests=$(fake "/_fake/bundles/$name/requests" | jq 'length')
# The agent's own count: its next minute's totals after the download.
downloaded=$(grep -n "Bundle downloaded successfully" "$log" | head -1 | cut -d: -f1)
for _ in $(seq 700); do
  tail -n +"$downloaded" "$log" | grep -q "Data use since start" && break
  sleep 0.1
done
wire=$(tail -n +"$downloaded" "$log" | grep "Data use since start" | head -1 |
  sed -E 's/.*bundle downloads ([0-9.]+) kB sent \/ ([0-9.]+) kB received.*/\2/')
advised=$(grep -m1 "Parsing manifest" "$log" | cut -c1-20)
finished=$(grep -m1 "Bundle downloaded successfully" "$log" | cut -c1-20)
printf 'bundle: %d bytes; requests: %d; resumptions logged: %d\n' "$size" "$requests" \
  "$(grep -c "Resuming bundle download" "$log")"
awk -v s="$sent" -v z="$size" 'BEGIN { printf "body bytes the server sent: %d (%.3f times the bundle)\n", s, s / z }'
if [ -n "$wire" ]; then
  awk -v w="$wire" -v z="$size" 'BEGIN { printf "agent data use, bundle downloads received: %.1f kB (%.3f times the bundle)\n", w, w * 1000 / z }'
fi
echo "advisory to download complete: $(( $(date -d "$finished" +%s) - $(date -d "$advised" +%s) )) s (whole seconds)"
