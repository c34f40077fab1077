#!/usr/bin/env bash
# Regenerates tests/data/statement/cpython-3XX.txt with each target's reference CPython (see
# ../target_python.sh; run `oracle setup` first).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$(cd "$here/../.." && pwd)/tests/data/statement"
mkdir -p "$out"
for v in ${VERSIONS:-3.12 3.13 3.14 3.15}; do
  # CPython's code generator is reached through _testinternalcapi, which the Debian builds
  # and the native 3.12 have.
  kind=debian; [ "$v" = 3.12 ] && kind=native
  KIND="$kind" "$here/../target_python.sh" "$v" "$here/gen.py" "$out/cpython-${v/./}.txt"
  echo "wrote $out/cpython-${v/./}.txt"
done
