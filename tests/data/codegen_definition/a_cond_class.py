class C:
    a: int
    try:
        b: int
    except E:
        c: int
    else:
        d: int
    finally:
        e: int
    with x:
        f: int
    match y:
        case 1:
            g: int
    while z:
        h: int
    i: int
