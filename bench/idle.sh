#!/usr/bin/env bash
# Idle cost of the agent: online against the fake cloud, command-and-control link up, no messages.
# Measures, over a window (default 60 s) after the link is up: CPU time (the run time of its
# threads from schedstat, in nanoseconds; its child processes from /proc/<pid>/stat) per minute and as a share of one core, and the peak resident memory
# (VmHWM, since the process started), the private anonymous memory, the CPU time from exec to the
# "Agent version" line and the size of the stripped binary. Targets: agent CPU at most 0.15 % of one
# core (0.3 % with its child processes), VmHWM at most 8 MB of which at most 2 MB private anonymous,
# binary at most 3 MB, start-up at most 50 ms of CPU.
# The floor (bench/floor.cpp: Asio and OpenSSL alone, one verified handshake to the same fake cloud,
# then idle) runs in the same run; the agent's VmHWM and Pss are printed as ratios to it (targets:
# VmHWM at most 1.2 times the floor's idle, 1.3 times with channels; private memory at most 2 MB plus
# 50 kB per idle channel).
# With a channel count N > 0 it then measures a second agent that also keeps N idle log channels
# open (granted by the fake cloud over wss, pinged and answered) and follows N idle containers,
# and prints both CPU figures side by side. The targets hold for that case too.
# The agent meets the tests' container engine and test image (started and made as the tests do when
# there are none, and stopped again); it installs what it needs (scripts/install-deps.sh bench).
# Usage: bench/idle.sh [seconds] [channels]
#   BUILD_DIR selects the build (default build-idle-bench, Release, loopback cloud settings);
#   AGENT_BIN runs a given agent binary instead (built for the same fake cloud port).
#   AGENT_ENV: arguments to env(1) for the agent only, e.g. "-u SSL_CERT_FILE SSL_CERT_DIR=<hashed dir
#   holding the system's CAs and the fake cloud's>" to measure with a full trust store, or
#   "GLIBC_TUNABLES=glibc.malloc.arena_max=1".
#   QRV_FAKECLOUD_PORT is the fake cloud's port (default 28443). A fake cloud already listening
#   there is reused when SSL_CERT_FILE names its CA; otherwise one is started for the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=lib.sh
source bench/lib.sh
seconds=${1:-60}
channels=${2:-0}
build=${BUILD_DIR:-build-idle-bench}
port=${QRV_FAKECLOUD_PORT:-28443}

scripts/install-deps.sh bench >&2
bench_agent_bin "$build" "$port"
echo "stripped binary: $(stat -c %s "$agent_bin" | awk '{printf "%.2f MB", $1 / 1048576}') (target <= 3 MB)"

work=$(mktemp -d /tmp/qrv-idle.XXXXXX)
pids=()
containers=()
programs=()
cleanup() {
  bench_stop_pids
  for name in "${containers[@]}"; do docker rm -f "$name" >/dev/null 2>&1 || true; done
  for id in "${programs[@]}"; do rm -f "/opt/quorvel/programs/log_positions/$id.json"; done
  bench_stop_peers
  rm -rf "$work"
}
bench_trap cleanup

bench_peers "$work"
bench_fakecloud "$work" "$port"

# The floor first, alone on the machine's side of the fake cloud.
bench_floor_bin "$build" "$port"
"$floor_bin" localhost "$port" > "$work/floor.out" 2>&1 &
floor=$!
pids+=("$floor")
bench_wait "the floor's handshake failed" "$work/floor.out" grep -q "handshake done" "$work/floor.out"
sleep 3
floor_hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$floor/status")
floor_anon=$(awk '/^RssAnon/ {print $2}' "/proc/$floor/status")
floor_pss=$(awk '/^Pss:/ {print $2}' "/proc/$floor/smaps_rollup")
kill "$floor" 2>/dev/null || true
wait "$floor" 2>/dev/null || true
awk -v hwm="$floor_hwm" -v anon="$floor_anon" -v pss="$floor_pss" 'BEGIN {
  printf "== floor (Asio + OpenSSL, one verified handshake, idle): VmHWM %.1f MB, RssAnon %.1f MB, Pss %.1f MB\n",
    hwm / 1024, anon / 1024, pss / 1024 }'

ticks=$(getconf CLK_TCK)

# measure <agent id> <label>: starts an agent, waits for its link, measures it over the window,
# prints the report and sets cpu_share (percent of one core).
measure() {
  local agent_id=$1 label=$2 agent
  bench_agent_config "$work/$agent_id" "$agent_id" bench-secret 0

  # CPU time of all the agent's threads (nanoseconds, from schedstat) from exec to the version line.
  # A watcher started first polls the log every 0.2 ms and reads the threads' time the moment the
  # line is there; a shell loop polling every 10 ms also counted what the agent did after the line
  # (its first authentication and link), up to half the figure.
  local startup_ns="" watcher
  rm -f "$work/$agent_id.pid" "$work/$agent_id.startup"
  /usr/bin/python3 - "$work/$agent_id.pid" "$work/$agent_id.log" "$work/$agent_id.startup" <<'PY' &
import glob, os, sys, time
pid_file, log_file, out = sys.argv[1:]
deadline = time.monotonic() + 30
pid = fd = None
seen = b""
while time.monotonic() < deadline:
    if pid is None and os.path.exists(pid_file):
        pid = open(pid_file).read().strip() or None
    if fd is None and os.path.exists(log_file):
        fd = os.open(log_file, os.O_RDONLY)
    if pid and fd is not None:
        seen = seen[-64:] + os.read(fd, 65536)
        if b"Agent version" in seen:
            total = 0
            for f in glob.glob(f"/proc/{pid}/task/*/schedstat"):
                try:
                    total += int(open(f).read().split()[0])
                except (OSError, ValueError):
                    pass
            open(out, "w").write(str(total))
            break
    time.sleep(0.0002)
PY
  watcher=$!
  sleep 0.3  # the watcher is polling before the agent starts
  bench_start_agent "$work/$agent_id" "$work/$agent_id.log" env ${AGENT_ENV:-}
  echo "$agent" > "$work/$agent_id.pid"
  wait "$watcher" || true
  [ -s "$work/$agent_id.startup" ] && startup_ns=$(cat "$work/$agent_id.startup")

  bench_wait "the link never came up" "$work/$agent_id.log" bench_link_open "$agent_id"
  if [ ${#programs[@]} -gt 0 ]; then wait_for_channels; fi
  sleep 3  # let start-up settle

  cpu_ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
  # CPU time in nanoseconds summed over the agent's threads (schedstat): the 10 ms ticks of
  # /proc/PID/stat are 0.017 % of one core over a minute, close to the differences that matter. A
  # thread that ends takes its time along, so the thread list is compared and ticks used if it changed.
  cpu_ns() { cat /proc/"$agent"/task/*/schedstat | awk '{s += $1} END {printf "%d\n", s}'; }
  tids() { ls "/proc/$agent/task" | sort | tr '\n' ' '; }
  child_ticks() { awk '{print $16 + $17}' "/proc/$agent/stat"; }  # waited-for child processes (uname)
  auths() { fake "/_fake/requests?agent=$agent_id" | grep -o '"/agent/authenticate"' | wc -l; }
  pings() { fake "/_fake/mq/state?agent=$agent_id" | grep -o '"pings": [0-9]*' | tail -1 | grep -o '[0-9]*$'; }
  channel_pings() {
    local total=0 id
    for id in "${programs[@]}"; do
      total=$((total + $(fake "/_fake/channels/state?summary=1&name=program-log-channel-$id" | { grep -o '"pings": [0-9]*' || true; } | awk '{s += $2} END {print s + 0}')))
    done
    echo "$total"
  }

  local c0 k0 a0 p0 q0 t0 c1 k1 a1 p1 q1 t1
  local n0 n1 l0 l1 cpu_nanos
  l0=$(tids); n0=$(cpu_ns); c0=$(cpu_ticks); k0=$(child_ticks); a0=$(auths); p0=$(pings); q0=$(channel_pings); t0=$(date +%s.%N)
  sleep "$seconds"
  n1=$(cpu_ns); c1=$(cpu_ticks); l1=$(tids); k1=$(child_ticks); a1=$(auths); p1=$(pings); q1=$(channel_pings); t1=$(date +%s.%N)
  local hwm anon pss rss threads largest connections
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$agent/status")
  anon=$(awk '/^RssAnon/ {print $2}' "/proc/$agent/status")
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$agent/smaps_rollup")
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$agent/status")
  threads=$(awk '/^Threads/ {print $2}' "/proc/$agent/status")
  # The largest resident mappings, to tell code pages of shared libraries from the agent's own memory.
  largest=$(awk '/^[0-9a-f]+-/ {name = ($6 == "" ? "[anonymous]" : $6)} /^Rss:/ {rss[name] += $2}
    END {for (n in rss) printf "%d %s\n", rss[n], n}' "/proc/$agent/smaps" | sort -rn | head -6)
  connections=$(fake "/_fake/mq/state?agent=$agent_id" | grep -o '"segment"' | wc -l)

  if [ "$l0" = "$l1" ]; then
    cpu_nanos=$((n1 - n0))
  else
    echo "(threads came or went during the window: CPU time in clock ticks)"
    cpu_nanos=$(( (c1 - c0) * 1000000000 / ticks ))
  fi
  echo "== $label"
  awk -v c="$cpu_nanos" -v k="$((k1 - k0))" -v hz="$ticks" -v t0="$t0" -v t1="$t1" -v hwm="$hwm" -v rss="$rss" -v anon="$anon" -v pss="$pss" \
      -v auth="$((a1 - a0))" -v ping="$((p1 - p0))" -v cping="$((q1 - q0))" -v nch="${#programs[@]}" -v conns="$connections" -v threads="$threads" -v startup="$startup_ns" 'BEGIN {
    wall = t1 - t0; cpu = c / 1e9
    printf "window: %.1f s, link connections: %d, authentications: %d, pings: %d, threads: %d\n", wall, conns, auth, ping, threads
    if (nch > 0) printf "log channels: %d open, %d pings over the window\n", nch, cping
    printf "CPU time: %.3f s over the window = %.3f s per minute = %.3f %% of one core (target <= 0.15 %%)\n", cpu, cpu * 60 / wall, 100 * cpu / wall
    kids = k / hz
    printf "with its child processes: %.3f s per minute = %.3f %% of one core (target <= 0.3 %%)\n", (cpu + kids) * 60 / wall, 100 * (cpu + kids) / wall
    if (startup != "") printf "start-up CPU time to the version line: %.1f ms\n", startup / 1e6
    printf "peak resident memory (VmHWM): %.1f MB, now (VmRSS): %.1f MB (target <= 8 MB)\n", hwm / 1024, rss / 1024
    printf "  of which private anonymous (RssAnon): %.1f MB (target <= 2 MB); proportional share (Pss): %.1f MB\n", anon / 1024, pss / 1024
  }'
  awk -v hwm="$hwm" -v pss="$pss" -v anon="$anon" -v fh="$floor_hwm" -v fp="$floor_pss" -v nch="${#programs[@]}" 'BEGIN {
    printf "against the floor: VmHWM %.2fx (target <= %.1fx), Pss %.2fx; private memory %.2f MB (target <= %.2f MB)\n",
      hwm / fh, (nch > 0 ? 1.3 : 1.2), pss / fp, anon / 1024, 2 + nch * 50 / 1024 }'
  echo "largest resident mappings (kB):"
  echo "$largest" | sed 's/^/  /'
  cpu_share=$(awk -v c="$cpu_nanos" -v t0="$t0" -v t1="$t1" 'BEGIN {printf "%.3f", 100 * c / 1e9 / (t1 - t0)}')
  kill -9 "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
}

wait_for_channels() {
  local id open
  for _ in $(seq 300); do
    open=0
    for id in "${programs[@]}"; do
      bench_channel_open "program-log-channel-$id" && open=$((open + 1))
    done
    [ "$open" -eq "${#programs[@]}" ] && return 0
    sleep 0.2
  done
  echo "only $open of ${#programs[@]} log channels came up" >&2
  exit 1
}

measure "idle-bench-$$-$RANDOM" "no log channels"
[ "$channels" -gt 0 ] || exit 0
baseline=$cpu_share

# The channel variant: N idle containers listed as the device's programs, one granted channel each.
bench_need_channels
agent_id=idle-bench-ch-$$-$RANDOM
for i in $(seq "$channels"); do
  id=idle-bench-$$-$RANDOM-$i
  docker run -d --name "$id" "$image" sleep 36000 >/dev/null
  containers+=("$id")
  bench_add_program "$id" "Idle $i"
done
bench_script_programs "$agent_id"
measure "$agent_id" "$channels idle log channels, $channels followed idle containers"

echo "== agent CPU: no log channels $baseline % of one core; $channels channels and containers $cpu_share % of one core (target <= 0.15 %)"
