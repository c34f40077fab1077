# Operator precedence and associativity from every kind of first operand: names, calls,
# subscripts, attributes, await, literals, parenthesized and unary operands.
a
a.b(c)[d] ** -e * f + g << h & i ^ j | k < l not in m and n or o
a ** b ** c
-a ** b
~a.b ** -c.d
not a == b
not not a or not b and c
a < b <= c != d is not e is f in g not in h
a or b or c and d and e or f
a - b - c + d * e / f // g % h @ i
a | b ^ c & d << e >> f + g * h ** i
a if b else c if d else e
(a) + (b) * [c][0] - {d: e}[f] + 'g' 'h' + 1.5j - ...
x = f(a) + g(b) < h(c) and i(d)
y = [a + b for a in c if a or b if not a]
z = a[b + c : d * e, f ** g]
lambda: a + b or c
f(a, b + c, *d or e, k=f ** 2)
True + None - False
a < b and c > d or not e
async def g():
    await a ** b + c
    await a.b(c) * d
    return await a or await b and (await c) < d
