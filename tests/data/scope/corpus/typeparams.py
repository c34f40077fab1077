# Type parameters (3.12+): annotation scopes, bounds and constraints, generic classes.
def generic[T](x: T) -> T:
    return x


def generic_defaults[T: int, *Ts, **P](a=1, *, b=2):
    return a, b


class Box[T](Base[T], metaclass=Meta):
    def get(self) -> T:
        return self.item

    def method[U](self, u: U) -> tuple[T, U]:
        return u


type Alias = list[int]
type GenericAlias[K, V: (int, str)] = dict[K, V]


class Outer:
    type Inner = list[Outer]

    def method[T: Outer](self): ...

    class Generic[__Priv](__Base):
        def uses(self):
            return __Priv, __other


def in_function():
    local = 1

    class C[T]:
        x = local

    def f[U]():
        return local

    type A = local
    return C, f, A
