#!/usr/bin/env bash
# Regenerates tests/data/symbol/names/*.cpython-3XX.txt with each target's reference CPython
# (see ../target_python.sh; run `oracle setup` first).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
data="$(cd "$here/../.." && pwd)/tests/data/symbol/names"
for v in ${VERSIONS:-3.12 3.13 3.14 3.15}; do
  "$here/../target_python.sh" "$v" "$here/gen.py" "$data"
  echo "wrote $data/*.cpython-${v/./}.txt"
done
