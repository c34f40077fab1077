#!/usr/bin/env bash
# run_corpus.sh BUILD_DIR OUT_DIR: dumps every code object of each target's standard library in
# its reference interpreter (dump_units.py) and compares our final layout with it
# (assemble_check). 3.12 runs in pyodide 3.12.7 over the 3.12.1 library with its tests; 3.13
# and 3.14 in Debian's builds; 3.15 in pyodide 3.15.0rc1 and Debian's 3.15.0.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "$1" && pwd)"; mkdir -p "$2"; out="$(cd "$2" && pwd)"
deb="${ORACLE_HOME:-$HOME/.cache/tulo-oracle}/debian-testing/root/usr/lib"
lib312="${PYENV_ROOT:-$HOME/.pyenv}/versions/3.12.1/lib/python3.12"
status=0
check() {  # KIND VERSION NAME ROOT...
  local kind=$1 version=$2 name=$3; shift 3
  KIND=$kind "$here/../target_python.sh" "$version" "$here/dump_units.py" "$out/$name.txt" "$@" > "$out/$name.log" 2>&1
  tail -1 "$out/$name.log"
  "$build/tools/assemble_check/assemble_check" "$version" "$out/$name.txt" --show 10 || status=1
}
check pyodide 3.12 pyodide-3.12 "$lib312"
check debian 3.13 debian-3.13 "$deb/python3.13"
check debian 3.14 debian-3.14 "$deb/python3.14"
check pyodide 3.15 pyodide-3.15 "$deb/python3.15"
check debian 3.15 debian-3.15 "$deb/python3.15"
exit $status
