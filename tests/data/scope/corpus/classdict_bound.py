# `__classdict__` bound or declared in a class body that has annotations, and the scopes that
# read names through it.
class Annotated:
    __classdict__: int


class AnnotatedValue:
    __classdict__: int = 1
    x: str


class NoRead:
    __classdict__ = 1
    x: 1
    y: __debug__


class Uncompiled:
    __classdict__ = 1
    a.b: foo
    (c): bar
    x: 1


class ReadByName:
    __classdict__ = 1
    x: __classdict__
    y: super


class Declared:
    global __classdict__
    x: int


class Deleted:
    x: int
    del __classdict__


class Nested:
    __classdict__ = 1
    x: (lambda: y)
    z: [y for y in w]
    def m(self):
        return __classdict__


def outer():
    z = 1
    A = 2
    __classdict__ = 3

    class Order:
        __classdict__ = 1
        x: z
        y: A

    class ReadFirst:
        __classdict__ = 1
        y: z
        if z:
            x: 1

    class TestFirst:
        __classdict__ = 1
        y: 1
        if z:
            x: z

    class OuterBinding:
        x: __classdict__

    class Nonlocal:
        nonlocal __classdict__
        x: __classdict__

        class D[T]: pass

    return Order, ReadFirst, TestFirst, OuterBinding, Nonlocal


class Generic[T]:
    __classdict__ = 1
    x: T
    y: int


class Conditional:
    __conditional_annotations__ = 1
    if x:
        y: int
