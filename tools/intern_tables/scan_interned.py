# Executed by probe.py after the probing: finds the interpreter's dictionary of interned
# strings by scanning the runtime state for a pointer to a dict whose every value is its
# own key, and prints the runtime's address and every key ("R<address hex>", "K<utf-8
# hex>"). Used only to find candidates that the collection missed; the probe decides.
import ctypes
import os
base = ctypes.addressof(ctypes.c_char.in_dll(ctypes.pythonapi, "_PyRuntime"))
size = int(sys.argv[5], 16)
sys.stdout.write("R%x\n" % base)
ranges = []
with open("/proc/self/maps") as f:
    for line in f:
        span, perms = line.split()[:2]
        if "r" in perms:
            a, b = span.split("-")
            ranges.append((int(a, 16), int(b, 16)))
def readable(p):
    return any(a <= p and p + 16 <= b for a, b in ranges)
for off in range(0, size, 8):
    w = ctypes.c_void_p.from_address(base + off).value
    if not w or not readable(w) or ctypes.c_void_p.from_address(w + 8).value != id(dict):
        continue
    d = ctypes.cast(w, ctypes.py_object).value
    if len(d) > 500 and all(k is v for k, v in list(d.items())[:50]):
        for k in list(d):
            sys.stdout.write("K" + k.encode("utf-8", "surrogatepass").hex() + "\n")
        break
sys.stdout.flush()
os._exit(0)  # the borrowed dictionary must not meet the interpreter's finalisation
