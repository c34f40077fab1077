# Constant slices (kept as constants from 3.14 on) with shared and fresh members.
def slices(a):
    return a[1:2], a[1:100000], a["x":"y"], a[b"":1], a[1.5:2:-1], a[::2], a[1:2]


def slices_again(a):
    return a[1:2], a[1:100000], a[b"":b"ab"], a["name":"a b"]
