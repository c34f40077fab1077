#!/usr/bin/env bash
# Runs dump_cpython.py in each target interpreter of the oracle and writes DUMPDIR/3.1x.json
# (by default the committed dumps beside this script, the input of generate.py).
#   run_dumps.sh [DUMPDIR]
# 3.12: pyodide 3.12.7 (native 3.12.1 gives the same data); 3.13: Debian 3.13.15;
# 3.14: Debian 3.14.x (pyodide 3.14.2 gives the same); 3.15: pyodide 3.15.0rc1 (Debian 3.15.0
# gives the same). Opcode numbers, stack effects and cache counts are fixed within a release
# series after its beta, so the nearest build stands for the target's patch release.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${1:-$here/dumps}"
oracle_dir="${ORACLE_DIR:-$here/../../../shared/oracle}"
[ -d "$oracle_dir" ] || { echo "run_dumps.sh: no oracle at $oracle_dir (shared/oracle beside the checkout; ORACLE_DIR overrides)" >&2; exit 2; }
oracle_dir="$(readlink -f "$oracle_dir")"  # pyodide's builds see the host's files without following links
home="${ORACLE_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/tulo-oracle}"
mkdir -p "$out"
"$oracle_dir/oracle" setup >/dev/null
pyodide() { node "$oracle_dir/pyrun.mjs" "$home/pyodide-$1/node_modules/pyodide" "$here/dump_cpython.py"; }
debian() {
  local root="$home/debian-testing/root" ld
  ld="$(ls "$root"/usr/lib/*/ld-linux*.so.* | head -n1)"
  "$ld" --inhibit-cache --library-path "$(dirname "$ld")" "$root/usr/bin/python$1" -I "$here/dump_cpython.py"
}
pyodide 0.27.7 >"$out/3.12.json"
debian 3.13 >"$out/3.13.json"
debian 3.14 >"$out/3.14.json"
pyodide 315.0.0-alpha.2 >"$out/3.15.json"
