# Runs inside a pyodide build (through the oracle's pyrun.mjs, host files under /host):
# probe.py's test for the hex-encoded candidates of file argv[1], answers to file argv[2],
# then the version.
import sys
d = open('/host' + sys.argv[1], 'rb').read()
o = open('/host' + sys.argv[2], 'w')
for l in d.split(b'\n'):
    if l:
        t = bytes.fromhex(l.decode()).decode()
        r = sys.intern(t)
        o.write('-\n' if r is t else '+%x\n' % id(r))
o.write('V' + sys.version.split()[0] + '\n')
o.close()
