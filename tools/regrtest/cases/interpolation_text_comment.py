# The text of an interpolation of a template string ("expression") and of a "=" debug
# specifier keeps everything between the braces but the comments.
t = t'''{(
    1,  # a comment
    "#")=}'''
print(repr(t.interpolations[0].expression), repr(t.strings))
print(repr(f'''{(
    1,  # a comment
    "#")=}'''))
