def gen():
    "doc"
    yield 1
    return 2
async def coro():
    await x
async def agen():
    yield 1
def gen_in_class():
    class C:
        def m(self):
            yield from self.n
    return C
