#!/usr/bin/env bash
# Regenerates tests/data/symbol/names/*.cpython-3XX.txt with an interpreter of each target:
# the Debian builds the project's oracle installs for 3.13, 3.14 and 3.15 (run `oracle setup`
# first) and a native 3.12 (pyenv). ORACLE_HOME and PYTHON312 override where they are.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
home="${ORACLE_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/tulo-oracle}"
data="$repo/tests/data/symbol/names"
for v in ${VERSIONS:-3.12 3.13 3.14 3.15}; do
  case "$v" in
    3.12)
      py="${PYTHON312:-$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12.*/bin/python3.12 | tail -n1)}"
      "$py" -I "$here/gen.py" "$data" ;;
    *)
      deb="$home/debian-testing"; ld=("$deb"/root/usr/lib/*/ld-linux*.so.*)
      "${ld[0]}" --inhibit-cache --library-path "${ld[0]%/*}" "$deb/root/usr/bin/python$v" -I "$here/gen.py" "$data" ;;
  esac
  echo "wrote $data/*.cpython-${v/./}.txt"
done
