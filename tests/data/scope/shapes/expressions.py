# One expression per line; the predicate tests index them by line (1-based below this header).
a < b
a < b < c
f(a < b < c)
lambda: x if y else z
lambda a=(x if y else z): a
lambda: a < b < c
[x for x in y]
[x if c else d for x in y]
(x for x in [y for y in z])
f([y for y in z])
lambda: [y for y in z]
[(x for x in y) for z in w]
[await x for x in y]
(await x for x in y)
lambda a=await x: a
(yield x)
(yield from x)
lambda: (yield)
f'{x}'
f'abc'
x[1:2]
x[1]
not (1, 2)
not ()
f(not (a,))
f'{not (a, b)}'
not [1, 2]
-(1, 2)
lambda: x[1:2]
(not (a,) for a in b)
a.b[c](d, k=e)
f(**k)
f(*a)
t'{a}'
{**m, k: a if b else c}
f'{x:{a if b else c}}'
x
[x async for x in y]
(x async for x in y)
(x for x in await a)
(x for x in a for y in await b)
lambda: await x
await (yield x)
(yield await x)
{**d for d in ds}
all(x for x in y)
list(x for x in y)
all((x for x in y))
all((x for x in y), key=1)
all(*g)
all([x for x in y])
builtins.all(x for x in y)
all(await x for x in y)
set(x for x in y)
tuple(x for x in y)
(yield from g)
await (yield)
[(yield) for x in y]
((yield) for x in y)
(x for x in (yield))
lambda a=(yield): a
x.y.z
x.y()
x[0]
x.y[k]
x[i]
f()
x.y(1)
x[i + 1]
x()[0]
-x
