#!/usr/bin/env bash
# Throughput of the agent's local web server with wrk on loopback, and the agent's CPU and memory.
#
#   /state and a static asset with keep-alive connections (target: >= 20,000 requests/s for /state);
#   /apps with 20 labelled running containers, beside the container engine's own GET /containers/json
#   at the same concurrency (target: >= 80 % of the engine's rate, since every /apps costs one engine
#   request). The engine's rate is measured twice: with a new connection per request, as the agent's
#   engine client works, and with keep-alive, the engine's best case.
#
# Usage: bench/web/run.sh [seconds per run, default 10] [connections, default 50]
#   BUILD_DIR selects the build (default build-web-bench, Release; SKIP_BUILD=1 uses it as it is).
#   Uses the test engine on /var/run/docker.sock and the test image, started and made as the tests
#   do (tests/peers/start-docker.sh) when there are none; stops what it started, and removes its
#   containers, however it ends.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
# shellcheck source=../lib.sh
source bench/lib.sh
seconds=${1:-10}
conns=${2:-50}
build=${BUILD_DIR:-build-web-bench}

scripts/install-deps.sh bench >&2

# The cloud address is a closed local port: the agent stays autonomous and does nothing else meanwhile.
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
    -DQUORVEL_API_BASE_URL=https://127.0.0.1:9 -DQUORVEL_MQ_ENDPOINT=wss://127.0.0.1:9/mq >/dev/null
  cmake --build "$build" --target quorvel-agent unix_load -j"$(nproc)" >/dev/null
fi
agent_bin=$root/$build/quorvel-agent

work=$(mktemp -d /tmp/qrv-web-bench.XXXXXX)
agent=""
made=()
cleanup() {
  if [ -n "$agent" ]; then kill -9 "$agent" 2>/dev/null; wait "$agent" 2>/dev/null; fi
  [ ${#made[@]} -eq 0 ] || docker rm -f "${made[@]}" >/dev/null 2>&1
  bench_stop_peers
  rm -rf "$work"
}
bench_trap cleanup
bench_peers "$work" >/dev/null
sock=${DOCKER_HOST#unix://}
version=$(curl -s -D - -o /dev/null --unix-socket "$sock" http://engine/_ping | awk -F': ' 'tolower($1) == "api-version" {print $2}' | tr -d '\r')

# Twenty labelled running containers.
run_id=bench-$$
for i in $(seq -w 1 20); do
  name=web-$run_id-$i
  made+=("$name")  # before the run: a container created whose start fails is removed too
  docker run -d --name "$name" --label qrv.app.isVisible=true --label "qrv.app.appUrl=http://localhost:90$i/" \
    --label "qrv.app.appName=Bench app $i" --label qrv.app.appIcon=none "$QRV_TEST_IMAGE" sleep 3600 >/dev/null
done

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("0.0.0.0", 0)); print(s.getsockname()[1])')
mkdir -p "$work/agent/config"
printf 'agent_id: bench\nagent_secret: bench-secret\ndevice_name: Bench\nhttp_port: %s\n' "$port" \
  > "$work/agent/config/default.yml"
(cd "$work/agent" && exec "$agent_bin" start) 2> "$work/agent.log" &
agent=$!
qrv_wait 30 curl -sf "http://127.0.0.1:$port/state"
apps=$(curl -s "http://127.0.0.1:$port/apps" | grep -o '"name":"Bench app' | wc -l)
[ "$apps" -ge 20 ] || { echo "/apps lists $apps bench apps, not 20" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$agent/status"; }
dockerd_pid=$(pgrep -xo dockerd || true)

echo "machine: $(nproc) cores; $conns connections, $seconds s per run; engine API $version"
echo "agent RSS before: $(( $(rss) / 1024 )) MB"

# run <label> <command...>: the command's requests/s, the agent's and the engine's CPU meanwhile.
run() {
  local label=$1; shift
  local a0 d0 a1 d1 t0 t1 out rate
  a0=$(cpu "$agent"); d0=${dockerd_pid:+$(cpu "$dockerd_pid")}; t0=$(date +%s.%N)
  out=$("$@")
  a1=$(cpu "$agent"); d1=${dockerd_pid:+$(cpu "$dockerd_pid")}; t1=$(date +%s.%N)
  rate=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  awk -v l="$label" -v r="$rate" -v a=$((a1 - a0)) -v d=$(( ${d1:-0} - ${d0:-0} )) -v hz="$ticks" -v t0="$t0" -v t1="$t1" \
    'BEGIN { w = t1 - t0; printf "%-44s %10.0f req/s   agent CPU %5.1f %% of a core   engine CPU %5.1f %%\n", l, r, 100 * a / hz / w, 100 * d / hz / w }'
  echo "$out" | grep -E "Non-2xx|Socket errors|Failed: [1-9]" | sed 's/^/    /' || true
  echo "$rate" > "$work/last-rate"
}

url=http://127.0.0.1:$port
run "/state (wrk, keep-alive)" wrk -t2 -c"$conns" -d"${seconds}s" --timeout 30s "$url/state"
run "/assets/index-d106aabd.css (wrk, keep-alive)" wrk -t2 -c"$conns" -d"${seconds}s" --timeout 30s "$url/assets/index-d106aabd.css"
run "/assets/bg-7a158861.png (wrk, keep-alive)" wrk -t2 -c"$conns" -d"${seconds}s" --timeout 30s "$url/assets/bg-7a158861.png"
# The engine's rate drifts with whatever else the machine does: /apps and the engine take turns,
# three rounds, and the medians are compared.
target="/v$version/containers/json?all=false&size=false&filters=%7B%7D"
apps_rates=(); fresh_rates=(); kept_rates=()
for round in 1 2 3; do
  run "/apps, 20 apps (wrk, keep-alive) #$round" wrk -t2 -c"$conns" -d"${seconds}s" --timeout 30s "$url/apps"
  apps_rates+=("$(cat "$work/last-rate")")
  run "engine /containers/json (new connection) #$round" "$root/$build/bench/unix_load" "$sock" "$target" "$conns" "$seconds" fresh
  fresh_rates+=("$(cat "$work/last-rate")")
  run "engine /containers/json (keep-alive) #$round" "$root/$build/bench/unix_load" "$sock" "$target" "$conns" "$seconds" keepalive
  kept_rates+=("$(cat "$work/last-rate")")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
awk -v a="$(median "${apps_rates[@]}")" -v f="$(median "${fresh_rates[@]}")" -v k="$(median "${kept_rates[@]}")" 'BEGIN {
  printf "medians: /apps %.0f req/s, engine %.0f req/s with new connections, %.0f req/s with keep-alive\n", a, f, k
  printf "/apps against the engine: %.0f %% of its rate with new connections, %.0f %% of its keep-alive rate (target >= 80 %%)\n", 100 * a / f, 100 * a / k }'
echo "agent RSS after: $(( $(rss) / 1024 )) MB (peak $(( $(awk '/^VmHWM/ {print $2}' "/proc/$agent/status") / 1024 )) MB)"
errors=$(grep -c "ERROR" "$work/agent.log" || true)
echo "agent error lines during the runs: $errors"
grep "ERROR" "$work/agent.log" | sed 's/^[^ ]* \[Quorvel Agent\] ERROR: //' | cut -c1-120 | sort | uniq -c | sort -rn | head -5 || true
