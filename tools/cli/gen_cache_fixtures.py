#!/usr/bin/env python3
"""Prints what CPython's importlib does for cache files, as fixture lines for the tests.

Run once per target interpreter (python3.12 .. python3.15) and concatenate the outputs:
    for py in python3.12 python3.13 python3.14 python3.15; do $py tools/cli/gen_cache_fixtures.py; done \
        > tests/data/cli/cache_fixtures.txt

Lines:
    path VERSION SOURCE-HEX CACHE-HEX        importlib.util.cache_from_source
    header VERSION SECONDS NANOS SIZE HEX    the 16 header bytes importlib writes
    mode VERSION SOURCE-MODE CACHE-MODE      permission bits of a py_compile'd cache file (umask 0)
"""
import importlib.util
import os
import py_compile
import sys
import tempfile
from importlib import _bootstrap_external as bx

version = f"{sys.version_info.major}.{sys.version_info.minor}"

for source in [b"mod.py", b"pkg/mod.py", b"x", b".py", b"..py", b"a.", b"a.b.py", b"/abs/dir/m.py",
               b"./a.py", b"a//b.py", b"dir/.hidden.py", b"caf\xc3\xa9.py", b"bad\xff.py"]:
    cache = os.fsencode(importlib.util.cache_from_source(os.fsdecode(source)))
    print("path", version, source.hex(), cache.hex())

code = compile("", "<fixture>", "exec")
with tempfile.TemporaryDirectory() as tmp:
    src = os.path.join(tmp, "m.py")
    with open(src, "w") as f:
        f.write("pass\n")
    for seconds, nanos, size in [(1700000000, 0, 10), (1700000000, 999999999, 10), (1700000000, 999999000, 7),
                                 (-2, 500000000, 1), (0, 0, 0), (4294967296 + 12, 3, 2**32 + 5),
                                 (1234567890, 999999950, 99), (-1, 0, 3)]:
        os.utime(src, ns=(0, seconds * 10**9 + nanos))
        st = os.stat(src)
        header = bytes(bx._code_to_timestamp_pyc(code, st.st_mtime, size))[:16]
        print("header", version, seconds, nanos, size, header.hex())
    old = os.umask(0)
    try:
        for mode in (0o444, 0o755, 0o600, 0o640, 0o4777):
            os.chmod(src, mode)
            cfile = importlib.util.cache_from_source(src)
            if os.path.exists(cfile):
                os.unlink(cfile)
            py_compile.compile(src, cfile, doraise=True,
                               invalidation_mode=py_compile.PycInvalidationMode.TIMESTAMP)
            print("mode", version, oct(mode)[2:], oct(os.stat(cfile).st_mode & 0o7777)[2:])
            with open(cfile, "rb") as f:
                real = f.read(16)
            st = os.stat(src)
            expected = bytes(bx._code_to_timestamp_pyc(code, st.st_mtime, st.st_size))[:16]
            assert real == expected, (real, expected)
    finally:
        os.umask(old)
