#!/usr/bin/env bash
# Checks that the generated sources are reproducible: runs every generator on its committed
# dumps into a temporary tree and compares what it writes with the committed files. Fails when
# a generated file was edited by hand, when a dump or a generator changed without regenerating,
# or when a `*_generated.*` file has no generator. Needs only python3 (no reference
# interpreter); takes a second or two.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
tmp="$(mktemp -d)"; trap 'rm -rf "$tmp"' EXIT
# Each generator writes under the root it is given, at the paths it writes in the repository.
generators=(
  tools/intern_tables/generate.py
  tools/python_unicode/generate.py
  tools/codecs/generate.py
  tools/opcode_tables/generate.py
  tools/compile_depth/generate.py
)
status=0
for generator in "${generators[@]}"; do
  out="$tmp/$(basename "$(dirname "$generator")")"
  mkdir -p "$out"
  python3 "$generator" "$out"
  while IFS= read -r -d '' file; do
    path="${file#"$out"/}"
    if ! cmp -s "$file" "$path"; then
      echo "check_generated: $path is not what \`python3 $generator .\` writes:" >&2
      diff -u "$path" "$file" 2>&1 | head -n 20 >&2 || true
      status=1
    fi
  done < <(find "$out" -type f -print0)
done
while IFS= read -r -d '' path; do
  path="${path#./}"
  if ! compgen -G "$tmp/*/$path" >/dev/null; then
    echo "check_generated: no generator writes $path" >&2
    status=1
  fi
done < <(find ./src -name '*_generated.*' -print0)
[ "$status" -eq 0 ] && echo "check_generated: every generated file is reproducible"
exit "$status"
