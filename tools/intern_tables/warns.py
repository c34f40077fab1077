# Runs inside a target interpreter: reads requests as fresh.py does (a line "NAME_LENGTH
# SOURCE_LENGTH", then the name's UTF-8 bytes and the source's bytes) and for each one compiles
# the source as the file NAME in a forked child, writing a line: "warns" when compiling it
# imported the warnings machinery (the first warning of a process does, whatever its category and
# the filters), "quiet" when it did not, "refused" when the source does not compile. The parent
# compiles nothing, so each child starts from a fresh process's state.
import os
import sys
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
            compile(s, n, 'exec', 0, True, -1)
            w = b'warns\n' if 'warnings' in sys.modules else b'quiet\n'
        except BaseException:
            w = b'refused\n'
        o.write(w)
        o.flush()
        os._exit(0)
    os.waitpid(p, 0)
