# A lambda in a comprehension of a class body that reads `__class__`: from 3.14 on the class's
# comprehensions are inlined, and the lambda's free `__class__` is the class's own cell.
class C:
    res = [lambda: __class__ for _ in [1]]


print(C.res[0]() is C)
