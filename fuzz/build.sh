#!/usr/bin/env bash
# Builds the fuzz targets with clang-16 into their own build directory (FUZZ_BUILD_DIR, default
# build-fuzz): <dir>/fuzz/fuzz_<target>. Only the sources the targets need are compiled.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Fuzz -DQUORVEL_BUILD_TESTS=OFF \
  -DQUORVEL_BUILD_FUZZ=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target fuzz_targets
