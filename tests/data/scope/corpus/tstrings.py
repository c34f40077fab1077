# Template strings (3.14+): the names of their fields.
def tstring(name):
    return t"hello {name!r:{width}}"
