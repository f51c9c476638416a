#!/usr/bin/env bash
# Configures and builds the agent into build/ (binary: build/quorvel-agent), after installing the
# build packages that are missing (scripts/install-deps.sh build).
# Extra arguments are passed to CMake's configure step (e.g. -DQUORVEL_API_BASE_URL=...).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build >&2
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
