# Runs inside a target interpreter: compiles the source on standard input as the file named
# argv[1] and prints the facts about its constants that the compile pipeline records and a
# cache file does not show, one per line:
#   percent_is_fresh: a string constant "%" is an object of its own, not the shared singleton.
import sys


def code_objects(code):
    yield code
    for const in code.co_consts:
        if hasattr(const, "co_code"):
            yield from code_objects(const)


def strings(value):
    if type(value) is str:
        yield value
    elif type(value) in (tuple, frozenset):
        for item in value:
            yield from strings(item)


module = compile(sys.stdin.buffer.read(), sys.argv[1], "exec", 0, True, -1)
percent = chr(37)
if any(s == percent and s is not percent
       for code in code_objects(module) for const in code.co_consts for s in strings(const)):
    print("percent_is_fresh")
