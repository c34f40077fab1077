global g
g = 1
del g
h = g
del h
a, (b, c) = h, g
a += b
import os.path as p
import os.path
from os import sep as s, curdir
def f(x, y=a, *, z=b):
    return x
