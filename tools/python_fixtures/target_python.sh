#!/usr/bin/env bash
# target_python.sh VERSION SCRIPT [ARGS...]: runs SCRIPT under the reference CPython of VERSION
# that the project's oracle installs (run `oracle setup` first): pyodide builds for 3.12 and
# 3.15, Debian's for 3.13 and 3.14. ORACLE=path/to/oracle overrides where the oracle lives.
# SOURCE=pyodide picks the pyodide build for 3.13 and 3.14 too (3.13.2, 3.14.2).
# Under pyodide the host file system is mounted at /host; scripts map absolute paths.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
oracle="${ORACLE:-$repo/../shared/oracle/oracle}"
oracle_dir="$(cd "$(dirname "$oracle")" && pwd)"
home="${ORACLE_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/tulo-oracle}"
version="$1"; shift
case "${SOURCE:-default}:$version" in
  pyodide:3.13) node "$oracle_dir/pyrun.mjs" "$home/pyodide-0.29.5/node_modules/pyodide" "$@" ;;
  pyodide:3.14) node "$oracle_dir/pyrun.mjs" "$home/pyodide-314.0.8/node_modules/pyodide" "$@" ;;
  *:3.13|*:3.14)
    deb="$home/debian-testing"; ld=("$deb"/root/usr/lib/*/ld-linux*.so.*)
    "${ld[0]}" --inhibit-cache --library-path "${ld[0]%/*}" "$deb/root/usr/bin/python$version" -I "$@" ;;
  *:3.12) node "$oracle_dir/pyrun.mjs" "$home/pyodide-0.27.7/node_modules/pyodide" "$@" ;;
  *:3.15) node "$oracle_dir/pyrun.mjs" "$home/pyodide-315.0.0-alpha.2/node_modules/pyodide" "$@" ;;
  *) echo "unsupported version $version" >&2; exit 2 ;;
esac
