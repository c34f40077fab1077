# Syntax new in 3.15.
lazy import json
lazy from os import path
a = [*x for x in y]
b = {*x for x in y}
c = {**d for d in ds}
e = (*x for x in y)
match v:
    case +1:
        pass
