# Template strings (3.14 and later).
name = "x"
a = t"plain"
b = t"{name!r:>{10}} and {name=} and { name}"
c = t"{name}" t'{name:{name}}' t"""triple {name}"""
d = rt"\d{name}"
