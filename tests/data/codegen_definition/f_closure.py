def outer(a):
    b = 1
    def inner(c=a):
        nonlocal b
        b += c
        return a + b
    def inner2():
        return inner
    return inner, inner2
def g():
    x = 1
    class C:
        y = x
        def m(self):
            return x + y
    return C
def h(a):
    return lambda b: lambda c: a + b + c
