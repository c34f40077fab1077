import functools
@functools.wraps(
    print
)
@staticmethod
def f(): pass
@a.b.c
@d(e)(f)
class C:
    @property
    def p(self): return 1
    @p.setter
    def p(self, v): pass
@ (lambda x: x)
def g(): pass
