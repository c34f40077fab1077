import os.path as osp
g = 1
def f(a, b=2):
    global g
    c = a.g + g
    def inner():
        return c + len(g.c)
    g = c
    c = inner
    del g
    x = [a for a in b]
    y = [g for g in b]
    return a, b, c, g, len, x, y, f, osp.len
class K:
    len = len
    a = len(K.a)
    def m(self, a):
        self.len = len(a)
        del a
        return len, self.a, a
    b = [len for len in a]
    c = len, a, b
class G[T]:
    T2 = T
    def m(self) -> T:
        return T, len, G, self.T
    n: (len, len) = len
    def m2[U: (len, len)](self, u: (len, len)): return U, len
def after():
    global K
    K = len(K)
    return K, f, g
