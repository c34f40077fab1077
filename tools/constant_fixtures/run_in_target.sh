#!/usr/bin/env bash
# run_in_target.sh VERSION SCRIPT [ARGS...]: runs a Python script inside the oracle's CPython of
# the target, picking the build whose C library matches ours (glibc), so float and complex bits
# are the ones CPython computes on Linux:
#   3.12: the native pyenv build (3.12.1); 3.13, 3.14, 3.15: Debian's builds (see the oracle).
# Set KIND=pyodide|native|debian to override. Needs the oracle's cache (`oracle setup`).
set -euo pipefail
v="$1"; shift
home="${ORACLE_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/tulo-oracle}"
kind="${KIND:-$([ "$v" = 3.12 ] && echo native || echo debian)}"
case "$kind" in
  native) exec "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/python"$v" -I "$@" ;;
  debian) deb="$home/debian-${ORACLE_DEBIAN_SUITE:-testing}"; ld=("$deb"/root/usr/lib/*/ld-linux*.so.*)
          exec "${ld[0]}" --inhibit-cache --library-path "${ld[0]%/*}" "$deb/root/usr/bin/python$v" -I "$@" ;;
  pyodide) case "$v" in 3.12) p=0.27.7;; 3.13) p=0.29.5;; 3.14) p=314.0.8;; 3.15) p=315.0.0-alpha.2;; esac
           here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
           oracle="${ORACLE_DIR:-$here/../shared/oracle}"
           exec node "$oracle/pyrun.mjs" "$home/pyodide-$p/node_modules/pyodide" "$@" ;;
  *) echo "unknown KIND $kind" >&2; exit 2 ;;
esac
