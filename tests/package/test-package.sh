#!/usr/bin/env bash
# Checks the Debian package of this machine's architecture: its control data and files, that its
# dependencies resolve on a fresh Debian 12, and an installation with dpkg into a copy-on-write
# root of this machine (its own mount namespace, so nothing reaches the machine): the installed
# files, the sudoers drop-in, the unit (systemd-analyze verify), `quorvel-agent version`,
# `quorvel-check --help`, and that
# the device's configuration survives re-installation and removal and goes with a purge.
#   tests/package/test-package.sh [package.deb]   (scripts/package.sh builds one when not given)
set -euo pipefail
self=$(readlink -f "$0")
[ -n "${1:-}" ] && [ "$1" != --in-root ] && set -- "$(readlink -f "$1")"
cd "$(dirname "$self")/../.."

if [ "${1:-}" = --in-root ]; then
  deb=$2
else
  deb=${1:-$(scripts/package.sh "$(dpkg --print-architecture)" | tail -n 1)}
  # The installation runs in a mount namespace of its own: its mounts vanish with it.
  exec unshare --mount --propagation private -- "$self" --in-root "$(readlink -f "$deb")"
fi

# shellcheck source=lib.sh
source tests/package/lib.sh
arch=$(dpkg --print-architecture)
check_package_metadata "$deb" "$arch" "$(dpkg-architecture -qDEB_HOST_MULTIARCH)"

work=$(mktemp -d /tmp/qrv-package.XXXXXX)
trap 'umount -R "$work/root" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/upper" "$work/work" "$work/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root"
mount -t proc proc "$work/root/proc"
mount --rbind /dev "$work/root/dev"
mount -t tmpfs tmpfs "$work/root/run"
mount -t tmpfs tmpfs "$work/root/tmp"
in_root() { chroot "$work/root" "$@"; }
# Whatever an earlier installation left on this machine is gone in the root.
in_root dpkg --purge quorvel-agent >/dev/null 2>&1 || true
rm -rf "$work/root/opt/quorvel" "$work/root/etc/sudoers.d/quorvel-agent" "$work/root/etc/default/quorvel-agent"
in_root sh -c '! getent group quorvel >/dev/null || groupdel quorvel'
cp "$deb" "$work/root/tmp/quorvel-agent.deb"

config=/opt/quorvel/config/default.yml
wants=/etc/systemd/system/multi-user.target.wants/quorvel-agent.service
mode() { stat -c '%a %U:%G' "$work/root$1"; }

# First installation: dpkg checks the dependencies against this machine's packages.
check "dpkg installs the package" in_root dpkg -i /tmp/quorvel-agent.deb
expect_eq "installed program mode" "755 root:root" "$(mode /usr/bin/quorvel-agent)"
expect_eq "sudoers drop-in mode" "440 root:root" "$(mode /etc/sudoers.d/quorvel-agent)"
expect_eq "configuration created from the sample, owner-only" "600 root:root" "$(mode $config)"
check "configuration is the sample" cmp -s "$work/root$config" "$work/root/usr/share/quorvel-agent/default.yml"
expect_eq "programs directory" "755 root:root" "$(mode /opt/quorvel/programs)"
expect_eq "unit enabled" /lib/systemd/system/quorvel-agent.service "$(readlink "$work/root$wants")"
check "group quorvel exists" in_root getent group quorvel
expect_eq "quorvel-agent version" 1.0.18 "$(in_root /usr/bin/quorvel-agent version)"
expect_eq "quorvel-agent version from the service's directory" 1.0.18 \
  "$(in_root sh -c 'cd /opt/quorvel && quorvel-agent v')"
expect_eq "installed device check mode" "755 root:root" "$(mode /usr/bin/quorvel-check)"
check "quorvel-check --help prints its usage" sh -c "chroot '$work/root' quorvel-check --help | grep -q '^Usage: quorvel-check'"
rc=0
in_root quorvel-check --no-such-flag >/dev/null 2>&1 || rc=$?
expect_eq "quorvel-check with an unknown argument: exit status" 2 "$rc"

# The unit as systemd reads it.
if verify=$(in_root systemd-analyze verify /lib/systemd/system/quorvel-agent.service 2>&1); then
  expect_eq "systemd-analyze verify's findings" "" "$verify"
else
  check "systemd-analyze verify: $verify" false
fi
unit_prop() { sed -n "s/^$1=//p" "$work/root/lib/systemd/system/quorvel-agent.service"; }
expect_eq "WorkingDirectory" /opt/quorvel "$(unit_prop WorkingDirectory)"
expect_eq "ExecStart" "/usr/bin/quorvel-agent start" "$(unit_prop ExecStart)"
expect_eq "Restart" always "$(unit_prop Restart)"
expect_eq "RestartSec" 10 "$(unit_prop RestartSec)"
expect_eq "StartLimitIntervalSec" 0 "$(unit_prop StartLimitIntervalSec)"
# Ready when the agent says so, and restarted when its workers stop sending WATCHDOG=1.
expect_eq "Type" notify "$(unit_prop Type)"
expect_eq "NotifyAccess" main "$(unit_prop NotifyAccess)"
expect_eq "WatchdogSec" 2min "$(unit_prop WatchdogSec)"
expect_eq "TimeoutStartSec" 5min "$(unit_prop TimeoutStartSec)"
expect_eq "ordered after the network and the container engine" "network-online.target docker.service" \
  "$(unit_prop After)"

# The drop-in lets a member of the group run exactly the agent's three commands as root.
check "sudoers with the drop-in parses" in_root visudo -cq
in_root useradd --no-create-home --groups quorvel qrv-package-test
while read -r verdict command; do
  if in_root sudo -n -l -U qrv-package-test $command >/dev/null 2>&1; then got=allowed; else got=denied; fi
  expect_eq "sudo $command" "$verdict" "$got"
done <<'CASES'
allowed /usr/bin/wg-quick up quorvel0
allowed /usr/bin/wg-quick down quorvel0
allowed /usr/sbin/sysctl net.ipv4.ip_forward=1
denied /usr/bin/wg-quick up other0
denied /usr/bin/wg-quick down quorvel0 extra
denied /usr/bin/wg-quick strip quorvel0
denied /usr/sbin/sysctl net.ipv4.ip_forward=0
denied /usr/sbin/sysctl -w kernel.core_pattern=x
denied /bin/sh
CASES
in_root userdel qrv-package-test
if in_root sudo -n -l -U nobody /usr/bin/wg-quick up quorvel0 >/dev/null 2>&1; then got=allowed; else got=denied; fi
expect_eq "sudo for a user outside the group" denied "$got"

# The device's configuration is never replaced: not by a re-installation, not by an installation
# that finds one already there; removal keeps it, purging removes it.
printf 'agent_id: "device-7"\nagent_secret: "s3cret"\ndevice_name: "Line 4"\n' > "$work/root$config"
chmod 640 "$work/root$config"
cp -p "$work/root$config" "$work/device.yml"
check "dpkg re-installs the package" in_root dpkg -i /tmp/quorvel-agent.deb
check "re-installation keeps the configuration" cmp -s "$work/root$config" "$work/device.yml"
expect_eq "re-installation keeps the configuration's mode" "640 root:root" "$(mode $config)"

check "dpkg removes the package" in_root dpkg -r quorvel-agent
check "removal removes the program" test ! -e "$work/root/usr/bin/quorvel-agent"
check "removal keeps the unit enabled for a re-installation" test -L "$work/root$wants"
check "removal keeps the configuration" cmp -s "$work/root$config" "$work/device.yml"
check "dpkg installs the package over a kept configuration" in_root dpkg -i /tmp/quorvel-agent.deb
check "installation keeps the configuration" cmp -s "$work/root$config" "$work/device.yml"
expect_eq "installation after a removal: unit enabled" /lib/systemd/system/quorvel-agent.service \
  "$(readlink "$work/root$wants")"
check "dpkg purges the package" in_root dpkg -P quorvel-agent
check "purge removes the configuration" test ! -e "$work/root$config"
check "purge removes the unit's enablement" test ! -L "$work/root$wants"

summary "package ($arch)"
