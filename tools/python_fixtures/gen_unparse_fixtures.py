# For each expression of the corpus, the annotation text that the running CPython stores for it
# under `from __future__ import annotations` (its own expression unparser), or the error with
# which it refuses the annotation.
# Usage: gen_unparse_fixtures.py CORPUS OUT
# Corpus: one expression per line; "⏎" stands for a line break inside the expression; lines
# that are empty or start with "##" are skipped. Output: one line per expression, "= TEXT" or
# "! ErrorType: message".
import os, sys

def host(path):
    return "/host" + path if os.path.isdir("/host") and os.path.isabs(path) else path

sys.set_int_max_str_digits(4300)
cases = []
with open(host(sys.argv[1]), encoding="utf-8") as f:
    for line in f.read().split("\n"):
        if line and not line.startswith("##"):
            cases.append(line.replace("\u23ce", "\n"))
with open(host(sys.argv[2]), "w", encoding="utf-8", errors="surrogatepass") as out:
    for expr in cases:
        source = "from __future__ import annotations\nx: " + expr + "\n"
        try:
            namespace = {}
            exec(compile(source, "<corpus>", "exec"), namespace)
            text = namespace["__annotations__"]["x"]
            assert "\n" not in text, text
            out.write("= " + text + "\n")
        except Exception as e:
            message = str(e).split("\n")[0]
            out.write(f"! {type(e).__name__}: {message}\n")
