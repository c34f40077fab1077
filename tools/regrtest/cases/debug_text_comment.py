# The text that a "=" debug specifier of an f-string prints when the expression spans lines
# with a comment in it (3.12 keeps a text of its own there; later releases drop the comment).
print(repr(f'''{(
    1,  # a comment
    "#")=}'''))
