#!/usr/bin/env bash
# Regenerates tests/data/assemble/cpython-3XX.txt: code objects of small programs compiled by
# each target's reference interpreter, then hand-made instruction lists assembled by an
# interpreter with _testinternalcapi (native 3.12.1 for 3.12, Debian builds from 3.13 on).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
run="$here/../target_python.sh"
data="$here/../../tests/data/assemble"
mkdir -p "$data"
make() {  # VERSION SOURCES_KIND CRAFTED_KIND
  out="$data/cpython-${1/./}.txt"
  rm -f "$out"
  KIND=$2 "$run" "$1" "$here/make_fixtures.py" sources "$out"
  KIND=$3 "$run" "$1" "$here/make_fixtures.py" crafted "$out"
}
make 3.12 pyodide native
make 3.13 debian debian
make 3.14 debian debian
make 3.15 pyodide debian
