#!/usr/bin/env python3
"""Writes seed inputs for fuzz_parser into corpus/: each given .py file (and each snippet
directory's small files) prefixed with a selector byte (target in bits 0-1, expression mode in
bit 2).

  make_seeds.py OUT FILE_OR_DIR...
"""
import hashlib
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
paths = []
for p in sys.argv[2:]:
    if os.path.isdir(p):
        paths += [os.path.join(p, n) for n in sorted(os.listdir(p)) if n.endswith(".py")]
    else:
        paths.append(p)
n = 0
for i, path in enumerate(paths):
    data = open(path, "rb").read()
    if len(data) > 3000:
        continue
    selector = bytes([i % 8 if len(data) < 200 else i % 4])
    blob = selector + data
    name = hashlib.sha1(blob).hexdigest()[:16]
    with open(os.path.join(out, name), "wb") as f:
        f.write(blob)
    n += 1
print(n, "seeds")
