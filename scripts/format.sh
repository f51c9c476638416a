#!/usr/bin/env bash
# Formats the tracked sources: C++ of src/, tests/unit/, fuzz/ and bench/ with clang-format-16
# (.clang-format), Python of tests/, fuzz/, bench/ and devcloud/ with yapf3 (.style.yapf).
# With --check it changes nothing, names the files that are not formatted and fails if there are any.
# Both tools come with scripts/install-deps.sh test.
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
case "${1:-}" in
  "") ;;
  --check) check=true ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

for tool in clang-format-16 yapf3; do
  if ! command -v "$tool" >/dev/null; then
    echo "format: $tool is missing: run scripts/install-deps.sh test" >&2
    exit 2
  fi
done

# Tracked files only (nothing generated or vendored), and only those present in the work tree.
tracked() { git ls-files -z -- "$@" | while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\n' "$f"; done; }
mapfile -t cpp < <(tracked 'src/*.cpp' 'src/*.hpp' 'src/*.h' 'tests/unit/*.cpp' 'tests/unit/*.hpp' \
  'tests/unit/*.h' 'fuzz/*.cpp' 'fuzz/*.hpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.hpp' 'bench/*.h')
mapfile -t py < <(tracked 'tests/*.py' 'fuzz/*.py' 'bench/*.py' 'devcloud/*.py')

if ! $check; then
  [ ${#cpp[@]} -eq 0 ] || printf '%s\0' "${cpp[@]}" | xargs -0 -n 32 -P "$(nproc)" clang-format-16 -i --style=file
  [ ${#py[@]} -eq 0 ] || yapf3 --in-place --parallel --style .style.yapf "${py[@]}"
  exit 0
fi

unformatted=()
for f in "${cpp[@]}"; do
  clang-format-16 --style=file "$f" | cmp -s - "$f" || unformatted+=("$f")
done
if [ ${#py[@]} -gt 0 ]; then
  # yapf fails both when it would change a file and when it cannot read one; it names each file it
  # would change in its diff's header: "--- <file>\t(original)".
  rc=0
  diff=$(yapf3 --diff --parallel --style .style.yapf "${py[@]}") || rc=$?
  mapfile -t -O ${#unformatted[@]} unformatted < <(printf '%s\n' "$diff" | sed -n 's/^--- \(.*\)\t(original)$/\1/p')
  if [ $rc -ne 0 ] && [ -z "$diff" ]; then
    echo "format: yapf3 failed (see above)" >&2
    exit 1
  fi
fi
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "format: ${#unformatted[@]} file(s) are not formatted:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "format: run scripts/format.sh to format them (clang-format-16 for C++, yapf3 for Python)" >&2
  exit 1
fi
