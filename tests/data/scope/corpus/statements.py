# Statement forms and the order of their name accesses.
async def async_statements(source, lock):
    async with lock as held:
        async for item in source:
            if item:
                continue
            yield held
    try:
        pass
    except* ValueError as group:
        raise group
    except* TypeError:
        pass


def star_handlers():
    try:
        r = compute()
    except* (KeyError, IndexError) as eg:
        handled = eg
    return r, handled


def while_else(n):
    while n:
        n -= 1
        if n == 3:
            break
    else:
        finished = True
    return finished


def assert_and_raise(x):
    assert x, message
    raise Error(x) from cause
    message = cause = None


def global_and_comprehension(items):
    global tally
    tally = [t for t in items]
    return [(tally := i) for i in items]


@decorator(arg)
@other
def decorated(a=default_a, *, b=default_b):
    return a, b


@register
class Decorated(Base, **options):
    attribute = value

