if 0:
    for q in [1, 2]:
        a[1:2]
        a[3:]
        a[::4]
    while r:
        break
    with open(p) as fh:
        pass
    try:
        pass
    except E as e:
        ee = 5
    else:
        el = 6
    finally:
        fi = 7
    raise X from Y
    assert T, 'msg'
