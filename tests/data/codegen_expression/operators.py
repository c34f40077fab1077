x = a + b * c - d / e // f % g ** h @ i << j >> k & l | m ^ n
x = -a, +a, ~a, not a
x = a < b <= c == d != e > f >= g
x = a is b, a is not b, a in b, a not in b
x = a < b < c
x = not (a is b), not not (a in b), not (a == b)
x = f(not (a in b)), lambda: not (a is not b)
def g(b, d):
    return {not (c in b): not (c is b) for c in d}, [not (c in b) for c in d]
x = a and b or c and not d
x = a if b else c if d else e
