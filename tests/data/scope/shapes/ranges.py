a = b = c
x, (y, *z) = v
x, [] = v
obj.name = 1
x[1:2]: int
x[a, b]: int
x[1:]: int
x[:]: int
for i in range(3): pass
while x: pass
while not x: pass
(f(x))
("doc")
(-1)
x.y: int = 1
