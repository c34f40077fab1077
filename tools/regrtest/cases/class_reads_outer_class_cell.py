# A class body that reads `__class__` while one of its methods also needs the class's own
# `__class__` cell: the body's read is of the enclosing method's free `__class__` (here A),
# not of the class's own cell, which is still empty while the body runs.
class A:
    def m(self):
        class X:
            x = __class__
            def f():
                __class__
        return X.x

    def n(self):
        class Y:
            nonlocal __class__
            __class__ = 42
            def f():
                __class__
        return __class__


print(A().m() is A)
print(A().n())
