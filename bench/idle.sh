#!/usr/bin/env bash
# Idle cost of the agent: online against the fake cloud, command-and-control link up, no messages.
# Measures, over a window (default 60 s) after the link is up: CPU time (user + system, from
# /proc/<pid>/stat) per minute and as a share of one core, and the peak resident memory
# (VmHWM, since the process started). Targets on the reference machine: under 0.5 % of one core,
# under 12 MB resident.
# Usage: bench/idle.sh [seconds]
#   BUILD_DIR selects the build (default build-idle-bench, Release, loopback cloud settings).
#   A fake cloud already listening on 28443 is reused when SSL_CERT_FILE names its CA; otherwise
#   one is started for the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
build=${BUILD_DIR:-build-idle-bench}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
  -DQUORVEL_API_BASE_URL=https://localhost:28443 -DQUORVEL_MQ_ENDPOINT=wss://localhost:28443/mq >/dev/null 2>&1
cmake --build "$build" --target quorvel-agent -j"$(nproc)" >/dev/null
agent_bin=$root/$build/quorvel-agent

work=$(mktemp -d /tmp/qrv-idle.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

if curl -sk -o /dev/null https://localhost:28443/_fake/requests?agent=idle-probe; then
  [ -n "${SSL_CERT_FILE:-}" ] || { echo "a fake cloud runs on 28443: set SSL_CERT_FILE to its CA" >&2; exit 1; }
else
  "$root/tests/peers/make-ca.sh" "$work/tls"
  export SSL_CERT_FILE=$work/tls/ca.pem
  /usr/bin/python3 "$root/tests/fakecloud/fakecloud.py" --port 28443 \
    --cert "$work/tls/server.pem" --key "$work/tls/server.key" > "$work/fakecloud.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q listening "$work/fakecloud.log" && break; sleep 0.1; done
fi

fake() { curl -s --cacert "$SSL_CERT_FILE" "https://localhost:28443$1"; }

agent_id=idle-bench-$$-$RANDOM
mkdir -p "$work/agent/config"
printf 'agent_id: %s\nagent_secret: bench-secret\nhttp_port: 0\n' "$agent_id" > "$work/agent/config/default.yml"
(cd "$work/agent" && exec "$agent_bin" start) 2> "$work/agent.log" &
agent=$!
pids+=("$agent")

for _ in $(seq 300); do
  fake "/_fake/mq/state?agent=$agent_id" | grep -q '"open": true' && break
  sleep 0.1
done
fake "/_fake/mq/state?agent=$agent_id" | grep -q '"open": true' || { echo "the link never came up" >&2; tail "$work/agent.log" >&2; exit 1; }
sleep 3  # let start-up settle

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
child_ticks() { awk '{print $16 + $17}' "/proc/$agent/stat"; }  # waited-for child processes (uname)
auths() { fake "/_fake/requests?agent=$agent_id" | grep -o '"/agent/authenticate"' | wc -l; }
pings() { fake "/_fake/mq/state?agent=$agent_id" | grep -o '"pings": [0-9]*' | tail -1 | grep -o '[0-9]*$'; }

c0=$(cpu_ticks); k0=$(child_ticks); a0=$(auths); p0=$(pings); t0=$(date +%s.%N)
sleep "$seconds"
c1=$(cpu_ticks); k1=$(child_ticks); a1=$(auths); p1=$(pings); t1=$(date +%s.%N)
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$agent/status")
anon=$(awk '/^RssAnon/ {print $2}' "/proc/$agent/status")
pss=$(awk '/^Pss:/ {print $2}' "/proc/$agent/smaps_rollup")
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$agent/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$agent/status")
# The largest resident mappings, to tell code pages of shared libraries from the agent's own memory.
largest=$(awk '/^[0-9a-f]+-/ {name = ($6 == "" ? "[anonymous]" : $6)} /^Rss:/ {rss[name] += $2}
  END {for (n in rss) printf "%d %s\n", rss[n], n}' "/proc/$agent/smaps" | sort -rn | head -6)
connections=$(fake "/_fake/mq/state?agent=$agent_id" | grep -o '"segment"' | wc -l)

awk -v c="$((c1 - c0))" -v k="$((k1 - k0))" -v hz="$ticks" -v t0="$t0" -v t1="$t1" -v hwm="$hwm" -v rss="$rss" -v anon="$anon" -v pss="$pss" \
    -v auth="$((a1 - a0))" -v ping="$((p1 - p0))" -v conns="$connections" -v threads="$threads" 'BEGIN {
  wall = t1 - t0; cpu = c / hz
  printf "window: %.1f s, link connections: %d, authentications: %d, pings: %d, threads: %d\n", wall, conns, auth, ping, threads
  printf "CPU time: %.3f s over the window = %.3f s per minute = %.3f %% of one core (target < 0.5 %%)\n", cpu, cpu * 60 / wall, 100 * cpu / wall
  kids = k / hz
  printf "with its child processes: %.3f s per minute = %.3f %% of one core\n", (cpu + kids) * 60 / wall, 100 * (cpu + kids) / wall
  printf "peak resident memory (VmHWM): %.1f MB, now (VmRSS): %.1f MB (target < 12 MB)\n", hwm / 1024, rss / 1024
  printf "  of which private anonymous (RssAnon): %.1f MB; proportional share (Pss): %.1f MB\n", anon / 1024, pss / 1024
}'
echo "largest resident mappings (kB):"
echo "$largest" | sed 's/^/  /'
