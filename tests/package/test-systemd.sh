#!/usr/bin/env bash
# The native package under a real systemd: boots Debian 12 with systemd as PID 1 in a container
# (systemd-nspawn, a private network, changes kept in memory), installs the package with
# `apt-get install ./….deb` as a user would and checks the service: enabled but left stopped with the
# sample configuration; given an identity it becomes active/running (readiness) and logs its version
# while the cloud is out of reach; `kill -9` brings it back after RestartSec, a stopped process through
# the watchdog; a re-installation keeps the configuration and leaves it running; a purge removes
# unit and configuration.
# The container's root is made once by mmdebstrap from Debian's packages, with the package's
# dependencies, so the installation downloads nothing; it is kept between runs under
# QRV_NSPAWN_CACHE (default /var/cache/quorvel-test) and made anew when the dependencies change.
#   tests/package/test-systemd.sh [package.deb]   (scripts/package.sh builds one when not given)
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=lib.sh
source tests/package/lib.sh

deb=$(readlink -f "${1:-$(scripts/package.sh "$(dpkg --print-architecture)" | tail -n 1)}")
version=$(dpkg-deb -f "$deb" Version)
started=$SECONDS

# The root: Debian 12 with systemd, and the package's dependencies (the first of each choice).
includes=(systemd systemd-sysv dbus)
mapfile -t -O ${#includes[@]} includes < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' |
  sed 's/|.*//; s/(.*//; s/ //g' | grep -v '^$')
# The engine cannot run in this container and nothing there may update itself meanwhile.
masked="docker.service docker.socket containerd.service apt-daily.timer apt-daily-upgrade.timer"
cache=${QRV_NSPAWN_CACHE:-/var/cache/quorvel-test}
key=$(printf '%s\n' bookworm "$masked" "${includes[@]}" | sort | sha256sum | cut -c1-12)
root=$cache/nspawn-root-$key

work=$(mktemp -d /tmp/qrv-systemd.XXXXXX)
new_root=""
nspawn_pid=""
container_pid=""
finish() {
  if [ -n "$nspawn_pid" ]; then
    # SIGTERM shuts the container down; a container whose nspawn is gone is ended by its PID 1.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    timeout 20 tail --pid="$nspawn_pid" -f /dev/null || kill -KILL "$nspawn_pid" 2>/dev/null || true
    [ -z "$container_pid" ] || kill -KILL "$container_pid" 2>/dev/null || true
  fi
  [ -z "$new_root" ] || rm -rf "$new_root"
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs share the root (read-only under their containers); making one waits for runs in progress,
# which is what lets it remove the roots of other dependencies.
mkdir -p "$cache"
exec {lock}>"$cache/lock"
flock -s "$lock"
if [ ! -d "$root" ]; then
  flock -x "$lock"
  if [ ! -d "$root" ]; then
    made=$SECONDS
    new_root=$(mktemp -d "$cache/nspawn-root-new.XXXXXX")
    mmdebstrap --variant=minbase --include="$(IFS=,; echo "${includes[*]}")" \
      --customize-hook="for u in $masked; do ln -sf /dev/null \"\$1/etc/systemd/system/\$u\"; done" \
      bookworm "$new_root" \
      "deb http://deb.debian.org/debian bookworm main" \
      "deb http://deb.debian.org/debian bookworm-updates main" \
      "deb http://deb.debian.org/debian-security bookworm-security main" > "$work/mmdebstrap.log" 2>&1 ||
      { cat "$work/mmdebstrap.log" >&2; exit 1; }
    find "$cache" -maxdepth 1 -name 'nspawn-root-*' ! -path "$new_root" -exec rm -rf {} +
    mv "$new_root" "$root"
    new_root=""
    echo "package systemd: root made in $((SECONDS - made)) s ($(du -sm "$root" | cut -f1) MB, $root)"
  fi
  flock -s "$lock"
fi

booted=$SECONDS
deb_name=$(basename "$deb")
systemd-nspawn -D "$root" --volatile=overlay --private-network --register=no --keep-unit \
  -M "qrv-systemd-$$" --bind-ro="$deb:/root/$deb_name" -b < /dev/null > "$work/nspawn.log" 2>&1 &
nspawn_pid=$!
# The container's systemd is the child of nspawn that runs systemd (PID 1 inside).
for _ in $(seq 100); do
  for pid in $(ps -o pid= --ppid "$nspawn_pid" 2>/dev/null); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ]; then container_pid=$pid; fi
  done
  [ -n "$container_pid" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$container_pid" ]; then
  cat "$work/nspawn.log" >&2
  echo "FAILED: the container's systemd did not start" >&2
  exit 1
fi
# Commands in the container: its namespaces, its files, a plain environment.
in_ct() {
  nsenter -t "$container_pid" -m -u -i -n -p -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# Boot has ended when systemd says running or degraded (its bus comes up a moment after it starts).
state=""
for _ in $(seq 300); do
  state=$(in_ct systemctl is-system-running 2>/dev/null || true)
  [[ $state =~ ^(running|degraded|maintenance|stopping)$ ]] && break
  sleep 0.1
done
echo "package systemd: booted in $((SECONDS - booted)) s ($state)"
check "container's boot ends running or degraded ($state; failed: $(in_ct systemctl --failed --plain --no-legend | tr '\n' ' '))" \
  grep -qxE 'running|degraded' <<<"$state"

unit=quorvel-agent.service
config=/opt/quorvel/config/default.yml
show() { in_ct systemctl show -p "$1" --value "$unit"; }
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
# wait_running <since, ms> <pid to differ from>: until the unit is active/running with another main
# process (for at most 40 s); prints the milliseconds since <since>.
wait_running() {
  local deadline=$((SECONDS + 40))
  while [ $SECONDS -lt $deadline ]; do
    if [ "$(show ActiveState)/$(show SubState)" = active/running ] && [ "$(show MainPID)" != "$2" ]; then
      echo $(($(now_ms) - $1))
      return 0
    fi
    sleep 0.2
  done
  return 1
}
seconds() { printf '%d.%d' $(($1 / 1000)) $(($1 % 1000 / 100)); }
journal() { in_ct journalctl -u "$unit" --no-pager -o cat; }

# As a user installs it: no configuration yet, so enabled but not started.
if out=$(in_ct sh -c "cd /root && apt-get install -y ./$deb_name" 2>&1); then
  check "apt-get asks for the agent's identity" grep -qF "put the agent id and secret into $config" <<<"$out"
  check "apt-get downloads nothing" grep -q '^0 upgraded, 1 newly installed, 0 to remove' <<<"$out"
else
  check "apt-get install ./$deb_name: $out" false
fi
expect_eq "unit enabled" enabled "$(in_ct systemctl is-enabled "$unit" || true)"
expect_eq "unit left stopped with the sample configuration" inactive "$(show ActiveState)"

# Given an identity, it starts; the cloud is out of reach (a private network), so it runs autonomous.
in_ct sh -c "printf 'agent_id: \"device-7\"\nagent_secret: \"s3cret\"\ndevice_name: \"Line 4\"\n' > $config"
in_ct cp -p "$config" /root/device.yml
check "systemctl restart returns once the agent is ready" in_ct timeout 60 systemctl restart "$unit"
expect_eq "state after the start" active/running "$(show ActiveState)/$(show SubState)"
check "version line in the journal" grep -qE ": Agent version ${version//./\\.}$" <(journal)
pid=$(show MainPID)

# kill -9: systemd starts it again after RestartSec (10 s), and not before.
since=$(now_ms)
in_ct kill -KILL "$pid"
sleep 1
expect_eq "state after kill -9" activating/auto-restart "$(show ActiveState)/$(show SubState)"
if took=$(wait_running "$since" "$pid"); then
  echo "package systemd: running again $(seconds "$took") s after kill -9"
  check "not started again before RestartSec ($(seconds "$took") s)" test "$took" -ge 10000
else
  check "running again after kill -9" false
fi
expect_eq "automatic restarts after kill -9" 1 "$(show NRestarts)"

# A stopped process no longer feeds the watchdog: a short WatchdogSec for the test, and a heartbeat
# that keeps a healthy agent alive for several of them.
in_ct mkdir -p "/etc/systemd/system/$unit.d"
in_ct sh -c "printf '[Service]\nWatchdogSec=3s\n' > /etc/systemd/system/$unit.d/watchdog.conf"
in_ct systemctl daemon-reload
check "restart with a 3 s watchdog" in_ct timeout 60 systemctl restart "$unit"
pid=$(show MainPID)
sleep 7
expect_eq "a running agent outlives its watchdog time-out" "$pid active/running" \
  "$(show MainPID) $(show ActiveState)/$(show SubState)"
since=$(now_ms)
in_ct kill -STOP "$pid"
if took=$(wait_running "$since" "$pid"); then
  echo "package systemd: running again $(seconds "$took") s after SIGSTOP (WatchdogSec 3 s, RestartSec 10 s)"
  check "watchdog time-out in the journal" grep -qF "Watchdog timeout" <(journal)
else
  check "running again after SIGSTOP" false
fi
in_ct rm -r "/etc/systemd/system/$unit.d"
in_ct systemctl daemon-reload

# A re-installation keeps the configuration and the agent running (it is restarted on the new files).
pid=$(show MainPID)
since=$(now_ms)
check "apt-get reinstalls the package" in_ct sh -c "cd /root && apt-get install -y --reinstall ./$deb_name >/dev/null 2>&1"
check "re-installation keeps the configuration" in_ct cmp -s "$config" /root/device.yml
if took=$(wait_running "$since" "$pid"); then
  echo "package systemd: running again $(seconds "$took") s after the start of the re-installation"
else
  check "running after the re-installation ($(show ActiveState)/$(show SubState))" false
fi
expect_eq "agent's end in the journal: the kill and the watchdog only" 2 \
  "$(journal | grep -c 'Main process exited' || true)"

# A purge stops it and removes unit, enablement and configuration.
check "apt-get purges the package" in_ct sh -c "apt-get purge -y quorvel-agent >/dev/null 2>&1"
expect_eq "unit after the purge" not-found "$(show LoadState)"
check "no agent process after the purge" sh -c "! nsenter -t $container_pid -m -p -- pgrep -x quorvel-agent >/dev/null"
for gone in /lib/systemd/system/$unit /etc/systemd/system/multi-user.target.wants/$unit "$config"; do
  check "purge removes $gone" in_ct test ! -e "$gone"
done

echo "package systemd: $((SECONDS - started)) s"
summary "package under systemd"
