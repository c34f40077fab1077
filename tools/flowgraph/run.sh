#!/usr/bin/env bash
# Regenerates tests/data/flowgraph/cpython-3XX.txt with each target's reference CPython (see
# ../target_python.sh; run `oracle setup` first), or dumps a corpus:
#   run.sh                          the fixtures, every target (VERSIONS="3.13 3.14" for some)
#   run.sh corpus VERSION OUT LIST  dump the files of LIST (one path a line) into OUT, nested
#                                   units included (3.13+); compare with
#                                   `flowgraph --target VERSION OUT`
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
kind_of() { if [ "$1" = 3.12 ]; then echo native; else echo debian; fi; }
if [ "${1:-}" = corpus ]; then
  KIND="$(kind_of "$2")" "$here/../target_python.sh" "$2" "$here/dump_units.py" --nested "$3" "$4"
  exit
fi
out="$(cd "$here/../.." && pwd)/tests/data/flowgraph"
mkdir -p "$out"
for v in ${VERSIONS:-3.12 3.13 3.14 3.15}; do
  # The code generator is reached through _testinternalcapi, which the Debian builds and the
  # native 3.12 have.
  KIND="$(kind_of "$v")" "$here/../target_python.sh" "$v" "$here/gen_fixtures.py" "$out/cpython-${v/./}.txt"
  echo "wrote $out/cpython-${v/./}.txt"
done
