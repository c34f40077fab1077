# Comprehensions inlined into class bodies: hidden locals, class names, cells.
class A:
    z = 1
    y = [1]
    plain = [x for x in y]
    uses_class_name = [x + z for x in y]
    nested = [[a + q for a in b] for b in y if b]
    captured = [lambda: x for x in y]
    dict_form = {k: z for k in y}
    set_form = {s for s in y if s}
    gen = list(g for g in y)


class B:
    def method(self):
        return [super().method() for _ in range(1)], [__class__ for _ in range(1)]


def outer():
    v = 1

    class C:
        w = [v for _ in range(1)]
        u = [lambda: v for _ in range(1)]

    return C


class D:
    __private = [1]
    mangled = [__i for __i in __private]
