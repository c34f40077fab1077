# The order of local slots beyond the parameters follows CPython's code generation.
def value_before_target():
    y = x = 1
    a, (b, *c) = d = 1, (2, 3)
    return y, x, a, b, c, d


def augassign():
    counter += 1
    return counter


def reads_before_writes():
    print(late)
    late = 1
    return late


def try_finally_return(cond):
    try:
        if cond:
            return first
        second = 1
    finally:
        cleanup = 1
    third = cleanup
    return second, third


def nested_finally():
    try:
        try:
            return inner_value
        finally:
            inner = 1
    finally:
        outer = 1
    return inner, outer


def loop_exits(items):
    for item in items:
        try:
            if item:
                break
            if not item:
                continue
            body = 1
        finally:
            fin = 1
    else:
        other = 1
    while True:
        try:
            break
        finally:
            w = 1
    return body, fin, other, w


def handlers():
    try:
        pass
    except ValueError as err:
        handled = err
    except (TypeError, KeyError) as err2:
        return err2
    else:
        elsed = 1
    return handled, elsed


def with_statements(a, b):
    with a as x, b as (y, z):
        inside = x
    return y, z, inside


def imports():
    import os.path
    import collections.abc as cabc
    from json import dumps, loads as ld
    return os, cabc, dumps, ld


def deletion():
    gone = 1
    del gone
    del [never, seen]


def annotated_locals():
    only_annotated: int
    assigned: int = 1
    (paren): int = 2
    obj.attr: int
    return assigned


def class_in_function():
    @decorator
    class C(base, metaclass=meta):
        pass

    return C


def function_annotations_in_function():
    def inner(a: Ann1, *b: Ann2, c: Ann3, **d: Ann4) -> Ret:
        pass

    Ann1 = Ann2 = Ann3 = Ann4 = Ret = None
    return inner


def defaults_order():
    def inner(a=first, *, b=second):
        pass

    first = second = None
    return inner


def conditional_expression():
    r = t if c else f
    c = t = f = 1
    return r


def fstrings(value, width):
    return f"{value!r:>{width}}{later}"
    later = 1


def dict_display():
    return {k1: v1, **rest, k2: v2}
    k1 = v1 = rest = k2 = v2 = 0


def star_call():
    return f(a, *b, c=d, **e)
    f = a = b = d = e = 0


def return_in_with(m):
    with m:
        return val
    val = 1


def return_in_handler():
    try:
        pass
    except E as name:
        return name
    finally:
        done = 1
