f(x for x in y)
f((x for x in y))
all(x for x in y), any(x for x in y), tuple(x for x in y)
list(x for x in y), set(x for x in y)
