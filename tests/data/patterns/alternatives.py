# Or-patterns: the captures of every alternative are rotated into the first one's order.
match pair:
    case [x, y] | [y, x]:
        pass
    case (a, b, c) | (c, b, a) | (b, a, c) | (c, a, b):
        pass
    case [a, ((1 as b) | (2 as b))]:
        pass
    case [p, *_, q] | [q, *_, p]:
        pass
    case {1: a, "k": b} | {2: b, "k": a}:
        pass
    case Point(x=u, y=v) | Point(x=v, y=u):
        pass
    case _ as w:
        pass
