import os.path as p
from a.b import c
from . import *
def f() -> int: ...
x = '%d%%' % y
z = '%d' % y + b'%%' % y + y % '%%'
e = b'' * 3
g = b'a' * 2
class C:
    def m(self, __a: int, __b, *, __k=1):
        self.x = 1
        self.x += 1
        self.__y = 2
        other.w = 1
        return self.v, self.a.b
    lam = lambda *, __q=1, j=2, __r: 0
    match v:
        case K(x=__p) as whole:
            pass
class D[T](Base[__a]):
    __z = 1
try:
    pass
finally:
    pass
try:
    pass
except E as err:
    pass
