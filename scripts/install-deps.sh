#!/usr/bin/env bash
# Installs the Debian packages the agent needs: "build" for building and running, "demo" additionally
# for the demo of scripts/run-agent.sh (engine, registry, development cloud), "test" for the test peers
# (the demo's and WireGuard, Python test servers, the browser).
set -euo pipefail
what=${1:-build}

build_pkgs=(cmake g++ make ccache pkg-config libboost1.81-all-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libarchive-dev libyaml-cpp-dev libspdlog-dev libfmt-dev)
test_pkgs=(libgtest-dev libgmock-dev docker.io docker-registry apache2-utils busybox-static wireguard-tools
  wireguard-go sudo iproute2 jq openssl python3-aiohttp python3-pytest python3-pytest-xdist python3-zstandard
  libarchive-tools zip time procps curl chromium wrk)
# A loopback forward proxy for the proxy tests.
test_pkgs+=(tinyproxy)
# The fuzz targets, whose corpora the test command replays.
test_pkgs+=(clang-16 libfuzzer-16-dev libclang-rt-16-dev)

# The demo: container engine, registry, the sample image and the development cloud.
demo_pkgs=(docker.io docker-registry apache2-utils busybox-static jq openssl curl iproute2 python3 python3-aiohttp)

pkgs=("${build_pkgs[@]}")
case "$what" in
  build) ;;
  demo) pkgs+=("${demo_pkgs[@]}") ;;
  test) pkgs+=("${demo_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: $0 [build|demo|test]" >&2; exit 2 ;;
esac
# The browser tests need Node.js with npm: Debian's unless the machine already has one (a Node.js
# from elsewhere that bundles npm conflicts with Debian's npm package).
[ "$what" = test ] && ! command -v npm >/dev/null 2>&1 && pkgs+=(nodejs npm)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
