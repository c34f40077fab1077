# Type parameter defaults (3.13+).
def f[T = int, *Ts = *tuple[int], **P = [int]]():
    pass


class C[T = list[int]]:
    pass


class D:
    def m[U = D](self):
        pass
