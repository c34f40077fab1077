class C:
    def m(self, a):
        super().m(a)
        super().x
        super(C, self).m(a)
        self.attr = a
        return __class__
def gen():
    x = yield
    yield 1
    yield from x
async def coro():
    await x
    yield 2
def conditions(a, b, c):
    if a and not b or c:
        pass
    while a < b < c:
        pass
    if not (a is b):
        pass
    return (a if b else c), (a and b)
