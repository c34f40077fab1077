# Each case is the body of a function `cN`; the tests index the cases by number.
def c0():
    pass
def c1():
    while x: pass
def c2():
    async for x in y: pass
def c3():
    x = [a for a in b]
def c4():
    try:
        pass
    except E:
        pass
    else:
        for x in y: pass
def c5():
    with m:
        try: pass
        finally: pass
def c6():
    match v:
        case 1:
            try: pass
            finally: pass
def c7():
    def f(): return 1
    class C:
        def m(self):
            try: return 1
            finally: pass
def c8():
    for x in y: break
def c9():
    raise E
def c10():
    async with a: pass
    [x async for x in y]
def c11():
    if c:
        async for x in y: pass
def c12():
    x = a and b
def c13():
    x = lambda: a and b
def c14():
    x = [a for a in b if a and c]
def c15():
    x = (a if b else c for d in e)
def c16():
    if a: pass
def c17():
    assert a
def c18():
    with a: pass
def c19():
    async with a: x = a or b
def c20():
    try: x = a or b
    except: pass
def c21():
    x = a < b < c
def c22():
    x = a < b
def c23():
    async def g(): await x
def c24():
    async for x in y: pass
def c25():
    x = lambda: await y
def c26():
    match v:
        case Point(x=0) if await ok(): pass
def c27():
    if c: return
    try: pass
    finally: pass
def c28():
    with m: return
def c29():
    with m: pass
    return
def c30():
    try: f()
    except E: x = 1
    except: pass
def c31():
    try: f()
    except E: log()
def c32():
    try: f()
    except E: x += 1
def c33():
    try: f()
    except E: x: int = 1
def c34():
    try: f()
    finally: g()
def c35():
    try: f()
    except E: log()
    x = 1
def c36():
    x = tuple(i for i in y)
def c37():
    x = list(i for i in y)
    x = all(i for i in y)
    x = set(i for i in y)
def c38():
    x = tuple(i for i in y if await z)
    x = tuple((i for i in y), 1)
    x = builtins.tuple(i for i in y)
def c39():
    def f(): x = tuple(i for i in y)
    class C: x = tuple(i for i in y)
    f = lambda: tuple(i for i in y)
    g = (tuple(i for i in y) for _ in z)
def c40():
    x = [tuple(i for i in y) for _ in z]
def c41():
    if False: x = tuple(i for i in y)
def c42():
    if 0: pass
    else: x = tuple(i for i in y)
def c43():
    if True: pass
    elif z: x = tuple(i for i in y)
def c44():
    if (): x = tuple(i for i in y)
def c45():
    while False: x = tuple(i for i in y)
def c46():
    while False: pass
    else: x = tuple(i for i in y)
def c47():
    x = False and tuple(i for i in y)
    x = True or tuple(i for i in y)
def c48():
    x = True and tuple(i for i in y)
def c49():
    assert True, tuple(i for i in y)
def c50():
    assert x, tuple(i for i in y)
def c51():
    @d(tuple(i for i in y))
    def f(): pass
def c52():
    def f(a: tuple(i for i in y)): pass
def c53():
    class C[T](tuple(i for i in y)): pass
def c54():
    if c:
        x: int = 1
def c55():
    try:
        pass
    except E:
        y: str
def c56():
    for a in b:
        pass
    else:
        z: int
def c57():
    class Inner:
        w: int
def c58():
    match v:
        case 1:
            x: int
def c59():
    (x): int
