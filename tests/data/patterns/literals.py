# Value patterns and mapping keys: signed and complex numbers are folded before code
# generation on every target.
match value:
    case -1 | -0.0 | -0j | 1e999 | -1e999j | 0 - 0j | -0.0 - 0j | -0.0 + 0j | 1 + 2j:
        pass
    case 123456789012345678901234567890 | -9223372036854775808 | -18446744073709551616:
        pass
    case "\ud800" | "a" "b" | b"\x00" | a.b.c:
        pass
    case {None: a, True: b, False: c, -1: d, 1 + 2j: e, "s": f, b"b": g, A.b: h}:
        pass
    case {}:
        pass
    case {**rest}:
        pass
    case {1: _, 2: _}:
        pass
    case {3: _, **r}:
        pass
    case C():
        pass
    case C(_, y):
        pass
    case C(D(E(z)), k=F(w=[v, *_])):
        pass
