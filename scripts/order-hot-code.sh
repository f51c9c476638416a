#!/usr/bin/env bash
# Writes cmake/hot-code.txt, the code sections that start-up and an idle agent run, which the
# Release link places together (see CMakeLists.txt). It builds the agent unstripped with a link
# map, runs it under callgrind through bench/idle.sh (idle, then with log channels), and keeps the
# code sections that hold an instruction that ran (by address, so that aliases and the link-time
# optimiser's clones are found too). Run it again when the code has changed much: a function the
# list misses still works, it only lands among the cold code.
# Usage: scripts/order-hot-code.sh [seconds] [channels]   (defaults 30 and 10)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
channels=${2:-10}
build=${BUILD_DIR:-build-hot-code}
port=${QRV_FAKECLOUD_PORT:-28443}
scripts/install-deps.sh bench >&2
work=$(mktemp -d /tmp/qrv-hot-code.XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_STRIP=OFF \
  -DQUORVEL_API_BASE_URL="https://localhost:$port" -DQUORVEL_MQ_ENDPOINT="wss://localhost:$port/mq" \
  -DQUORVEL_MACHINE_ID_KEY=qrv8k2 -DCMAKE_EXE_LINKER_FLAGS="-Wl,-Map,$PWD/$build/quorvel-agent.map" >/dev/null
cmake --build "$build" --target quorvel-agent -j"$(nproc)" >&2
# Every program of the build writes that map; the agent's is taken before the benchmark builds more.
cp "$build/quorvel-agent.map" "$work/quorvel-agent.map"

# The profile: the benchmark's agents, each under callgrind, which records the addresses of the
# instructions that ran. The benchmark ends them with SIGKILL, so callgrind writes what ran every
# 2 million basic blocks instead of at the end.
AGENT_BIN=$PWD/$build/quorvel-agent BUILD_DIR=$build QRV_FAKECLOUD_PORT=$port \
  AGENT_ENV="valgrind --tool=callgrind --dump-instr=yes --dump-line=no --dump-every-bb=2000000 --callgrind-out-file=$work/callgrind.%p" \
  bench/idle.sh "$seconds" "$channels" >&2
ls "$work"/callgrind.* >/dev/null

/usr/bin/python3 scripts/lib/hot_sections.py "$work/quorvel-agent.map" "$work" "$PWD/$build/quorvel-agent" cmake/hot-code.txt
