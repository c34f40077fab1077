#!/usr/bin/env bash
# Regenerates tests/data/symbol/unemitted/*.cpython-3XX.txt with interpreters that have
# `_testinternalcapi.compiler_codegen`: a native 3.12 and Debian's 3.13 to 3.15 (see
# ../target_python.sh; run `oracle setup` first). One interpreter run per module: the hook
# does not survive many modules in one process on every build (3.15 crashed).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
data="$(cd "$here/../.." && pwd)/tests/data/symbol/unemitted"
for v in ${VERSIONS:-3.12 3.13 3.14 3.15}; do
  kind=debian; [ "$v" = 3.12 ] && kind=native
  for module in "$data"/*.py; do
    name="$(basename "$module" .py)"
    KIND=$kind "$here/../target_python.sh" "$v" "$here/unemitted.py" "$data" "$name" ||
      echo "no fixture for $name on $v" >&2
  done
done
