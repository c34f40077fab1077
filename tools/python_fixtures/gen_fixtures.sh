#!/usr/bin/env bash
# Regenerates tests/data/python/{unparse,escape}-3XX.txt with each target's reference CPython:
# the annotation texts of tests/data/python/unparse-corpus.txt and repr() of sample values.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
data="$repo/tests/data/python"
# The 3.14 annotation texts come from 3.14.2: later 3.14 releases (3.14.8 here) keep the white
# space after a t-string interpolation's expression, which 3.14.2 and 3.15.0rc1 trim.
for v in ${VERSIONS:-3.12 3.13 3.14 3.15}; do
  SOURCE="$([ "$v" = 3.14 ] && echo pyodide || echo default)" \
    "$here/target_python.sh" "$v" "$here/gen_unparse_fixtures.py" "$data/unparse-corpus.txt" "$data/unparse-${v/./}.txt"
  "$here/target_python.sh" "$v" "$here/gen_escape_fixtures.py" "$data/escape-${v/./}.txt"
  echo "wrote $data/unparse-${v/./}.txt and escape-${v/./}.txt"
done
