# An inlined comprehension whose loop variable is captured by a lambda (a cell of the
# comprehension) while the same name is a free variable of the enclosing function, read by the
# comprehension's first iterable.
def outer():
    T = "ab"
    def inner():
        return [lambda: T for T in T]
    return [f() for f in inner()]


def type_alias():
    type Alias[T] = [lambda: T for T in T.__name__]
    return Alias.__value__[0]()


print(outer())
print(type_alias())
