# One expression per line; the name-collector tests index them by line.
f(lambda: a, (b for c in d))
[lambda: x for x in y]
x
lambda a: a + b
super().f()
(x for x in y)
(x + z for x in y if w)
(a for b in c for a in b)
(x for y in a if [x for x in b])
(super() for _ in a)
((y := v) for v in a)
((lambda: q) for _ in a)
((lambda: v) for v in a)
((x + z for y in b) for x in a)
lambda: x
lambda a, b=a: a
lambda y: lambda: y + z
lambda: ([x for x in a], x)
lambda: [x for x in a]
lambda: super()
a + b[c]
super().f(x)
a if b else c
a < b
(y := x)
[x for x in x]
[x for x in range(3)]
[y for x in (a if c else b) for y in x]
[(lambda: v + w) for v in a]
[y for y in a if (z := y)]
