if 0:
    @deco
    def f(p=dflt, *, k=kd) -> ret:
        return p

    class C(B, metaclass=M):
        pass

    g = lambda q=lq: q
    h = [yy for yy in zz if yy]
    i = (y2 for y2 in gz)
    j = {k1: v1 for k1, v1 in it}
    async def co():
        await aw
