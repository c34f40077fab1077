# Calls whose callee is a name the unit loads as a global (one call per statement of g).
def g(a):
    global declared
    declared = 1
    len(a)
    print()
    a()
    len(a).bit_length()
    a.f()
    f()()
    lambda x=len(a): x
    lambda: len(a)
    (x for x in len(a))
    [len(x) for x in a]
    (len(x) for x in a)
    declared()


def outer():
    h = 1

    def inner():
        h()
        len()

    return inner
