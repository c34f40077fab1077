def f0():
    if a: return
    if b.c: return
def f1():
    if a: return
    if b.c: raise E
def f2():
    if a: return
    if b.c: x = 1
def f3():
    if a: return
    if b.c(): return
def f4():
    if a: return
    if not b.c(): return
def f5():
    if a: return
    if b and c <= d: return
def f6():
    if a: return
    if b and c < d: return
def f7():
    if a: return
    if b.c: return
    else: pass
