def outer(p):
    q = p

    def middle():
        def inner():
            nonlocal q
            q = p
            return q

        return inner

    def other(r):
        def gen():
            yield r, q

        return gen

    return middle, other


def shadow(v):
    def a():
        v = 1
        return v

    def b():
        return v

    return a, b
