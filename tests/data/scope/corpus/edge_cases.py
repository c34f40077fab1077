# Corners: __class__ bound in a class, class-level comprehensions over class names, generic classes
# with super(), async comprehensions in generators, nonlocal and walrus in comprehensions.
class A:
    __class__ = 1
    def m(self):
        return super().m()

class B:
    def m(self):
        return [__class__ for _ in range(1)], (__class__ for _ in range(1))
    k = [__class__ for _ in range(1)]

def outer():
    v = 1
    class C:
        v = 2
        l = [v for _ in range(1)]
        g = (v for _ in range(1))
        def m(self):
            return v
    return C

def walrus_in_method():
    class D:
        def m(self, data):
            return [(w := d) for d in data], w
    return D

def del_comp_var(data):
    x = [i for i in data]
    del x
    return [i for i in data], i

class E[T]:
    def m(self):
        return super().m(), T
    type Alias = list[T]

def gen_func[T](a: T):
    class Inner:
        type X = T
        def g(self) -> T:
            return T
    return Inner

async def async_stuff(it):
    g = (x async for x in it)
    h = ([await y for y in x] for x in it)
    k = [await z async for z in it]
    return g, h, k

class F:
    f = lambda: (yield)
    g = lambda self: super()

def nonlocal_comp():
    n = 0
    def inner():
        nonlocal n
        return [n for _ in range(3)], [(n := i) for i in range(3)]
    return inner

class G:
    global gg
    gg = [gg for _ in range(1)]
    nl = [lambda: q for q in range(1)]

def shadow(x):
    return [x for x in x], [[x for x in y] for y in x]
