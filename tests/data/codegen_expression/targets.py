a = b
a.b = c
a[b] = c
a[b:c] = d
a[b:c:d] = e
a, b = c
a, *b, c = d
[a, (b, c)] = d
(a := 1)
a = b = c.d = e
del a, b.c, d[e], f[g:h], (i, j), [k]
