# One case per pattern kind, with captures, guards and a trailing default case.
match command:
    case 0:
        pass
    case None:
        pass
    case True:
        pass
    case Color.RED:
        pass
    case [first, *rest] if first:
        pass
    case {"action": action, **options}:
        pass
    case Point(x, y=0) as point:
        pass
    case "go" | "run":
        pass
    case other if other > 1:
        pass
    case _ if command:
        pass

# A single wildcard case: no default-case shortcut, the subject is popped by the pattern.
match subject:
    case _:
        pass

# The last case is irrefutable, unguarded and not a wildcard: no copy, no failure path.
match subject:
    case 1:
        pass
    case captured:
        pass

match a, b:
    case (1, 2):
        pass
