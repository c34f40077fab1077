"""The half of the class-cell table that runs inside a reference interpreter (started by
tools/target_python.sh: native, Debian's or pyodide's build).

    inside.py compile LIST OUT
        compiles each source of LIST (one path a line) and appends a JSON line per source to OUT:
        {"path", "outcome", "message"}, outcome "compiled", "refused" (SyntaxError and the other
        errors CPython reports for a source), "system-error" (the compiler failed, with
        SystemError or another exception: its text) or
        "crash" (the compiler killed the process)
    inside.py run LIST OUT
        executes the code object of each .pyc of LIST in a namespace that binds the names the
        probes iterate and import, and appends {"path", "outcome", "message"}: "ran", "raised"
        (an exception escaped: its type) or "crash"

Where the build can fork (the native and Debian builds), each source is handled by a child of a
process that has compiled and run nothing, so that no probe sees the state another left behind
and a crash loses one probe. pyodide's builds handle the list in one process; the host starts
them again after the first path without a record where one dies.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from in_build import EMSCRIPTEN, compile_one, forked, host  # noqa: E402

# The names the probes bind by importing them, besides the module `m` their `from` imports use.
IMPORTED = ("__classdict__", "__class__", "__conditional_annotations__", "cd", "m")


def compile_source(path):
    return compile_one(path)[:2]


def prepare_modules():
    """The modules the probes import: `m` and each name, whose every attribute is 1."""
    import types
    for name in IMPORTED:
        module = types.ModuleType(name)
        module.__getattr__ = lambda attribute: 1
        sys.modules[name] = module


def run_one(path):
    import contextlib
    import marshal
    with open(host(path), "rb") as f:
        code = marshal.loads(f.read()[16:])
    namespace = {"__name__": "probe", "__builtins__": __builtins__, "r": (1, 2), "a": contextlib.nullcontext(1),
                 "E": ValueError}
    try:
        exec(code, namespace)
    except BaseException as e:
        return "raised", type(e).__name__
    return "ran", ""


def in_child(work, path):
    """work(path) in a forked child: (outcome, message), "crash" where the child dies."""
    def child():
        try:
            result = work(path)
        except BaseException as e:  # the probe's own failure is in the result; this is the tool's
            result = ("crash", f"the child failed: {type(e).__name__}: {e}")
        return json.dumps(result).encode("utf-8", "surrogatepass")
    data, died = forked(child, 20)
    if died:
        return "crash", died
    return tuple(json.loads(data.decode("utf-8", "surrogatepass")))


def main(argv):
    command, listing, out = argv[1], argv[2], argv[3]
    work = {"compile": compile_source, "run": run_one}[command]
    if command == "run":
        prepare_modules()
    with open(host(listing), encoding="utf-8") as f:
        paths = [line.rstrip("\n") for line in f if line.strip()]
    forks = hasattr(os, "fork") and not EMSCRIPTEN
    with open(host(out), "a", encoding="utf-8", errors="surrogatepass") as f:
        for path in paths:
            outcome, message = in_child(work, path) if forks else work(path)
            f.write(json.dumps({"path": path, "outcome": outcome, "message": message}, ensure_ascii=False) + "\n")
            f.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
