# Private names are stored under the class's name wherever the class encloses them.
__module_private = 1


class Spam:
    __counter = 0
    __dunder__ = 1
    _single = 2

    def __init__(self, __arg, *__rest, __kw=None, **__more):
        __local = __arg
        self.__attr = __local
        return __rest, __kw, __more

    def uses_global(self):
        global __shared
        __shared = 1
        return __module_private

    def nested(self):
        __x = 1

        def inner():
            return __x

        return inner

    def collide(self):
        __v = 1
        _Spam__v = 2
        return __v, _Spam__v

    def comp(self, data):
        return [__i for __i in data], (lambda __p=__counter: __p + __counter)

    import __private_module
    from os import path as __path

    class __Inner:
        __deep = 1

        def m(self):
            return __deep, __counter


class _Leading:
    def m(self):
        __z = 1
        return __z


class ___:
    def m(self):
        __z = 1
        return __z


def outside():
    __not_mangled = 1
    return __not_mangled
