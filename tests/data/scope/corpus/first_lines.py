# First lines of code objects: decorated definitions start at their first decorator; a
# generator expression that is a call's only argument starts at the call's parenthesis.
@decorator
@other
def decorated():
    return sum(
        x for x in range(3)
    ), sum((
        y for y in range(3)))


@decorator
class Decorated:
    gen = list(
        z
        for z in range(2))
    lam = (
        lambda: 0)
