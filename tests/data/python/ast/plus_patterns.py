# Signed numbers in patterns; a unary `+` is new in 3.15.
match v:
    case +1 | -1 | + 2:
        pass
    case +2j | -2.5j | +1.5:
        pass
    case +1 + 2j | -1 - 2j | +1.5 - 0.5j:
        pass
    case [+1, -2, *_, +3j] | (+4, (+5)):
        pass
    case {+1: a, -1: b, +1j: c, +1 + 2j: d, 'k': +7, **rest}:
        pass
    case C(+1, -2, +3 | +4, a=+1, b=[+2j], c={+1: e}):
        pass
    case +1 as f if f > +0:
        pass
    case (
        +
        1
    ):
        pass
