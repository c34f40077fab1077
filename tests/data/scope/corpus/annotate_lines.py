# First lines and qualified names of __annotate__ functions and type-parameter scopes.
import x

obj.attr: int
y: int


@deco
def f(a: int): pass


@deco
class K:
    pass
    z: int

    @deco
    def m[T](self, b: T): pass

type A = int
type B[T: int] = list[T]
class G[T]: pass
