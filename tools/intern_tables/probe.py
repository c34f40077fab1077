# Runs inside a target interpreter right after its start-up: reads hex-encoded candidate
# strings on standard input and prints, for each, "-" when it was not interned yet, or "+"
# and the address of the interned object. Every identifier of this file is a builtin, module
# or method name (interned by any start-up) and every constant a non-identifier text, so
# compiling this file interns nothing that a candidate could be.
#   argv[1] argv[2] argv[3]: when argv[2] is not empty, compile(bytes.fromhex(argv[3]),
#       argv[1], argv[2]) runs before the probing (the first compile() initialises the
#       syntax-tree types, and a coding declaration loads a codec);
#   argv[4]: code run after the probing.
import sys
if sys.argv[2]:
    compile(bytes.fromhex(sys.argv[3]), sys.argv[1], sys.argv[2])
for l in sys.stdin.buffer.read().split(b'\n'):
    if l:
        t = bytes.fromhex(l.decode()).decode()
        r = sys.intern(t)
        sys.stdout.write('-\n' if r is t else '+%x\n' % id(r))
sys.stdout.flush()
exec(sys.argv[4])
