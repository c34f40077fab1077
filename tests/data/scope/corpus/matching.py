# Pattern captures are stored after the pattern, in its order.
def match_all(subject):
    match subject:
        case [first, *rest]:
            return first, rest
        case {"key": value, **others}:
            return value, others
        case Point(x=px, y=py) as whole:
            return px, py, whole
        case (a, b) | [b, a] if a > limit:
            return a, b
        case Color.RED:
            return red
        case str() | bytes():
            pass
        case _:
            return default
