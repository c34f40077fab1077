# Sequence patterns: the length checks, the unpacking forms and the subscript form used when
# the star is a wildcard.
match items:
    case []:
        pass
    case [*_]:
        pass
    case [_, _]:
        pass
    case [_, *_, _]:
        pass
    case [*everything]:
        pass
    case [a, *_, b]:
        pass
    case [*_, a, _, b]:
        pass
    case [a, _, *_]:
        pass
    case [a, *middle, b]:
        pass
    case [*head, last]:
        pass
    case [[nested, *_], (deeper,)]:
        pass
