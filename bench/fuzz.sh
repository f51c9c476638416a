#!/usr/bin/env bash
# Fuzzes every target for the given number of seconds each (default 60), one after the other, and
# prints the executions and findings per target.
#
#   bench/fuzz.sh [seconds] [target...]
#
# Each target starts from its checked-in corpus (fuzz/corpus/<target>/) plus a working corpus in
# the build directory that grows from run to run (<build>/fuzz-corpus/<target>/, not checked in),
# with its dictionary (fuzz/dict/<target>.dict) when it has one. A crash, sanitizer report, time-out
# or memory blow-up is a finding: its input is saved under <build>/fuzz-findings/<target>/ and the
# target goes on fuzzing for the rest of its time. A finding that is fixed belongs in the checked-in
# corpus (as finding-<what>), which the test command replays.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
dir=${FUZZ_BUILD_DIR:-build-fuzz}

scripts/install-deps.sh fuzz >&2
mkdir -p "$dir"
nice -n 10 fuzz/build.sh >"$dir/fuzz-build.log" 2>&1 || { tail -n 50 "$dir/fuzz-build.log"; exit 1; }
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for corpus in fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
fi

# Leak checking needs ptrace rights a sandbox may not grant; LSAN_OPTIONS can turn it back on.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

printf '%-16s %8s %14s %10s %8s %9s\n' target seconds executions "execs/s" corpus findings
for target in "${targets[@]}"; do
  work=$dir/fuzz-corpus/$target
  findings=$dir/fuzz-findings/$target
  log=$dir/fuzz-logs/$target.log
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  : >"$log"
  before=$(find "$findings" -type f | wc -l)
  executions=0
  start=$(date +%s)
  # A finding ends a libFuzzer run; the target runs again until its time is used.
  dict=()
  [ -f "fuzz/dict/$target.dict" ] && dict=(-dict="fuzz/dict/$target.dict")
  while remaining=$((seconds - ($(date +%s) - start))); [ "$remaining" -gt 0 ]; do
    nice -n 10 "$dir/fuzz/fuzz_$target" "$work" "fuzz/corpus/$target" "${dict[@]}" -max_total_time="$remaining" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" >"$log.run" 2>&1 || true
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log.run" | grep -o '[0-9]*$' || echo 0)
    executions=$((executions + runs))
    cat "$log.run" >>"$log"
  done
  rm -f "$log.run"
  elapsed=$(($(date +%s) - start))
  found=$(($(find "$findings" -type f | wc -l) - before))
  units=$(find "$work" "fuzz/corpus/$target" -type f | wc -l)
  printf '%-16s %8d %14d %10d %8d %9d\n' "$target" "$elapsed" "$executions" $((executions / (elapsed > 0 ? elapsed : 1))) \
    "$units" "$found"
done
echo "Findings (inputs) are under $dir/fuzz-findings/, logs under $dir/fuzz-logs/."
