#!/usr/bin/env bash
# run_in_target.sh VERSION SCRIPT ARGS...: runs SCRIPT in the oracle's interpreter of a target
# (see ../../../shared/oracle/oracle): pyodide for 3.12 and 3.15, Debian's build for 3.13, 3.14.
set -euo pipefail
v="$1"; shift
home="${ORACLE_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/tulo-oracle}"
oracle_dir="${ORACLE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)/shared/oracle}"
[ -d "$oracle_dir" ] || oracle_dir=/work/shared/oracle
pyodide() { node "$oracle_dir/pyrun.mjs" "$home/pyodide-$1/node_modules/pyodide" "${@:2}"; }
debian() {
  local deb="$home/debian-testing" ld
  ld=("$deb"/root/usr/lib/*/ld-linux*.so.*)
  "${ld[0]}" --inhibit-cache --library-path "${ld[0]%/*}" "$deb/root/usr/bin/python$1" -I "${@:2}"
}
case "$v" in
  3.12) pyodide 0.27.7 "$@" ;;
  3.13|3.14) debian "$v" "$@" ;;
  3.15) pyodide 315.0.0-alpha.2 "$@" ;;
  *) echo "unsupported version $v" >&2; exit 2 ;;
esac
