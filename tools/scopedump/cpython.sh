#!/usr/bin/env bash
# Runs a Python script inside a real CPython of a target, for developer tools.
#   cpython.sh VERSION SCRIPT ARGS...     (VERSION: 3.12 3.13 3.14 3.15)
# CPYTHON_SOURCE: native (pyenv; 3.12 and 3.13 only), debian (3.13 to 3.15) or pyodide;
# default: native for 3.12, debian for the others. The builds are those the project's
# oracle installs under ~/.cache/tulo-oracle (run `oracle setup` first).
set -euo pipefail
v="$1"; shift
home="${ORACLE_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/tulo-oracle}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
oracle_dir="$here/../../../shared/oracle"
src="${CPYTHON_SOURCE:-}"
[ -n "$src" ] || { [ "$v" = 3.12 ] && src=native || src=debian; }
case "$src" in
  native)
    py=$(ls "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/python"$v" 2>/dev/null | head -1)
    [ -n "$py" ] || { echo "no native CPython $v" >&2; exit 2; }
    exec "$py" -I "$@" ;;
  debian)
    root="$home/debian-${ORACLE_DEBIAN_SUITE:-testing}/root"
    ld=("$root"/usr/lib/*/ld-linux*.so.*)
    exec "${ld[0]}" --inhibit-cache --library-path "${ld[0]%/*}" "$root/usr/bin/python$v" -I "$@" ;;
  pyodide)
    case "$v" in 3.12) p=0.27.7 ;; 3.13) p=0.29.5 ;; 3.14) p=314.0.8 ;; 3.15) p=315.0.0-alpha.2 ;; esac
    exec node "$oracle_dir/pyrun.mjs" "$home/pyodide-$p/node_modules/pyodide" "$@" ;;
  *) echo "CPYTHON_SOURCE must be native, debian or pyodide" >&2; exit 2 ;;
esac
