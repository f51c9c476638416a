#!/usr/bin/env bash
# Installs the Debian packages the agent needs: "build" for building and running,
# "test" additionally for the test peers (engine, registry, WireGuard, Python test servers).
set -euo pipefail
what=${1:-build}

build_pkgs=(cmake g++ make ccache pkg-config libboost1.81-all-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libarchive-dev libyaml-cpp-dev libspdlog-dev libfmt-dev)
test_pkgs=(libgtest-dev libgmock-dev docker.io docker-registry apache2-utils busybox-static wireguard-tools
  wireguard-go sudo iproute2 jq openssl python3-aiohttp python3-pytest python3-pytest-xdist python3-zstandard
  libarchive-tools zip time procps curl chromium wrk)
# A loopback forward proxy for the proxy tests.
test_pkgs+=(tinyproxy)
# The fault matrix parses the agent's configuration file after each fault.
test_pkgs+=(python3-yaml)
# The fuzz targets, whose corpora the test command replays.
test_pkgs+=(clang-16 libfuzzer-16-dev libclang-rt-16-dev)

pkgs=("${build_pkgs[@]}")
[ "$what" = test ] && pkgs+=("${test_pkgs[@]}")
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
