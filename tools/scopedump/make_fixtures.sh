#!/usr/bin/env bash
# Regenerates the scope-analysis fixtures from CPython, for every module of a fixture
# directory (default tests/data/scope/corpus):
#   NAME.cpython.txt  per target ("## 3.12" ...), the lines cpython_scopes.py prints for the
#                     code objects CPython compiles, or "error: ..." when it rejects the file
# 3.12 runs under pyodide (3.12.7: the nearest build to 3.12.14; the native 3.12.1 mangles
# names after generic classes wrongly), the others under Debian's builds.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dir="${1:-$here/../../tests/data/scope/corpus}"
cd "$dir"
files=(*.py)
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
for v in 3.12 3.13 3.14 3.15; do
  src=debian; [ "$v" = 3.12 ] && src=pyodide
  CPYTHON_SOURCE=$src "$here/cpython.sh" "$v" "$here/cpython_scopes.py" "${files[@]}" > "$tmp/$v.txt"
done
python3 - "$tmp" "${files[@]}" <<'PY'
import sys
tmp, files = sys.argv[1], sys.argv[2:]
per = {}
for v in ("3.12", "3.13", "3.14", "3.15"):
    cur = None
    for line in open(f"{tmp}/{v}.txt", encoding="utf-8"):
        line = line.rstrip("\n")
        if line.startswith("== "):
            cur = line[3:]
            per.setdefault(cur, {})[v] = []
        elif cur is not None:
            per[cur][v].append(line)
for f in files:
    with open(f[:-3] + ".cpython.txt", "w", encoding="utf-8") as out:
        for v in ("3.12", "3.13", "3.14", "3.15"):
            out.write(f"## {v}\n")
            for line in per[f][v]:
                out.write(line + "\n")
PY
echo "fixtures written for ${#files[@]} modules in $dir"
