# Runs inside a target interpreter: compiles the source on standard input as the file named
# argv[1] and writes CPython's own timestamp .pyc image (modification time argv[2], source
# size argv[3]) to standard output, as py_compile (and so compileall) writes it.
# Whether the module's code object carries a reference flag depends on how the caller holds
# it, so the code object is assigned inside a `try` and used after a second one, as in
# py_compile.compile. Every identifier and constant of this file is already interned after
# start-up (names of one character are shared singletons), so running it changes nothing
# that the module's marshal output depends on.
import sys
def f(s, n):
    try:
        c = compile(s, n, 'exec', 0, True, -1)
    except SyntaxError:
        raise
    try:
        d = 0
    except OSError:
        pass
    return sys.modules['_frozen_importlib_external']._code_to_timestamp_pyc(c, int(sys.argv[2]), int(sys.argv[3]))
sys.stdout.buffer.write(f(sys.stdin.buffer.read(), sys.argv[1]))
