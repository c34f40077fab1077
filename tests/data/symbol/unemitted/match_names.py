if 0:
    match subj:
        case {'k': v, **rest}:
            pass
        case [a, *others]:
            pass
        case P(1, x=2) as pp:
            pass
        case None | 3:
            pass
