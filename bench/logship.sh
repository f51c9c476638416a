#!/usr/bin/env bash
# Cost of shipping a program's log: one container prints N lines (default 20,000) as fast as it
# can, the agent follows it and ships every line through one log channel over wss to the fake
# cloud. Reports the agent's CPU time per 1,000 shipped lines (as measured, and less the agent's
# own idle rate measured beforehand with the same channel and container), the writes of the
# program's position file per 1,000 lines (renames onto it and in-place writes, seen through
# inotify), the shipping rate, and beside them the floor: the CPU time of merely reading the same
# log stream from the engine (curl on the engine's socket, follow and timestamps on).
# Target: at most 10 ms of agent CPU per 1,000 shipped lines. The rate is paced by the agent's
# batches (about 100 lines per half second), so N = 20,000 takes about two minutes.
# Usage: bench/logship.sh [lines]
#   BUILD_DIR selects the build (default build-logship-bench, Release, loopback cloud settings);
#   AGENT_BIN runs a given agent binary instead (built for the same fake cloud port).
#   QRV_FAKECLOUD_PORT is the fake cloud's port (default 28443). A fake cloud already listening
#   there is reused when SSL_CERT_FILE names its CA; otherwise one is started for the run.
#   Runs the program in the tests' container engine with their test image (started and made as the
#   tests do when there are none, and stopped again); installs what it needs (install-deps.sh bench).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=lib.sh
source bench/lib.sh
lines=${1:-20000}
build=${BUILD_DIR:-build-logship-bench}
port=${QRV_FAKECLOUD_PORT:-28443}
positions=/opt/quorvel/programs/log_positions

scripts/install-deps.sh bench >&2
bench_agent_bin "$build" "$port"

work=$(mktemp -d /tmp/qrv-logship.XXXXXX)
program=logship-bench-$$-$RANDOM
agent_id=$program-agent
channel=program-log-channel-$program
pids=()
cleanup() {
  bench_stop_pids
  docker rm -f "$program" >/dev/null 2>&1 || true
  rm -f "$positions/$program.json"
  bench_stop_peers
  rm -rf "$work"
}
bench_trap cleanup

bench_peers "$work"
engine_socket=${DOCKER_HOST#unix://}
bench_fakecloud "$work" "$port"
bench_need_channels
shipped() { fake "/_fake/channels/state?summary=1&name=$channel" | { grep -o '"texts": [0-9]*' || true; } | awk '{s += $2} END {print s + 0}'; }
# CPU time in nanoseconds, summed over the agent's threads (they live as long as the agent): far
# finer than the clock ticks of /proc/PID/stat, which a 15-second idle window needs.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {printf "%d\n", s}'; }

# The container waits for a go, then prints every line at once and stays up (the follower only
# follows running containers).
docker run -d --name "$program" "$image" sh -c \
  "while [ ! -e /tmp/go ]; do sleep 0.1; done; busybox awk 'BEGIN {for (i = 1; i <= $lines; i++) printf \"%s line %d of the benchmark, with some text to look like a program log\\n\", \"INFO\", i}'; exec sleep 36000" >/dev/null

bench_add_program "$program" "Log bench"
bench_script_programs "$agent_id"

# Counts writes of the position file: renames onto it (IN_MOVED_TO) and writes in place
# (IN_CLOSE_WRITE on the file itself).
mkdir -p "$positions"
cat > "$work/count_writes.py" <<'EOF'
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
IN_CLOSE_WRITE, IN_MOVED_TO = 0x8, 0x80
fd = libc.inotify_init()
libc.inotify_add_watch(fd, sys.argv[1].encode(), IN_CLOSE_WRITE | IN_MOVED_TO)
target, counts = sys.argv[2], {"renames": 0, "in_place": 0}
out = sys.argv[3]
while True:
    data = os.read(fd, 65536)
    i = 0
    while i < len(data):
        _, mask, _, size = struct.unpack_from("iIII", data, i)
        name = data[i + 16:i + 16 + size].rstrip(b"\0").decode()
        i += 16 + size
        if name == target:
            counts["renames" if mask & IN_MOVED_TO else "in_place"] += 1
    with open(out + ".tmp", "w") as f:
        f.write(f"{counts['renames']} {counts['in_place']}\n")
    os.replace(out + ".tmp", out)
EOF
echo "0 0" > "$work/writes"
/usr/bin/python3 "$work/count_writes.py" "$positions" "$program.json" "$work/writes" &
pids+=($!)

bench_agent_config "$work/agent" "$agent_id" bench-secret 0
bench_start_agent "$work/agent" "$work/agent.log"
bench_wait "the log channel never opened" "$work/agent.log" bench_channel_open "$channel"
sleep 5  # start-up settles, the follower is streaming the (still empty) log

# The agent's own idle rate with the channel open and the container followed.
idle_window=15
i0=$(cpu_ns "$agent"); t0=$(date +%s.%N)
sleep "$idle_window"
i1=$(cpu_ns "$agent"); t1=$(date +%s.%N)

read -r r0 w0 < "$work/writes"
c0=$(cpu_ns "$agent"); s0=$(date +%s.%N)
docker exec "$program" sh -c ": > /tmp/go"
last=0 stalled=0
while :; do
  n=$(shipped)
  [ "$n" -ge "$lines" ] && break
  if [ "$n" -eq "$last" ]; then stalled=$((stalled + 1)); else stalled=0; fi
  [ "$stalled" -lt 300 ] || { echo "shipping stalled at $n of $lines lines" >&2; tail "$work/agent.log" >&2; exit 1; }
  last=$n
  sleep 0.2
done
c1=$(cpu_ns "$agent"); s1=$(date +%s.%N)
sleep 1  # the last batch's position write
read -r r1 w1 < "$work/writes"
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$agent/status")

# The floor: reading the same stream from the engine, as far as its last line; curl's CPU time
# comes from its resource usage, finer than the clock ticks of /proc.
expected=$(curl -s --unix-socket "$engine_socket" "http://engine/containers/$program/logs?stdout=1&stderr=1&timestamps=1" | wc -c)
floor_seconds=$(/usr/bin/python3 - "$engine_socket" "http://engine/containers/$program/logs?follow=1&stdout=1&stderr=1&timestamps=1" "$expected" <<'PY'
import resource, subprocess, sys
socket_path, url, expected = sys.argv[1], sys.argv[2], int(sys.argv[3])
reader = subprocess.Popen(["curl", "-s", "-N", "--unix-socket", socket_path, url], stdout=subprocess.PIPE)
got = 0
while got < expected:
    chunk = reader.stdout.read1(1 << 16)
    if not chunk:
        break
    got += len(chunk)
reader.kill()
reader.wait()
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{usage.ru_utime + usage.ru_stime:.6f}")
PY
)

awk -v n="$lines" -v hz=1000000000 -v c="$((c1 - c0))" -v s0="$s0" -v s1="$s1" -v i="$((i1 - i0))" -v t0="$t0" -v t1="$t1" \
    -v renames="$((r1 - r0))" -v inplace="$((w1 - w0))" -v floor="$floor_seconds" -v hwm="$hwm" -v bytes="$expected" 'BEGIN {
  wall = s1 - s0; cpu = c / hz; idle_rate = (i / hz) / (t1 - t0)
  net = cpu - idle_rate * wall
  printf "shipped %d lines in %.1f s = %.0f lines/s (paced by the agent'"'"'s batches)\n", n, wall, n / wall
  printf "agent CPU: %.3f s = %.2f ms per 1,000 lines (target <= 10 ms)\n", cpu, 1000 * cpu / (n / 1000)
  printf "  less its idle rate (%.3f %% of one core): %.2f ms per 1,000 lines\n", 100 * idle_rate, 1000 * net / (n / 1000)
  printf "position-file writes: %d renames + %d in place = %.1f per 1,000 lines\n", renames, inplace, (renames + inplace) / (n / 1000)
  printf "floor, reading the same stream from the engine (%d bytes, curl): %.2f ms of CPU per 1,000 lines\n", bytes, 1000 * floor / (n / 1000)
  printf "agent peak resident memory (VmHWM): %.1f MB\n", hwm / 1024
}'
