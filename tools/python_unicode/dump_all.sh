#!/usr/bin/env bash
# Runs dump.py in each target's reference interpreter and writes dumps/3.1X.txt, the input of
# generate.py. Alias candidates are the names of a Unicode name table (Perl's, present on
# Debian); the interpreters decide which of them are aliases. The interpreters are the
# launcher's defaults: pyodide 3.12.7 and 3.15.0rc1, Debian's 3.13 and 3.14 (the nearest builds
# to the targets; a release series keeps its Unicode version).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp="$(mktemp -d)"; trap 'rm -rf "$tmp"' EXIT
perl -e 'my $d = do "/usr/share/perl/5.36/unicore/Name.pl"; for (split /\n\n/, $d) {
  my ($cp, $n) = split /\n/, $_, 2; print "$cp $n\n" if defined $n && $cp !~ / /; }' \
  >"$tmp/candidates.txt"
for v in 3.12 3.13 3.14 3.15; do
  "$here/../target_python.sh" "$v" "$here/dump.py" "$tmp/candidates.txt" >"$here/dumps/$v.txt"
  echo "wrote $here/dumps/$v.txt"
done
