#!/usr/bin/env bash
# Regenerates tests/data/python/ast/*.3XX.txt: CPython's canonical tree text (the oracle's
# `ast` command) of every tests/data/python/ast/*.py, for each target, from the oracle's default
# build. For 3.15 that is 3.15.0rc1, whose trees are 3.15.0rc2's: the `+` of `case +1:` leaves no
# node (3.15.0rc3, Debian's 3.15.0, keeps a UnaryOp there).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dir="$here/../../tests/data/python/ast"
oracle="${ORACLE:-${ORACLE_DIR:-$here/../../../shared/oracle}/oracle}"
[ -x "$oracle" ] || { echo "gen_fixtures.sh: no oracle at $oracle (shared/oracle beside the checkout; ORACLE_DIR overrides)" >&2; exit 2; }
oracle="$(readlink -f "$oracle")"  # pyodide's builds see the host's files without following links
cd "$dir"
for v in 3.12 3.13 3.14 3.15; do
  for f in *.py; do
    ORACLE_SOURCE="" "$oracle" "$v" ast "$f" >"${f%.py}.${v/./}.txt" 2>/dev/null || true
  done
done
