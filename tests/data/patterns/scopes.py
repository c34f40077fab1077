# Captured names stored as fast locals, cells and mangled class names; class-pattern keyword
# names are not mangled.
def function(x):
    def inner():
        return captured
    match x:
        case [captured, *others] if others:
            return others
        case {"k": local}:
            return local
    return None


class Body:
    match subject:
        case __private if __private:
            pass
        case C(__attr=1, b=__cap) if __cap:
            pass
        case {A.__b: 1, **__rest}:
            pass
        case [A.__c, *__star] | [*__star, 2]:
            pass


for i in range(3):
    match i:
        case 0:
            continue
        case 1 if i > 0 and not y or z:
            break
        case _ if (n := i):
            pass
