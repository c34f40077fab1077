# Cells, free variables, nonlocal and global declarations.
def outer(b, a):
    z = 1
    y = 2

    def middle():
        nonlocal z
        z += 1

        def inner():
            return a, b, y, z

        return inner

    return middle


def cell_param_order(c, b, a, *args, **kwargs):
    def f():
        return a, c, args, kwargs

    return f


def declared_global():
    global g
    g = 1

    def inner():
        return g

    return inner


def shadowed_by_global():
    x = 1

    def mid():
        global x
        x = 2

        def inner():
            return x

        return inner

    return mid


def through_class():
    v = 1

    class C:
        def m(self):
            return v

    return C


def class_binds_free():
    v = 1

    class C:
        v = 2

        def m(self):
            return v

    return C


def free_and_class_global():
    w = 1

    class C:
        global w

        def m(self):
            return w

    return C


def deleted():
    d = 1

    def f():
        return d

    del d
    return f


def late_binding():
    fs = []
    for i in range(3):
        fs.append(lambda: i)
    return fs


def nonlocal_chain():
    a = 0

    def b():
        def c():
            nonlocal a
            a = 1

        return c

    return b
