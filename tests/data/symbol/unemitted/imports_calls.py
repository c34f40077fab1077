if 0:
    x = y.z
    import a.b.c as d
    import e.f
    from . import w
    from m import n as o, p
    f(a=1, b=2)
    f(*x, a=3)
    g.h(1, k=4)
    del q.r
    x.s += 5
y = 'a'
