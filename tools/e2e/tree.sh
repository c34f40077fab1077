#!/usr/bin/env bash
# tree.sh VERSION SOURCE_DIR [BUILD_DIR]: the end-to-end measure on a tree of Python files.
# Copies the .py files of SOURCE_DIR into a fresh directory, compiles them with tulo for the
# target and compares every written .pyc with CPython's own (the oracle's `tree`; the
# interpreter pair of the target with ORACLE_SOURCE=both). Prints the oracle's summary; the
# per-file details go to $OUT/oracle.log (OUT defaults to /tmp/tulo-e2e-VERSION).
set -euo pipefail
v="$1"; src="$2"; build="${3:-$(cd "$(dirname "$0")/../.." && pwd)/build/release}"
out="${OUT:-/tmp/tulo-e2e-$v}"
oracle="${ORACLE:-$(cd "$(dirname "$0")/../../.." && pwd)/shared/oracle/oracle}"
[ -x "$oracle" ] || oracle=/work/shared/oracle/oracle
rm -rf "$out" && mkdir -p "$out/tree"
(cd "$src" && find . -type f -name '*.py' -not -path '*/__pycache__/*' -print0 | tar --null -T - -cf -) | tar -C "$out/tree" -xf -
start=$(date +%s.%N)
"$build/tulo" compile -q --python-version "$v" "$out/tree" 2>"$out/tulo.log" || true
end=$(date +%s.%N)
echo "tulo: $(grep -c '' "$out/tulo.log") failures, $(echo "$end - $start" | bc) s"
ORACLE_SOURCE="${ORACLE_SOURCE:-both}" "$oracle" "$v" tree "$out/tree" >"$out/oracle.log" 2>&1 || true
tail -n 2 "$out/oracle.log"
