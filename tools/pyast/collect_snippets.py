"""Collects source snippets from CPython's own test modules, one file per snippet.

  python collect_snippets.py OUTDIR TESTFILE...

Every string constant of each TESTFILE (and every doctest example `>>> ...`) is a candidate
program: many are the invalid inputs CPython's syntax tests feed to the compiler, others are
valid code; an indented one is also taken dedented, as the tests compile it. Each distinct
one that can be written as UTF-8 becomes OUTDIR/NNNNN.py, so that compare_corpus.py can check
that our parser accepts and rejects exactly what CPython does. Run it inside the target
interpreter (the test modules use its syntax).
"""
import ast
import os
import sys
import textwrap


def doctest_examples(text):
    out = []
    current = None
    for line in text.split("\n"):
        stripped = line.lstrip()
        if stripped.startswith(">>> "):
            if current is not None:
                out.append("\n".join(current) + "\n")
            current = [stripped[4:]]
        elif stripped.startswith("...") and current is not None:
            current.append(stripped[4:] if stripped.startswith("... ") else "")
        else:
            if current is not None:
                out.append("\n".join(current) + "\n")
            current = None
    if current is not None:
        out.append("\n".join(current) + "\n")
    return out


def main(argv):
    outdir = argv[1]
    os.makedirs(outdir, exist_ok=True)
    seen = set()
    n = 0
    for path in argv[2:]:
        try:
            with open(path, "rb") as f:
                tree = ast.parse(f.read())
        except (SyntaxError, ValueError):
            continue
        for node in ast.walk(tree):
            if not (isinstance(node, ast.Constant) and isinstance(node.value, str)):
                continue
            texts = [node.value] + doctest_examples(node.value)
            # Syntax tests often dedent their indented triple-quoted programs before compiling.
            dedented = textwrap.dedent(node.value)
            if dedented != node.value:
                texts.append(dedented)
            for text in texts:
                if text in seen or len(text) > 20000:
                    continue
                seen.add(text)
                try:
                    data = text.encode("utf-8")
                except UnicodeEncodeError:
                    continue
                if b"\0" in data or b"\r" in data:
                    continue
                with open(os.path.join(outdir, f"{n:05d}.py"), "wb") as f:
                    f.write(data)
                n += 1
    print(f"{n} snippets")


if __name__ == "__main__":
    main(sys.argv)
