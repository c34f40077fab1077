"""export_all.py OUTDIR FILE...: export_ast.py for many files (OUTDIR/<path with / as %>.sx)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import export_ast  # noqa: E402


def main(argv):
    out = argv[1]
    host = (lambda p: "/host" + p if sys.platform == "emscripten" and p.startswith("/") else p)
    for path in argv[2:]:
        target = os.path.join(out, path.replace("/", "%") + ".sx")
        try:
            export_ast.main(["export_ast.py", path, target if not os.path.isabs(target) else target])
        except Exception as e:  # CPython rejects the file: no tree
            sys.stderr.write(f"{path}: {type(e).__name__}: {e}\n")
            try:
                os.remove(host(target))
            except OSError:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
