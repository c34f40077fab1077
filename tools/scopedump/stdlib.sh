#!/usr/bin/env bash
# Runs the comparison of compare.sh over a whole standard library.
#   stdlib.sh VERSION LIBDIR OUTDIR
# Skips site-packages. Prints the pass rate; OUTDIR/diff.txt lists the differences.
set -euo pipefail
v="$1" lib="$2" out="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mkdir -p "$out"
cd "$lib"
mapfile -t files < <(find . -name '*.py' -not -path '*/site-packages/*' | sed 's|^\./||' | sort)
"$here/compare.sh" "$v" "$out" "${files[@]}"
