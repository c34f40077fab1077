# A conditional annotation in a class nested through a function: its free
# `__conditional_annotations__` resolves to a cell of the enclosing class body,
# which must set it up even without annotations of its own.
class O:
    def t(self):
        class C:
            with a:
                x: int
        return C


class P:
    y: int

    def t(self):
        class C:
            if a:
                x: int
