# Runs inside a target interpreter: reads lines "TEXT HEX" on standard input, HEX a marshal
# stream (a .pyc after its 16-byte header), and prints for each one word about the frozenset
# constants equal to {TEXT, 'c.', 'd.'} anywhere in the module's code objects:
#   shared    they are one object (written once, then as back-references)
#   separate  there are two or more objects
#   none      there are fewer than two
# marshal.loads keeps back-references as identity, so the stream decides what is printed.
import marshal
import sys
def walk(c, w, out):
    for k in c.co_consts:
        if type(k) is frozenset and k == w:
            out.append(k)
        elif hasattr(k, 'co_consts'):
            walk(k, w, out)
for l in sys.stdin:
    t, h = l.split()
    o = []
    walk(marshal.loads(bytes.fromhex(h)), frozenset([t, 'c.', 'd.']), o)
    sys.stdout.write('none\n' if len(o) < 2 else 'shared\n' if len(set(map(id, o))) == 1 else 'separate\n')
sys.stdout.flush()
