#!/usr/bin/env bash
# Compares scope analysis with CPython's code objects for a set of files, per target.
#   compare.sh VERSION OUTDIR FILE...
# Writes OUTDIR/cpython.txt, OUTDIR/ours.txt and OUTDIR/diff.txt and prints "N/M files agree".
# Our side parses with the project's parser; with SCOPEDUMP_TREES=1 it reads CPython's syntax
# trees instead (export_ast.py), to tell analysis differences from parser differences.
set -euo pipefail
v="$1" out="$2"; shift 2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$here/../.."
dump="${SCOPEDUMP:-$root/build/release/tools/scopedump/scopedump}"
mkdir -p "$out/trees"
list="$out/files.txt"
printf '%s\n' "$@" > "$list"
"$here/cpython.sh" "$v" "$here/cpython_scopes.py" "$@" > "$out/cpython.txt" 2>"$out/cpython.err" || true
if [ "${SCOPEDUMP_TREES:-0}" = 0 ]; then
  "$dump" --python-version "$v" "$@" > "$out/ours.txt" 2>"$out/ours.err" || true
else
  CPYTHON_SOURCE="${EXPORT_SOURCE:-debian}" "$here/cpython.sh" "${EXPORT_VERSION:-3.15}" "$here/export_all.py" "$out/trees" "$@" 2>"$out/export.err" || true
  "$dump" --python-version "$v" --tree-from "$out/trees" "$@" > "$out/ours.txt" 2>"$out/ours.err" || true
fi
python3 "$here/diff_dumps.py" "$out/cpython.txt" "$out/ours.txt" > "$out/diff.txt"
tail -1 "$out/diff.txt"
