#!/usr/bin/env bash
# libraries.sh [BUILD_DIR]: the end-to-end measure on every standard library the project
# checks against (tree.sh on each, in parallel): pyenv's 3.12.1 (with its tests and
# site-packages) and 3.13.0 (with its tests), Debian's 3.13, 3.14 and 3.15, each judged against
# its target's exact release (JUDGE=both, for diagnosis only: either reference, the oracle's
# `tree`). Every line is
# prefixed with the target and the tree; each tree's summary closes with "N passed, M failed".
# A tree with a fault, a file for reading or a reference disagreement keeps its directory
# (judge.log: the per-file blocks), named on a "kept" line. JOBS (default 1) per tree.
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
  (o="${TMPDIR:-/tmp}/tulo-libraries-$$-$i"
   OUT="$o" JOBS="${JOBS:-1}" "$here/tree.sh" "$v" "$dir" "$build" 2>&1 | sed "s|^|$v ${dir#"$HOME"/}: |"
   if grep -qs ' 0 failed$' "$o/judge.txt" && grep -qs 'for-reading 0, reference-disagreement 0' "$o/judge.txt" ||
      { [ "${JUDGE:-release}" != release ] && grep -qs ' 0 failed$' "$o/oracle.log"; }; then rm -rf "$o"
   else echo "$v ${dir#"$HOME"/}: kept $o"; fi) &
  i=$((i + 1))
done
wait
