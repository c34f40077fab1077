# Runs inside a target interpreter: tools/marshal_fixtures/write_pyc.py for many files, each in
# a fresh process, without the start-up of one. For each request on standard input (a line
# "NAME_LENGTH SOURCE_LENGTH", then the name's UTF-8 bytes and the source's bytes) a forked
# child compiles the source as the file NAME and writes a line with the length of CPython's own
# timestamp .pyc image (modification time and size 0), then the image; -1 where it does not
# compile. The parent compiles nothing and interns nothing beyond a normal start-up (every
# identifier of this file is interned by then, and it holds no string constant), so each child
# starts from the state a fresh process has; the code object is held as in write_pyc.py.
import os
import sys
def f(s, n):
    try:
        c = compile(s, n, 'exec', 0, True, -1)
    except SyntaxError:
        raise
    try:
        d = 0
    except OSError:
        pass
    return sys.modules['_frozen_importlib_external']._code_to_timestamp_pyc(c, 0, 0)
r = sys.stdin.buffer
o = sys.stdout.buffer
while 1:
    h = r.readline()
    if not h:
        break
    a, b = h.split()
    n = r.read(int(a)).decode()
    s = r.read(int(b))
    p = os.fork()
    if p == 0:
        try:
            c = f(s, n)
        except BaseException:
            o.write(b'-1\n')
            o.flush()
            os._exit(0)
        o.write(b'%d\n' % len(c))
        o.write(c)
        o.flush()
        os._exit(0)
    os.waitpid(p, 0)
