#!/usr/bin/env bash
# Runs dump.py, dump_names.py and dump_normalization.py in each target's reference interpreter
# and writes dumps/3.1X.txt, dumps/names-3.1X.txt and dumps/nfkc-3.1X.txt, the input of
# generate.py. The interpreters are the
# launcher's defaults: pyodide 3.12.7 (3.12.14 keeps 3.12.7's names: its later fixes leave them
# alone) and 3.15.0rc1 (whose names are those of Debian's 3.15.0), Debian's 3.13.15 (the target)
# and 3.14.8 (3.14.5 has its names: 3.14.3 brought the lower-case and Tangut names that 3.14.2
# lacks). A release series keeps its Unicode version. Takes a few minutes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for v in 3.12 3.13 3.14 3.15; do
  "$here/../target_python.sh" "$v" "$here/dump.py" >"$here/dumps/$v.txt" &
  "$here/../target_python.sh" "$v" "$here/dump_names.py" >"$here/dumps/names-$v.txt" &
  "$here/../target_python.sh" "$v" "$here/dump_normalization.py" >"$here/dumps/nfkc-$v.txt" &
  wait
  echo "wrote $here/dumps/$v.txt, $here/dumps/names-$v.txt and $here/dumps/nfkc-$v.txt"
done
