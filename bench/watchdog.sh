#!/usr/bin/env bash
# The watchdog heartbeat under load: runs the soak (bench/soak.sh: chatty programs, a deployment a
# minute, link and channel drops, the polled page) with the agent given NOTIFY_SOCKET and
# WATCHDOG_USEC=2000000, so it sends WATCHDOG=1 every second from a task of its workers, and records
# when each message arrives. BUSY containers spin on the CPU beside it meanwhile (default: one per
# core), as a device's own programs may. Prints how far apart the WATCHDOG=1 messages came: the
# largest gap is the longest the runtime went without turning, the figure WatchdogSec= must clear.
# Usage: bench/watchdog.sh [minutes]   (default 5; the soak's variables apply: BUILD_DIR, AGENT_BIN,
#   QRV_FAKECLOUD_PORT, the registry's; BUSY=n spinning containers, 0 for none). The engine, registry
#   and test image are the tests', started here as the soak would start them, and stopped again.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source bench/lib.sh
minutes=${1:-5}
busy=${BUSY:-$(nproc)}

scripts/install-deps.sh bench >&2
run=watchdog-$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n')
work=$(mktemp -d /tmp/qrv-watchdog.XXXXXX)
receiver=""
cleanup() {
  if [ -n "$receiver" ]; then kill "$receiver" 2>/dev/null; wait "$receiver" 2>/dev/null; fi
  for i in $(seq 1 "$busy"); do docker rm -f "$run-busy-$i" >/dev/null 2>&1; done
  bench_stop_peers
  rm -rf "$work"
}
bench_trap cleanup
# Started here for the spinning containers; the soak finds them through QRV_REGISTRY and uses them.
bench_peers "$work"

# The service manager's end: every datagram with the moment it arrived.
/usr/bin/python3 - "$work/notify" "$work/arrivals" <<'EOF' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "w", buffering=1) as out:
    while True:
        data = s.recv(512)
        out.write(f"{time.monotonic():.6f} {data.decode(errors='replace')}\n")
EOF
receiver=$!
for _ in $(seq 50); do [ -S "$work/notify" ] && break; sleep 0.1; done

for i in $(seq 1 "$busy"); do
  docker run -d --name "$run-busy-$i" "$image" sh -c 'while :; do :; done' >/dev/null
done

status=0
NOTIFY_SOCKET=$work/notify WATCHDOG_USEC=2000000 bench/soak.sh "$minutes" || status=$?

/usr/bin/python3 - "$work/arrivals" "$busy" <<'EOF' || status=1
import sys
arrivals = [line.split(" ", 1) for line in open(sys.argv[1]).read().splitlines()]
ready = [float(t) for t, m in arrivals if m == "READY=1"]
beats = [float(t) for t, m in arrivals if m == "WATCHDOG=1"]
gaps = sorted(b - a for a, b in zip(ready[:1] + beats, beats))
if not gaps:
    sys.exit("no WATCHDOG=1 arrived")
at = lambda q: gaps[min(len(gaps) - 1, int(len(gaps) * q))]
print(f"heartbeat (period 1 s, {sys.argv[2]} spinning containers): READY=1 {len(ready)}, WATCHDOG=1 {len(beats)}; "
      f"gaps median {at(0.5):.3f} s, 99th percentile {at(0.99):.3f} s, largest {gaps[-1]:.3f} s; "
      f"{sum(g > 1.1 for g in gaps)} over 1.1 s")
EOF
exit $status
