class A: pass
class B(): pass
class C(A, B): x = 1
class D(A, metaclass=type): pass
class E(*bases): pass
class F(A, **kw): pass
class G(A, *bs, k=1, **kw): pass
class H:
    "doc"
class I:
    """
    A long
      docstring
    """
    def m(self): return __class__
class J:
    def m(self): return super().m()
class K(object, metaclass=M, a=1, b=2): pass
