#!/usr/bin/env bash
# Writes cmake/hot-code.txt, the code sections that start-up and an idle agent run, which the
# Release link places together (see CMakeLists.txt). It builds the agent unstripped with a link
# map, runs it under callgrind through bench/idle.sh (idle, then with log channels), and keeps the
# sections of every function that ran. Run it again when the code has changed much: a function the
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

# The profile: the benchmark's agents, each under callgrind (mangled names). The benchmark ends them
# with SIGKILL, so callgrind writes what ran every 2 million basic blocks instead of at the end.
AGENT_BIN=$PWD/$build/quorvel-agent BUILD_DIR=$build QRV_FAKECLOUD_PORT=$port \
  AGENT_ENV="valgrind --tool=callgrind --demangle=no --dump-every-bb=2000000 --callgrind-out-file=$work/callgrind.%p" \
  bench/idle.sh "$seconds" "$channels" >&2
ls "$work"/callgrind.* >/dev/null

/usr/bin/python3 - "$work/quorvel-agent.map" "$work" cmake/hot-code.txt <<'PY'
import glob, re, sys
map_file, work, out = sys.argv[1:]
ran = set()
for path in glob.glob(f"{work}/callgrind.*"):
    with open(path, errors="replace") as f:
        for line in f:
            # "fn=(12) name" defines a function's id; later lines repeat only "fn=(12)".
            m = re.match(r"c?fn=\(\d+\) (\S+)", line)
            if m:
                ran.add(m.group(1))
# The link map names each input section on a line of its own, " .text.<kind>.<symbol>".
section = re.compile(r"^ (\.text(?:\.(?:unlikely|startup|hot|exit))?\.(\S+))")
kept, seen = [], set()
with open(map_file, errors="replace") as f:
    for line in f:
        m = section.match(line)
        if m and m.group(2) in ran and m.group(1) not in seen:
            seen.add(m.group(1))
            kept.append(m.group(1))
with open(out, "w") as f:
    f.write("".join(s + "\n" for s in sorted(kept)))
print(f"{len(ran)} functions ran; {len(kept)} of their sections written to {out}", file=sys.stderr)
PY
