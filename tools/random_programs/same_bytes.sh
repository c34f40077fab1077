#!/bin/bash
# same_bytes.sh NEW OLD [COUNT] [DIR]: COUNT generated programs per target (a tenth of them
# invalid) compiled in place by two tulo binaries; every .pyc and every error line must be the
# same. A change that should not move output (a speed change) is checked against the binary
# before it, so what a differential run found about the old binary holds for the new one.
set -euo pipefail
NEW=$1; OLD=$2; N=${3:-2000}; OUT=${4:-/tmp/tulo-same-bytes}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
status=0
for v in 3.12 3.13 3.14 3.15; do
  d=$OUT/$v; rm -rf $d; mkdir -p $d
  python3 "$here/generate.py" --version $v --seed 4242 --count $N --out $d/src --invalid-rate 0.1 > /dev/null
  "$OLD" compile -q --python-version $v $d/src 2> $d/a.err || true; mv $d/src/__pycache__ $d/a
  "$NEW" compile -q --python-version $v $d/src 2> $d/b.err || true; mv $d/src/__pycache__ $d/b
  sort -o $d/a.err $d/a.err; sort -o $d/b.err $d/b.err
  n=$(ls $d/a | wc -l); bad=0
  for f in $d/a/*.pyc; do
    cmp -s "$f" "$d/b/$(basename "$f")" || { bad=$((bad+1)); [ $bad -lt 4 ] && echo "  differs $f"; }
  done
  errors=same; cmp -s $d/a.err $d/b.err || errors=DIFFER
  echo "$v: $n pyc, $bad differ, error lines $errors ($(wc -l < $d/a.err))"
  [ $bad -eq 0 ] && [ $errors = same ] || status=1
done
exit $status
