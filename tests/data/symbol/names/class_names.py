def outer():
    x = 1
    y = 2

    class C:
        nonlocal x
        x = 2
        del x

        def m(self):
            return x

    class D:
        y = 3
        z = y

        def m(self):
            return y

    class E:
        w = y

        def m(self):
            return __class__

    return C, D, E


class G:
    global GX
    GX = 1
    del GX

    def GX(self):
        return GX


class P:
    __x = 1
    _P__z = __x

    def m(self, __a):
        __y = __a
        return __y + self.__x

    class Q:
        __q = 1

        def m(self):
            return __q
