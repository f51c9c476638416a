#!/usr/bin/env bash
# The 64-bit ARM build: cross-builds the arm64 package (scripts/package.sh arm64) and checks it
# like the native one, runs the program from it under qemu, then cross-builds the unit tests that
# need no peer beyond their own loopback servers (core, log positions, HTTP, WebSocket with TLS)
# and runs them under qemu.
#   tests/package/test-arm64.sh      (QRV_TLS_DIR: the test CA of tests/peers/make-ca.sh, made
#                                      here when unset)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
# shellcheck source=lib.sh
source tests/package/lib.sh

qemu=(qemu-aarch64-static)
toolchain=$root/cmake/aarch64-linux-gnu.cmake

started=$SECONDS
deb=$(scripts/package.sh arm64 | tail -n 1)
echo "arm64 package built in $((SECONDS - started)) s: $deb ($(stat -c %s "$deb") bytes)"
check_package_metadata "$deb" arm64 aarch64-linux-gnu

work=$(mktemp -d)
files=$work/root
tls=""
trap 'rm -rf "$work" $tls' EXIT
dpkg-deb -x "$deb" "$files"
echo "arm64 program: $(stat -c %s "$files/usr/bin/quorvel-agent") bytes"
expect_eq "arm64 quorvel-agent version" 1.0.18 "$("${qemu[@]}" "$files/usr/bin/quorvel-agent" version)"
expect_eq "arm64 quorvel-agent v, no configuration" 1.0.18 "$(cd "$files" && "${qemu[@]}" usr/bin/quorvel-agent v)"
check "arm64 quorvel-check --help prints its usage" \
  sh -c "'${qemu[0]}' '$files/usr/bin/quorvel-check' --help | grep -q '^Usage: quorvel-check'"

# Unit tests without optimisation for size or link-time optimisation (the build takes long
# enough on two cores); the binaries run under qemu through CMake's cross-compiling emulator.
# The test binaries whose servers are their own (the cloud link's and the API's need the fake cloud).
tests=(core_tests program_logs_tests http_tests ws_tests)
# Left out under emulation, beside builds: the ticker's test allows its 180 ms sleep 15 ms of lateness.
declare -A test_args=([core_tests]=--gtest_filter=-Ticker.FirstTickImmediateAndMissedTicksBurst)
dir=${ARM64_TEST_BUILD_DIR:-build-arm64-tests}
started=$SECONDS
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target "${tests[@]}"
echo "arm64 unit tests built in $((SECONDS - started)) s"

if [ -z "${QRV_TLS_DIR:-}" ]; then
  tls=$(mktemp -d)
  tests/peers/make-ca.sh "$tls" >/dev/null
  export QRV_TLS_DIR=$tls SSL_CERT_FILE=$tls/ca.pem
fi
# Side by side: they mostly wait on timers and sockets.
started=$SECONDS
declare -A pids
for t in "${tests[@]}"; do
  "${qemu[@]}" "$dir/tests/unit/$t" --gtest_brief=1 ${test_args[$t]:-} > "$work/$t.log" 2>&1 &
  pids[$t]=$!
done
for t in "${tests[@]}"; do
  rc=0
  wait "${pids[$t]}" || rc=$?
  [ $rc -eq 0 ] || cat "$work/$t.log"
  expect_eq "arm64 $t under qemu: exit status" 0 "$rc"
  grep -h '^\[==========\] .* ran\.' "$work/$t.log" | sed "s/^/arm64 $t: /" || true
done
echo "arm64 unit tests ran in $((SECONDS - started)) s"

summary arm64
