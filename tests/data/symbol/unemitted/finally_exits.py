if 0:
    for x in y:
        try:
            a.body
            break
        finally:
            a.fin
        a.after
    try:
        for x2 in y2:
            b.body
            continue
    finally:
        b.fin
    while w:
        try:
            try:
                c.body
                continue
            finally:
                c.inner
        except E as e:
            c.handler
        else:
            c.orelse
        finally:
            c.outer
        c.after
