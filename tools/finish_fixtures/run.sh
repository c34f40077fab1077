#!/usr/bin/env bash
# Regenerates tests/data/finish/cpython-3XX.txt with each target's reference CPython.
# Uses the interpreters that the project's oracle installs (run `oracle setup` first);
# ORACLE=path/to/oracle overrides where the oracle lives.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
oracle="${ORACLE:-$repo/../shared/oracle/oracle}"
oracle_dir="$(cd "$(dirname "$oracle")" && pwd)"
home="${ORACLE_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/tulo-oracle}"
out="$repo/tests/data/finish"
mkdir -p "$out"
for v in ${VERSIONS:-3.12 3.13 3.14 3.15}; do
  dest="$out/cpython-${v/./}.txt"
  case "$v" in
    3.13|3.14)
      deb="$home/debian-testing"; ld=("$deb"/root/usr/lib/*/ld-linux*.so.*)
      "${ld[0]}" --inhibit-cache --library-path "${ld[0]%/*}" "$deb/root/usr/bin/python$v" -I "$here/gen.py" "$dest" ;;
    3.12) node "$oracle_dir/pyrun.mjs" "$home/pyodide-0.27.7/node_modules/pyodide" "$here/gen.py" "$dest" ;;
    3.15) node "$oracle_dir/pyrun.mjs" "$home/pyodide-315.0.0-alpha.2/node_modules/pyodide" "$here/gen.py" "$dest" ;;
  esac
  echo "wrote $dest"
done
