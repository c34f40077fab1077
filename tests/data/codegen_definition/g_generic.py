def f[T](x: T) -> T: return x
def f2[T: int, U: (str, bytes), *Ts, **P](a: T, *b: *Ts, **c: P.kwargs) -> U: pass
def f3[T](a=1): pass
def f4[T](*, k=1): pass
def f5[T](a=1, *, k=1): pass
async def f6[T](): pass
class C[T]:
    def m[U](self, x: T, y: U) -> T: return x
    type Alias[V] = dict[T, V]
class D[T](Base, metaclass=M):
    x: T
class E[__T]:
    def m(self, a: __T): return a
class F[T](*bases, **kw): pass
@dec
class G[T]: pass
@dec
def g[T](): pass
type A = int
type B[T] = list[T]
class Outer:
    type In = Outer
    def meth[T: Outer](self): pass
def fn():
    type L[T] = T
    return L
