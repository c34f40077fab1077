# Shared by the fixture generators: the compact description of a constant that the C++ tests
# parse back (constant::describe_constant writes the same form).
import struct


def _bits(x):
    return "0x%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


def _quoted(data):
    out = ["'"]
    for c in data:
        if 0x20 <= c < 0x7F and c not in (0x5C, 0x27):
            out.append(chr(c))
        else:
            out.append("\\x%02x" % c)
    out.append("'")
    return "".join(out)


def describe(v):
    if v is None:
        return "None"
    if v is Ellipsis:
        return "Ellipsis"
    if v is True:
        return "True"
    if v is False:
        return "False"
    if isinstance(v, int):
        return "int %d" % v
    if isinstance(v, float):
        return "float " + _bits(v)
    if isinstance(v, complex):
        return "complex %s %s" % (_bits(v.real), _bits(v.imag))
    if isinstance(v, str):
        return "str " + _quoted(v.encode("utf-8", "surrogatepass"))
    if isinstance(v, bytes):
        return "bytes " + _quoted(v)
    if isinstance(v, tuple):
        return "tuple(" + ", ".join(describe(e) for e in v) + ")"
    if isinstance(v, frozenset):
        # Member order is CPython's hash order; the tests compare members as a sorted list.
        return "frozenset(" + ", ".join(sorted(describe(e) for e in v)) + ")"
    if isinstance(v, slice):
        return "slice(%s, %s, %s)" % (describe(v.start), describe(v.stop), describe(v.step))
    if hasattr(v, "co_code"):
        return "code " + v.co_qualname
    raise TypeError(type(v))


def folded_value(source):
    """The constant that `x = SOURCE` stores, or None when CPython leaves it unfolded."""
    import dis
    code = compile("x = " + source, "<fixture>", "exec")
    ins = list(dis.get_instructions(code))
    for i, instruction in enumerate(ins):
        if instruction.opname == "STORE_NAME":
            load = ins[i - 1]
            if load.opname in ("LOAD_CONST", "LOAD_SMALL_INT", "LOAD_COMMON_CONSTANT"):
                return (load.argval,)
            return None
    raise AssertionError(source)


def fnv1a64(text):
    h = 0xCBF29CE484222325
    for b in text.encode("utf-8"):
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def describe_short(v, limit=160):
    """describe(v), or 'digest HASH LENGTH' of it when it is long."""
    text = describe(v)
    if len(text) <= limit:
        return text
    return "digest %016x %d" % (fnv1a64(text), len(text))
