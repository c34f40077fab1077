#!/usr/bin/env bash
# coverage.sh [COUNT] [VERSION...]: which lines of src/compiler/ and src/assembler/ the generated
# programs never reach.
#   Builds tulo with gcov instrumentation in build/coverage (its own build directory; -O0
#   --coverage through cmake options), compiles COUNT generated programs (default 2000) per
#   target (default all four; invalid ones included) and prints line coverage per directory
#   and the functions and line ranges never reached (coverage_report.py). The report is also
#   written to build/coverage/coverage.txt. SEED=N picks the programs (default 1).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$root/build/coverage"
count="${1:-2000}"
shift || true
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.12 3.13 3.14 3.15)
seed="${SEED:-1}"
jobs="${JOBS:-4}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="--coverage" \
  -DCMAKE_EXE_LINKER_FLAGS="--coverage" ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >/dev/null
cmake --build "$build" --target tulo -- -j"$jobs" >/dev/null
find "$build" -name '*.gcda' -delete

work="$(mktemp -d "${TMPDIR:-/tmp}/tulo-coverage.XXXXXX")"
trap 'rm -rf "$work"' EXIT
for v in "${versions[@]}"; do
  python3 "$here/generate.py" --version "$v" --seed "$seed" --count "$count" --out "$work/$v"
  # one tulo process per chunk, so that a crash on one file loses only its chunk's counts
  ls "$work/$v"/*.py | split -l 200 - "$work/list-$v-"
  for l in "$work/list-$v-"*; do
    xargs "$build/tulo" compile -q -j "$jobs" --python-version "$v" <"$l" 2>/dev/null || true
  done
  echo "coverage: compiled $count programs for $v" >&2
done
python3 "$here/coverage_report.py" "$build" "$root" src/compiler src/assembler | tee "$build/coverage.txt"
