#!/usr/bin/env bash
# Installs what the tests need, builds the agent and its unit tests with AddressSanitizer
# and UndefinedBehaviorSanitizer against loopback cloud settings, starts the real peers
# (container engine, registry, test CA) and runs every test: unit tests through CTest,
# end-to-end tests through pytest, both in parallel. Beside the end-to-end tests, which mostly wait
# on timers, the Debian packages are built and checked (tests/package/): the native one installed
# into a throw-away root and, with apt, into a container booted with systemd, the arm64 one
# cross-built with its unit tests run under qemu.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh test
# The sources' formatting first: it takes seconds, the build minutes. scripts/format.sh fixes it.
scripts/format.sh --check
# Includes point down the library layers; cheap, so it fails before the build.
python3 scripts/check-layers.py
# A g++ 12 fault that compiles cleanly and crashes later: see the script.
python3 scripts/check-coroutines.py
# playwright-core for the browser tests (it drives Debian's Chromium and never downloads a browser);
# an installation that matches the lock file is kept, since another test run may be using it.
npm ls --prefix tests/browser playwright-core >/dev/null 2>&1 ||
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error

export BUILD_DIR=${BUILD_DIR:-build-test}
# The fake cloud's port is built into the test agent; another build dir may use another port.
export QRV_FAKECLOUD_PORT=${QRV_FAKECLOUD_PORT:-28443}
BUILD_TYPE=${BUILD_TYPE:-Sanitize} scripts/build.sh \
  -DQUORVEL_API_BASE_URL=https://localhost:$QRV_FAKECLOUD_PORT \
  -DQUORVEL_MQ_ENDPOINT=wss://localhost:$QRV_FAKECLOUD_PORT/mq \
  -DQUORVEL_MACHINE_ID_KEY=qrv8k2 -DQUORVEL_BUILD_TESTS=ON

made_test_dir=""
if [ -z "${QRV_TEST_DIR:-}" ]; then
  made_test_dir=$(mktemp -d /tmp/qrv-test.XXXXXX)
  QRV_TEST_DIR=$made_test_dir
fi
export QRV_TEST_DIR
export QRV_AGENT_BIN=$root/$BUILD_DIR/quorvel-agent
export QRV_BUILD_DIR=$root/$BUILD_DIR
# ASan's leak checker needs ptrace-like rights the sandbox may lack; leaks are checked in dedicated runs.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The trap comes first: a peer that fails to come up must not leave the others running.
package_pid=""
finish() {
  local rc=$?
  [ -z "$package_pid" ] || kill -- -"$package_pid" 2>/dev/null || true
  ! declare -F stop_peers >/dev/null || stop_peers
  # The peers' logs and engine data: worth keeping when something failed, not otherwise.
  if [ -n "$made_test_dir" ]; then
    # (A peer that was just sent its signal may still write for a moment: a second try after it.)
    if [ "$rc" -eq 0 ] && { rm -rf "$made_test_dir" 2>/dev/null || { sleep 1 && rm -rf "$made_test_dir"; }; }; then
      :
    else
      echo "test logs kept in $made_test_dir" >&2
    fi
  fi
}
trap finish EXIT
# shellcheck source=../tests/peers/start.sh
source tests/peers/start.sh

status=0
(cd "$BUILD_DIR" && ctest -j"$(nproc)" --output-on-failure --timeout 600) || status=1
# The fuzz targets' corpora (seeds and the inputs of earlier findings), replayed without fuzzing.
fuzz/replay.sh || status=1

# The package checks run at a lower priority in a process group of their own (the trap ends it);
# they need root for the throw-away root's mounts and the container. The native package is built
# once for both of its checks.
as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo --preserve-env=QRV_TLS_DIR,SSL_CERT_FILE)
package_log=$QRV_TEST_DIR/package-tests.log
package_started=$SECONDS
setsid nice -n 10 "${as_root[@]}" bash -c \
  'set -o pipefail; rc=0; deb=$(scripts/package.sh "$(dpkg --print-architecture)" | tail -n 1) || exit 1
   tests/package/test-package.sh "$deb" || rc=1; tests/package/test-systemd.sh "$deb" || rc=1
   tests/package/test-arm64.sh || rc=1; exit $rc' \
  > "$package_log" 2>&1 &
package_pid=$!

set +e
pytest_started=$SECONDS
/usr/bin/python3 -m pytest -n 4 -p no:cacheprovider tests/e2e -q
rc=$?
pytest_took=$((SECONDS - pytest_started))
set -e
[ $rc -ne 0 ] && [ $rc -ne 5 ] && status=1

package_rc=0
wait "$package_pid" || package_rc=$?
package_pid=""
echo "package tests: $((SECONDS - package_started)) s, of which $((SECONDS - package_started - pytest_took)) s after the end-to-end tests"
# The build output is long: only the checks' lines, unless something failed.
if [ $package_rc -ne 0 ]; then
  cat "$package_log"
  status=1
else
  grep -E '^(arm64|package|FAILED)' "$package_log"
fi
exit $status
