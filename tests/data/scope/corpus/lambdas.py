# Lambdas: defaults belong to the enclosing scope, bodies are scopes of their own.
f = lambda: 0
g = lambda a, /, b=1, *c, d, e=2, **f: (a, b, c, d, e, f)
h = lambda x: lambda y: x + y


def defaults(a):
    return lambda b=a: lambda c=b: a + b + c


class InClass:
    k = 1
    m = lambda self: self.k
    n = lambda self, d=k: d


def nested_lambda_cells():
    v = 1
    return lambda: lambda: v


def lambda_walrus(data):
    return lambda: [(t := x) for x in data] and t
