# Assignment expressions in comprehensions bind in the enclosing function or module.
if any((hit := v) for v in range(3)):
    print(hit)
values = [(total := total + v) for v in range(3)]


def f(data):
    return [(seen := d) for d in data], seen


def g(data):
    global gl
    return [(gl := d) for d in data]
