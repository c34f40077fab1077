# Inlined list, set and dict comprehensions; generator expressions; assignment expressions.
data = [1, 2, 3]
squares = [x * x for x in data]
pairs = {k: v for k, v in zip(data, data)}
nested = [[a + b for a in data] for b in data if b]
walrus_module = [last := x for x in data]
setc = {y for y in data if (y2 := y)}
gen = (g for g in data)


def function_scope(data, z):
    x = 0
    r1 = [x + z for x in data]
    r2 = [lambda: x for x in data]
    r3 = [[a + q for a in b] for b in data if b]
    r4 = {v: k for k, v in data}
    r5 = [(w := x) for x in data]
    r6 = list(x for x in data if x > w)
    return x, r1, r2, r3, r4, r5, r6


def comp_cell_outer_local(data):
    l2 = [lambda: x for x in data]
    x = 1
    return lambda: x


def comp_binding_used_later(data):
    result = [item for item in data]
    item = None
    return result, item


def genexp_free(data, limit):
    return sum(x for x in data if x < limit)


def genexp_nested(rows):
    return list((cell for cell in row) for row in rows)


def walrus_in_genexp(data):
    any((found := x) for x in data)
    return found


def comp_in_lambda(data):
    return lambda: [x for x in data]


def iteration_shadow(x):
    return [x for x in x]


async def async_comp(aiter):
    return [x async for x in aiter], [await x for x in []]


class ClassScope:
    z = 1
    l1 = [x + z for x in data if x]
    l2 = [[a + q for a in b] for b in data if b]
    l3 = [lambda: x for x in data]
    l4 = (x for x in data)
    l5 = [super for x in data]


def comp_in_comp_iter(rows):
    return [x for x in [y for y in rows]]


def dict_comp_unpack(ds):
    return {k: v for d in ds for k, v in d.items()}
