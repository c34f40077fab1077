#!/usr/bin/env bash
# target_python.sh VERSION SCRIPT [ARGS...]: runs a Python script inside the reference CPython of
# a target, as the project's oracle installs them (run `oracle setup` first). KIND picks the build:
#   pyodide  the pinned pyodide builds (3.12.7, 3.13.2, 3.14.2, 3.15.0rc1); the host file
#            system is mounted at /host, so scripts map absolute paths
#   debian   Debian's builds (3.13, 3.14, 3.15) from suite ORACLE_DEBIAN_SUITE (testing)
#   native   a pyenv build (3.12.1, 3.13.0)
# The default is the oracle's: pyodide for 3.12 and 3.15, debian for 3.13 and 3.14.
# The oracle lives in shared/oracle beside the checkout (ORACLE_DIR overrides; pyodide's builds
# run through its pyrun.mjs, and a missing one is an error), its cache in ORACLE_HOME.
set -euo pipefail
v="$1"; shift
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
home="${ORACLE_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/tulo-oracle}"
oracle_dir="${ORACLE_DIR:-$here/../../shared/oracle}"
case "$v" in 3.12|3.15) default=pyodide ;; 3.13|3.14) default=debian ;; *) echo "unsupported version $v" >&2; exit 2 ;; esac
case "${KIND:-$default}" in
  native) exec "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/python"$v" -I "$@" ;;
  debian) deb="$home/debian-${ORACLE_DEBIAN_SUITE:-testing}"; ld=("$deb"/root/usr/lib/*/ld-linux*.so.*)
          exec "${ld[0]}" --inhibit-cache --library-path "${ld[0]%/*}" "$deb/root/usr/bin/python$v" -I "$@" ;;
  pyodide) case "$v" in 3.12) p=0.27.7;; 3.13) p=0.29.5;; 3.14) p=314.0.8;; 3.15) p=315.0.0-alpha.2;; esac
           [ -f "$oracle_dir/pyrun.mjs" ] || { echo "target_python.sh: no oracle at $oracle_dir (it belongs in shared/oracle beside the checkout; ORACLE_DIR overrides)" >&2; exit 2; }
           exec node "$oracle_dir/pyrun.mjs" "$home/pyodide-$p/node_modules/pyodide" "$@" ;;
  *) echo "unknown KIND ${KIND:-}" >&2; exit 2 ;;
esac
