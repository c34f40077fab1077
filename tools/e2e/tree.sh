#!/usr/bin/env bash
# tree.sh VERSION SOURCE_DIR [BUILD_DIR]: the end-to-end measure on a tree of Python files.
# Copies the .py files of SOURCE_DIR into a fresh directory, compiles them with tulo for the
# target and judges every file against the target's exact CPython release
# (tools/release_judge/judge.py: 3.13 by Debian's 3.13.15 bytes; 3.12 by pyodide's 3.12.7 with
# the 3.12.9/3.12.10 fixes; 3.14 and 3.15 by the build the release follows, change by change,
# and Debian's bytes where its code objects are the target's). Prints the judge's summary,
# closing with "N passed, M failed"; the per-file blocks go to $OUT/judge.log (OUT defaults to
# /tmp/tulo-e2e-VERSION). JOBS (default 4) sets the judge's parallel runs.
# JUDGE=both is for diagnosis only, no verdict on the target: the oracle's `tree` with
# ORACLE_SOURCE (default both: a file passes that matches either reference, whichever the exact
# release follows), details in $OUT/oracle.log.
# LINE_ENDS=cr (or crlf) ends every line of the copies with a lone "\r" (or "\r\n") before they
# are compiled: the same tree as a file with other line ends.
set -euo pipefail
v="$1"; src="$2"; build="${3:-$(cd "$(dirname "$0")/../.." && pwd)/build/release}"
here="$(cd "$(dirname "$0")" && pwd)"
out="${OUT:-/tmp/tulo-e2e-$v}"
oracle="${ORACLE:-${ORACLE_DIR:-$here/../../../shared/oracle}/oracle}"
[ -x "$oracle" ] || { echo "tree.sh: no oracle at $oracle (shared/oracle beside the checkout; ORACLE_DIR overrides)" >&2; exit 2; }
oracle="$(readlink -f "$oracle")"  # pyodide's builds see the host's files without following links
rm -rf "$out" && mkdir -p "$out/tree"
(cd "$src" && find . -type f -name '*.py' -not -path '*/__pycache__/*' -print0 | tar --null -T - -cf -) | tar -C "$out/tree" -xf -
case "${LINE_ENDS:-}" in
  "") ;;
  cr|crlf) python3 - "$out/tree" "$LINE_ENDS" <<'PY'
import os, sys
end = {"cr": b"\r", "crlf": b"\r\n"}[sys.argv[2]]
for d, _, names in os.walk(sys.argv[1]):
    for n in names:
        p = os.path.join(d, n)
        with open(p, "rb") as f:
            data = f.read()
        with open(p, "wb") as f:
            f.write(data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").replace(b"\n", end))
PY
  ;;
  *) echo "tree.sh: LINE_ENDS is cr or crlf, not $LINE_ENDS" >&2; exit 2 ;;
esac
start=$(date +%s.%N)
"$build/tulo" compile -q --python-version "$v" "$out/tree" 2>"$out/tulo.log" || true
end=$(date +%s.%N)
echo "tulo: $(grep -c '' "$out/tulo.log") failures, $(echo "$end - $start" | bc) s"
case "${JUDGE:-release}" in
  release)
    python3 "$here/../release_judge/judge.py" "$v" "$out/tree" -j "${JOBS:-4}" --log "$out/judge.log" --messages "$out/tulo.log" \
      >"$out/judge.txt" 2>"$out/judge.err" || true
    if grep -q ' passed, [0-9]* failed$' "$out/judge.txt"; then cat "$out/judge.txt"
    else echo "judge failed: $(tail -n 1 "$out/judge.err")"; echo "0 passed, 1 failed"; fi ;;
  *)
    echo "diagnosis only (ORACLE_SOURCE=${ORACLE_SOURCE:-both}): not judged against the exact release"
    ORACLE_SOURCE="${ORACLE_SOURCE:-both}" "$oracle" "$v" tree "$out/tree" >"$out/oracle.log" 2>&1 || true
    tail -n 2 "$out/oracle.log" ;;
esac
