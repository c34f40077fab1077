#!/usr/bin/env bash
# Regenerates tests/data/python/ast/*.3XX.txt: CPython's canonical tree text (the oracle's
# `ast` command) of every tests/data/python/ast/*.py, for each target. 3.15 uses Debian's
# 3.15.0 build: the 3.15 pyodide build (3.15.0rc1) still drops the `+` of `case +1:`.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dir="$here/../../tests/data/python/ast"
oracle="${ORACLE:-$here/../../../shared/oracle/oracle}"
[ -x "$oracle" ] || oracle=/work/shared/oracle/oracle
cd "$dir"
for v in 3.12 3.13 3.14 3.15; do
  for f in *.py; do
    source=""; [ "$v" = 3.15 ] && source=debian
    ORACLE_SOURCE="$source" "$oracle" "$v" ast "$f" >"${f%.py}.${v/./}.txt" 2>/dev/null || true
  done
done
