a = lambda: 0
b = lambda x, y=1, *z, w=2, **v: (x, y, z, w, v)
c = lambda x, /, y: x
d = lambda: (yield 1)
e = lambda: (yield)
class K:
    __p = 1
    f = lambda self, __q=2: self.__p + __q
def g(n):
    return lambda: n
