#!/usr/bin/env bash
# Extraction benchmark: unpacks a ~200 MB bundle with the agent's extraction and with `bsdtar -xf`
# of the same archive, alternately, and prints the medians and their ratios. The agent unpacks the
# downloaded file, after a pass over its headers for the sizes they declare (the room check); that
# pass is reported apart and with the extraction.
# Usage: bench/extract-bench.sh [rounds]   (BUILD_DIR selects the build, default build-bench)
#   The archive and the extractions live in a temporary directory removed at the end; BENCH_DIR names
#   a directory to keep the archive in for the next run instead (the extractions are removed).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source bench/lib.sh
rounds=${1:-5}
build=${BUILD_DIR:-build-bench}
if [ -n "${BENCH_DIR:-}" ]; then
  work=$BENCH_DIR
  mkdir -p "$work"
  cleanup() { rm -rf "$work/out-tar" "$work/out-agent"; }
else
  work=$(mktemp -d /tmp/qrv-extract-bench.XXXXXX)
  cleanup() { rm -rf "$work"; }
fi
bench_trap cleanup

scripts/install-deps.sh bench >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target extract_bench -j"$(nproc)" >/dev/null
bin=$(find "$build" -name extract_bench -type f -perm -u+x | head -1)

archive=$work/bundle.zip
[ -f "$archive" ] || /usr/bin/python3 bench/make_bundle.py "$archive"
cat "$archive" > /dev/null  # both start from the page cache

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b - a}'; }
reads=()
extracts=()
totals=()
theirs=()
for _ in $(seq 1 "$rounds"); do
  rm -rf "$work/out-tar" "$work/out-agent"; sync
  mkdir -p "$work/out-tar"
  t0=$(now); bsdtar -xf "$archive" -C "$work/out-tar"; t1=$(now)
  theirs+=("$(elapsed "$t0" "$t1")")
  sync
  # The program prints the time of the pass over the declared sizes and the time of the extraction
  # proper (recreate the directory, write every entry).
  read -r r x < <("$bin" "$archive" "$work/out-agent" 2>/dev/null)
  reads+=("$r")
  extracts+=("$x")
  totals+=("$(awk -v a="$r" -v b="$x" 'BEGIN {printf "%.3f", a + b}')")
done
diff -rq "$work/out-tar" "$work/out-agent" >/dev/null || { echo "the two extractions differ" >&2; exit 1; }

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
m_theirs=$(median "${theirs[@]}")
m_extract=$(median "${extracts[@]}")
m_total=$(median "${totals[@]}")
size=$(stat -c %s "$archive")
unpacked=$(du -sb "$work/out-agent" | cut -f1)
printf 'archive: %d MB, unpacked: %d MB, rounds: %d, medians in seconds\n' $((size / 1000000)) $((unpacked / 1000000)) "$rounds"
printf 'bsdtar -xf (file in the page cache):        %s   (%s)\n' "$m_theirs" "${theirs[*]}"
printf 'agent extraction from the file:             %s   (%s)\n' "$m_extract" "${extracts[*]}"
printf 'agent size pass + extraction:               %s   (%s)\n' "$m_total" "${totals[*]}"
awk -v a="$m_extract" -v b="$m_theirs" 'BEGIN {printf "ratio extraction/bsdtar: %.2f\n", a / b}'
awk -v a="$m_total" -v b="$m_theirs" 'BEGIN {printf "ratio size pass+extraction/bsdtar: %.2f\n", a / b}'
