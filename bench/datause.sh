#!/usr/bin/env bash
# Data use of an idle online agent: agents side by side against the fake cloud, link up and one idle
# log channel each, for a few minutes. Each sees a kernel configuration of its own where the agent
# looks for the running kernel's (/boot/config-<release>, in a mount namespace of the agent's), and
# its own kernel_config setting: the authentication every 4 seconds carries that file, with every
# attempt (always) or once per start and per change (on_change). Prints each agent's bytes on the
# wire per purpose, as the agent counts them, in megabytes per day: the rate from the end of the
# first minute to the end of the run (what recurs), and the first minute's bytes apart (start-up,
# once per start).
# Usage: bench/datause.sh [minutes] [agent...]   (default 3 minutes; the agent reports its totals
#   once a minute, so 2 at least). Each agent is <size>[:<setting>]: the size of its kernel
#   configuration in bytes (suffix k for 1000), or "own" for the machine's own file (none where
#   /boot has no config-<release>); the setting is always or on_change (left out: no kernel_config
#   key, which means always). Default: own 280k:always 280k:on_change (280 kB is the size a Debian
#   arm64 kernel's configuration has).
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
shift || true
agents=("$@")
[ ${#agents[@]} -gt 0 ] || agents=(own 280k:always 280k:on_change)
[ "$minutes" -ge 2 ] || { echo "2 minutes at least: the rate is taken between the totals of minute 1 and the last" >&2; exit 2; }
for spec in "${agents[@]}"; do
  [[ $spec =~ ^(own|[0-9]+k?)(:(always|on_change))?$ ]] || { echo "not an agent: $spec (<size>[:always|on_change])" >&2; exit 2; }
done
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
# config_file <bytes> <path>: a configuration of that size, made of the lines such a file holds.
config_file() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import sys
want, lines, size, n = int(sys.argv[1]), ["#", "# Automatically generated file; DO NOT EDIT.", "#"], 0, 0
while size < want:
    line = f"CONFIG_OPTION_{n:05d}_DRIVER_SUPPORT={'y' if n % 3 else 'm'}" if n % 7 else f"# CONFIG_OPTION_{n:05d} is not set"
    lines.append(line)
    size += len(line) + 1
    n += 1
open(sys.argv[2], "w").write(("\n".join(lines) + "\n")[:want])
PY
}

# start <name> <setting> [wrapper...]: an agent with one idle log channel and the setting (none when
# empty), debug logging (its totals each minute).
start() {
  local name=$1 setting=$2 id
  shift 2
  id="datause-$name-$$"
  program_list=""
  grant_list=""
  bench_add_program "dprog-$name-$$" "Idle"
  bench_script_programs "$id"
  bench_agent_config "$work/$name" "$id" bench-secret 0
  [ -z "$setting" ] || echo "kernel_config: $setting" >> "$work/$name/config/default.yml"
  bench_start_agent "$work/$name" "$work/$name.log" env LOG_FILTER_LEVEL=debug "$@"
  bench_wait "the $name agent's link did not open" "$work/$name.log" bench_link_open "$id"
}

labels=()
for i in "${!agents[@]}"; do
  size=${agents[$i]%%:*}
  setting=""
  [[ ${agents[$i]} == *:* ]] && setting=${agents[$i]#*:}
  shown="kernel_config: $setting"
  [ -n "$setting" ] || shown="no kernel_config key (always)"
  if [ "$size" = own ]; then
    labels+=("machine's own kernel configuration ($own), $shown")
    start "a$i" "$setting"
  else
    bytes=${size%k}
    [ "$bytes" = "$size" ] || bytes=$((bytes * 1000))
    config_file "$bytes" "$work/config-a$i"
    labels+=("a $(awk -v b="$bytes" 'BEGIN { printf "%.0f kB", b / 1000 }') kernel configuration, $shown")
    # A private mount namespace with the file where the agent looks for the running kernel's.
    start "a$i" "$setting" unshare -m --propagation private sh -c \
      "mount -t tmpfs qrv-boot /boot && cp '$work/config-a$i' '/boot/config-$release' && exec \"\$@\"" sh
  fi
done

echo "running ${#agents[@]} agents for $minutes minutes..."
sleep $((minutes * 60 + 5))

# report <name> <label>: the rate between the first and the last "since start" totals, scaled to a
# day, and the first minute's bytes.
report() {
  grep -a "Data use since start:" "$work/$1.log" | sed 's/^.*Data use since start: //' > "$work/$1.totals" || true
  [ "$(wc -l < "$work/$1.totals")" -ge 2 ] ||
    { echo "$2: fewer than two totals in the log" >&2; tail "$work/$1.log" >&2; return 1; }
  echo "$2:"
  /usr/bin/python3 - "$work/$1.totals" <<'PY'
import re, sys
FIGURE = r"([a-zA-Z ]+) ([\d.]+) kB sent / ([\d.]+) kB received"
totals = [{n.strip(): (float(s), float(r)) for n, s, r in re.findall(FIGURE, line)} for line in open(sys.argv[1])]
first, last = totals[0], totals[-1]
scale = 24 * 60 / (len(totals) - 1) / 1000  # kB over the minutes between them -> MB per day
print(f"  {'MB per day':<18} {'sent':>9} {'received':>9}")
total = 0.0
for name in last:
    s, r = ((last[name][i] - first[name][i]) * scale for i in (0, 1))
    total += s + r
    print(f"  {name:<18} {s:9.1f} {r:9.1f}")
print(f"  {'all':<18} {total:9.1f}")
print(f"  first minute (start-up, once per start): {sum(s + r for s, r in first.values()):.1f} kB")
PY
}
for i in "${!agents[@]}"; do report "a$i" "${labels[$i]}"; done
