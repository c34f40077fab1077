# versions: 3.14 3.15
def templates(a):
    return t"value {a}", t"{a!r}{a:>4}", t""
