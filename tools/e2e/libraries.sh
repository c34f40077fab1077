#!/usr/bin/env bash
# libraries.sh [BUILD_DIR]: the end-to-end measure on every standard library the project
# checks against (tree.sh on each, in parallel): pyenv's 3.12.1 (with its tests and
# site-packages) and 3.13.0 (with its tests), Debian's 3.13, 3.14 and 3.15.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/release}"
deb="${ORACLE_HOME:-$HOME/.cache/tulo-oracle}/debian-testing/root/usr/lib"
pyenv="${PYENV_ROOT:-$HOME/.pyenv}/versions"
runs=("3.12 $pyenv/3.12.1/lib/python3.12" "3.13 $pyenv/3.13.0/lib/python3.13" "3.13 $deb/python3.13"
      "3.14 $deb/python3.14" "3.15 $deb/python3.15")
i=0
for run in "${runs[@]}"; do
  read -r v dir <<<"$run"
  (OUT="${TMPDIR:-/tmp}/tulo-libraries-$$-$i" "$here/tree.sh" "$v" "$dir" "$build" 2>&1 |
     sed "s|^|$v ${dir#"$HOME"/}: |"; rm -rf "${TMPDIR:-/tmp}/tulo-libraries-$$-$i") &
  i=$((i + 1))
done
wait
