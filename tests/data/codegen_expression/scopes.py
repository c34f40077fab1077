def f(b):
    x = 0
    y = [x := a for a in b]
    return x, y
def g(b):
    return [lambda: a for a in b], [a for a in b if (lambda: a)()]
class C:
    z = 1
    y = [z for a in b]
    w = [a for a in b]
    def m(self):
        return [self.x for self.x in range(3)]
x = [a for a in b]
y = a
def h():
    nonlocal_target = 1
    def inner():
        nonlocal nonlocal_target
        return [nonlocal_target := a for a in b]
    return inner
