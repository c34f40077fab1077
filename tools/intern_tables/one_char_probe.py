# Runs inside a target interpreter right after its start-up: after one compile() (as every
# .pyc writer does), prints two lines about the one-character strings U+0000 .. U+00FF, which
# are shared singletons, so sys.intern on a copy cannot probe them:
#   1. the marshal type byte of each; an interned one is written with 0x5A ("Z") or 0x74 ("t");
#   2. the code points whose singleton sys.intern replaces by another object: the interpreter
#      holds a different, interned string of that one character (3.12 does for a few).
# The only one-character identifier here is the lambda's parameter, interned before the
# probing; that changes neither answer for it.
import sys
import marshal
compile(sys.argv[1][:0], sys.argv[1], sys.argv[2])
sys.stdout.write(' '.join(map(hex, map(next, map(iter, map(marshal.dumps, map(chr, range(256))))))) + '\n')
sys.stdout.write(' '.join(map(hex, map(ord, filter(lambda c: sys.intern(c) is not c, map(chr, range(256)))))) + '\n')
