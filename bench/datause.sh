#!/usr/bin/env bash
# Data use of an idle online agent: two agents side by side against the fake cloud, link up and one
# idle log channel each, for a few minutes. One sees the machine's own kernel configuration (none
# where /boot has no config-<release>), the other a 280 kB one, the size a Debian arm64 kernel's
# has: the authentication every 4 seconds carries it. Prints each agent's bytes on the wire per
# purpose, as the agent counts them, in megabytes per day.
# Usage: bench/datause.sh [minutes]   (default 3; the agent reports its totals once a minute)
#   BUILD_DIR selects the build (default build-idle-bench, Release, loopback cloud settings);
#   AGENT_BIN runs a given agent binary instead (built for the same fake cloud port).
#   QRV_FAKECLOUD_PORT is the fake cloud's port (default 28443); a fake cloud already listening
#   there is reused when SSL_CERT_FILE names its CA; otherwise one is started for the run.
#   The agents meet the tests' container engine (started as the tests start it when none answers, and
#   stopped again); installs what it needs (scripts/install-deps.sh bench).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source bench/lib.sh
minutes=${1:-3}
build=${BUILD_DIR:-build-idle-bench}
port=${QRV_FAKECLOUD_PORT:-28443}

work=$(mktemp -d /tmp/qrv-datause.XXXXXX)
pids=()
programs=()
cleanup() {
  bench_stop_pids
  for id in "${programs[@]}"; do rm -f "/opt/quorvel/programs/log_positions/$id.json"; done
  bench_stop_peers
  rm -rf "$work"
}
bench_trap cleanup

scripts/install-deps.sh bench >&2
bench_agent_bin "$build" "$port"
bench_peers "$work"
bench_fakecloud "$work" "$port"
bench_need_channels

release=$(uname -r)
own="none"
[ -f "/boot/config-$release" ] && own="$(stat -c %s "/boot/config-$release" | awk '{printf "%.0f kB", $1 / 1000}')"
# A configuration of the usual size, made of the lines such a file holds.
/usr/bin/python3 - "$work/config-280k" <<'PY'
import sys
lines, size, n = ["#", "# Automatically generated file; DO NOT EDIT.", "#"], 0, 0
while size < 280_000:
    line = f"CONFIG_OPTION_{n:05d}_DRIVER_SUPPORT={'y' if n % 3 else 'm'}" if n % 7 else f"# CONFIG_OPTION_{n:05d} is not set"
    lines.append(line)
    size += len(line) + 1
    n += 1
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PY

# start <name> <wrapper...>: an agent with one idle log channel, debug logging (its totals each minute).
start() {
  local name=$1 id
  shift
  id="datause-$name-$$"
  program_list=""
  grant_list=""
  bench_add_program "dprog-$name-$$" "Idle"
  bench_script_programs "$id"
  bench_agent_config "$work/$name" "$id" bench-secret 0
  bench_start_agent "$work/$name" "$work/$name.log" env LOG_FILTER_LEVEL=debug "$@"
  bench_wait "the $name agent's link did not open" "$work/$name.log" bench_link_open "$id"
}
start own
# A private mount namespace with the 280 kB file where the agent looks for the running kernel's.
start big unshare -m --propagation private sh -c \
  "mount -t tmpfs qrv-boot /boot && cp '$work/config-280k' '/boot/config-$release' && exec \"\$@\"" sh

echo "running both agents for $minutes minutes..."
sleep $((minutes * 60 + 5))

# report <name> <label>: the last "since start" totals, scaled to a day.
report() {
  local line
  line=$(grep -a "Data use since start:" "$work/$1.log" | tail -1)
  [ -n "$line" ] || { echo "$2: no figures in the log" >&2; tail "$work/$1.log" >&2; return 1; }
  local count
  count=$(grep -ac "Data use since start:" "$work/$1.log")
  echo "$2 (totals after $count minutes, in MB per day):"
  /usr/bin/python3 - "$count" "${line#*Data use since start: }" <<'PY'
import re, sys
minutes, text = int(sys.argv[1]), sys.argv[2]
scale = 24 * 60 / minutes
total = 0.0
for name, sent, received in re.findall(r"([a-zA-Z ]+) ([\d.]+) kB sent / ([\d.]+) kB received", text):
    s, r = float(sent) * scale / 1000, float(received) * scale / 1000
    total += s + r
    print(f"  {name.strip():<18} {s:9.1f} sent {r:9.1f} received")
print(f"  {'all':<18} {total:9.1f}")
PY
}
report own "machine's own kernel configuration ($own)"
report big "a 280 kB kernel configuration"
