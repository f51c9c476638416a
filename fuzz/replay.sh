#!/usr/bin/env bash
# Builds the fuzz targets and runs each once over every input of its corpus (fuzz/corpus/<target>/:
# the seeds and the inputs of earlier findings), without fuzzing. Part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${FUZZ_BUILD_DIR:-build-fuzz}
build_log=$(fuzz/build.sh 2>&1) || { echo "$build_log" | tail -n 60; echo "fuzz targets: build FAILED"; exit 1; }
# Sanitizer reports stop the target (leaks are looked for in fuzzing runs, not here).
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  inputs=("$corpus"*)
  if out=$("$dir/fuzz/fuzz_$target" "${inputs[@]}" 2>&1); then
    echo "fuzz corpus $target: ${#inputs[@]} inputs pass"
  else
    echo "$out" | tail -n 40
    echo "fuzz corpus $target: FAILED"
    status=1
  fi
done
exit $status
