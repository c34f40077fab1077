# f-strings: fields, conversions, specs, self-documenting fields, concatenation.
name = "x"
width = 10
a = f"plain"
b = f"{name!r:>{width}} and {name=} and { name = !s:^5}"
c = f"{{literal}} {name}{{" "tail" f'{width:{width}.{width}}'
d = rf"\d{name}\n" F"{name!a}"
e = f"""multi
{name
 # a comment inside the field
 =}
line"""
f = f"{'nested' f'{name}'}" f"{f'{f"{name}"}'}"
g = f"\N{LATIN SMALL LETTER A}{name}\x41\{name}"
h = f"{name:}" f"{name!r:}" f"{ {1: 2}[1] }" f"{(lambda: 1)()}"
i = f"{name:{width}{width}}" f"{3.14:.{2}f}" f"{name:%H:%M}"
j = f"{x if x else y}" f"{*name,}" f"{yield_ if 1 else 2}"
k = ("implicit"
     f"{name}"
     'concat')
l = u"u-prefixed" "and plain"
m = f"{name=!r:>10}" f"{name = }" f"{1+1=}"
