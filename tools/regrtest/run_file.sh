#!/usr/bin/env bash
# run_file.sh VERSION FILE.py...: runs each file sourceless twice in the target's reference
# interpreter, once from CPython's own legacy .pyc and once from tulo's, and shows where the two
# runs differ (exit status 1 then). The small programs in cases/ are the constructs that the
# regression-test comparison (regrtest.py) found miscompiled; each prints what it computes.
#   KIND       reference interpreter, as for tools/target_python.sh (default: native for 3.12,
#              debian otherwise: pyodide cannot run a .pyc from the host)
#   BUILD      build directory with tulo (default build/release)
#   OUT        work directory (default /tmp/tulo-run-file)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
[ $# -ge 2 ] || { echo "usage: run_file.sh VERSION FILE.py..." >&2; exit 2; }
v="$1"; shift
case "$v" in 3.12) kind="${KIND:-native}" ;; 3.13|3.14|3.15) kind="${KIND:-debian}" ;;
  *) echo "run_file: unsupported version $v" >&2; exit 2 ;; esac
tulo="${BUILD:-$repo/build/release}/tulo"
out="${OUT:-/tmp/tulo-run-file}"
tag="cpython-${v/./}"
status=0
for f in "$@"; do
  name="$(basename "$f" .py)"
  for side in cpy tul; do rm -rf "$out/$side"; mkdir -p "$out/$side"; cp "$f" "$out/$side/$name.py"; done
  # Both .pyc files carry the same co_filename length: the two directories differ in 3 bytes.
  cpython_ok=1 tulo_ok=1
  KIND="$kind" "$repo/tools/target_python.sh" "$v" -c \
    'import py_compile, sys; py_compile.compile(sys.argv[1], cfile=sys.argv[1] + "c", doraise=True)' \
    "$out/cpy/$name.py" >"$out/cpy.txt" 2>&1 || cpython_ok=0
  "$tulo" compile -q --python-version "$v" "$out/tul/$name.py" >"$out/tul.txt" 2>&1 || tulo_ok=0
  case "$cpython_ok$tulo_ok" in
    00) echo "$v $name: same (both refuse it)"; continue ;;
    01) echo "$v $name: DIFFERENT: CPython refuses it, tulo compiles it"
        grep -v "^[[:space:]]*$" "$out/cpy.txt" | tail -n 1 | sed 's/^/    /'; status=1; continue ;;
    10) echo "$v $name: DIFFERENT: tulo refuses it, CPython compiles it"
        sed 's/^/    /' "$out/tul.txt"; status=1; continue ;;
  esac
  mv "$out/tul/__pycache__/$name.$tag.pyc" "$out/tul/$name.pyc"
  rm -f "$out/cpy/$name.py" "$out/tul/$name.py"
  for side in cpy tul; do
    (cd "$out/$side" && KIND="$kind" timeout 60 "$repo/tools/target_python.sh" "$v" "$name.pyc" \
      >"$out/$side.txt" 2>&1; echo "exit $?" >>"$out/$side.txt")
    sed -i "s#$out/$side/##g" "$out/$side.txt"
  done
  if cmp -s "$out/cpy.txt" "$out/tul.txt"; then
    echo "$v $name: same"
  else
    echo "$v $name: DIFFERENT (CPython's .pyc first, tulo's second)"
    diff "$out/cpy.txt" "$out/tul.txt" | sed 's/^/    /'
    status=1
  fi
done
exit $status
