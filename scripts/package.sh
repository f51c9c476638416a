#!/usr/bin/env bash
# Builds the Debian package of the agent for amd64 or arm64 (a cross build on any other machine)
# from the Release build type, and prints the package's path on its last line. Installs the packages
# the build needs first (scripts/install-deps.sh package, or arm64 for the cross build).
#   scripts/package.sh [amd64|arm64] [-DQUORVEL_API_BASE_URL=... and other CMake arguments]
# The cloud settings keep their defaults unless given here; the build directory is
# build-package-<architecture> (PACKAGE_BUILD_DIR overrides it).
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-amd64}
[ $# -gt 0 ] && shift
case $arch in
  amd64 | arm64) ;;
  *) echo "usage: $0 [amd64|arm64] [cmake arguments...]" >&2; exit 2 ;;
esac
cross=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  [ "$arch" = arm64 ] || { echo "$0: amd64 packages are built on amd64 machines only" >&2; exit 2; }
  cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake")
fi
# What the build needs, and for a cross build Debian's cross compiler and the arm64 libraries
# (without them CMake finds no compiler).
if [ ${#cross[@]} -gt 0 ]; then
  scripts/install-deps.sh arm64 >&2
else
  scripts/install-deps.sh package >&2
fi
dir=${PACKAGE_BUILD_DIR:-build-package-$arch}
# Settings left in the cache by an earlier call are dropped, so a package never inherits them.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF "${cross[@]}" \
  -UQUORVEL_API_BASE_URL -UQUORVEL_MQ_ENDPOINT -UQUORVEL_MACHINE_ID_KEY "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target quorvel-agent quorvel-check >&2
rm -f "$dir"/quorvel-agent_*.deb
(cd "$dir" && cpack -G DEB >&2)
deb=$(ls "$dir"/quorvel-agent_*_"$arch".deb)
echo "$PWD/$deb"
