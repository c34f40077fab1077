# Positions: multi-line constructs, non-ASCII columns, parentheses.
café = "naïve" + résumé
x = (
    1
    +
    2
)
y = (a,
     b,)
z = a, b,
(w) = (v)
t = ()
call(
    x for x in y
)
chained = obj \
    .attr \
    .method()
multi = {
    "k": [1,
          2],
}
long_string = ("abc"
               "def")
def f(
    a,
    b: int = 1,
): return a; pass;
class K: pass
if x: y = 1; z = 2
