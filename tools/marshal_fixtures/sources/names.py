"""Module docstring."""
import os.path as osp
from collections import OrderedDict as OD


class Outer:
    """Class docstring."""

    attribute = "value"

    class Inner:
        def method(self):
            return self

    def method(self, *args, **kwargs):
        """Method docstring."""
        return super().method(*args, **kwargs)

    @staticmethod
    def helper(x, /, y, *, z=3):
        return lambda w: x + y + z + w


def closure(a):
    b = a * 2

    def inner():
        nonlocal b
        b += 1
        return a, b

    class Local:
        pass

    class Local2:
        pass

    return inner, Local, Local2, (lambda: b), (x for x in range(a))


def comprehensions(n):
    return [i for i in range(n)], {i: i for i in range(n)}, {i for i in range(n)}, sum(i for i in range(n))


class WithComprehension:
    values = [x for x in range(3)]
    more = {y: y for y in values}


async def coroutine(stream):
    async for chunk in stream:
        yield chunk
    async with stream as s:
        await s


def generic[T: int, *Ts, **P](value: T) -> T:
    return value


class Generic[K, V]:
    def get(self, key: K) -> V:
        return key


type Alias = list[int]
type GenericAlias[X] = dict[str, X]


def formats(a, b):
    return f"{a}-{b!r:>10}", "%s%%%s" % (a, b), "{0}".format(a)


def same_lines_one():
    return 1


def same_lines_two():
    return 1


def utf8_name():
    return "utf-8"


def docstring_is_interned():
    "utf-8"
    return 0


def é(ü):
    return ü


def x(a, b, c):
    _ = a
    return {"a": a, "b": b, "c": c, "_": _, "e": 1, "n": 2}


try:
    pass
except* ValueError as error:
    pass


def raw_surrogates():
    return "\ud800", "a\udcffb", "\ud800"
