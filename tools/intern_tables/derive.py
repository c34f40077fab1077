"""Derives, from the real target interpreters, the strings each one holds interned when it
compiles a module: the statically allocated strings, the names that the first compile()
interns (the syntax-tree types' field names and the like), the other strings interned by a
normal start-up, and the names that loading each legacy source codec adds.

    python3 derive.py [--codecs | --warning] [VERSION...]

writes dumps/VERSION.json for each target (default: all four), the committed input of
generate.py. With --codecs, only the names that loading each codec interns are derived
again, the rest of the existing dump kept; with --warning, only the names that the first
warning of a process interns. The absolute paths of this installation's files, which the start-up interns too,
are left out: they belong to the machine, not to the release.

Method, per interpreter:
  1. collect.py, in a process that has imported every frozen and built-in module, lists
     candidate strings (a superset of what can be interned);
  2. probe.py, in a fresh `python -I` (a normal start-up without the user's environment),
     first calls compile() once, as every .pyc writer does, then tests each candidate with
     sys.intern on a fresh copy: a different object back means the text was interned
     already. The address of the interned object tells a statically allocated string
     (inside the interpreter's _PyRuntime) from one made while starting up;
  3. beforehand, in processes that probe nothing, scan_interned.py lists the interned
     dictionary itself after the start-up and one compile(); what it lists is added to the
     candidates;
  4. the same probe without the compile() call separates what the first compile() adds;
  5. the same probe compiling a source that declares each legacy encoding gives the names
     that loading that codec interns (the single-byte and multi-byte codecs of
     tools/codecs/dumps are declared by their module name; the codecs decoded by logic of
     their own by a source of TEXT_SOURCES, which each target that reads one compiles); so
     does a source whose parse loads the Unicode database module (TEXT_SOURCES too);
  6. the same probe compiling sources that issue a warning (WARNING_SOURCES: one of the
     tokenizer, one of the parser, one of the code generator) gives the names that the first
     warning's imports intern (from 3.13 on the warnings machinery, `re`, `enum`,
     `collections` and more; nothing on 3.12): those interned after each of them, and
     "unstable", those interned after some of them only, or in some processes only
     (transient names of the modules' start, which none keeps); compiled under the name of an existing file (which linecache
     reads) and beside a coding declaration, it shows whether the set depends on either;
  7. one_char_probe.py lists which one-character strings are interned (3.12 interns only
     some of its shared one-character strings; later releases intern all of them), and for
     which ones the interpreter holds another interned object of the same text.
"""
import json
import re
import os
import subprocess
import sys
import tempfile

from interpreters import PYODIDE_CROSS_CHECK, interpreters, pyodide

HERE = os.path.dirname(os.path.abspath(__file__))
ORACLE = os.environ.get("ORACLE_DIR", os.path.join(HERE, "..", "..", "..", "shared", "oracle"))
SCAN = "exec(open(%r).read())" % os.path.join(HERE, "scan_interned.py")
TAIL = ("import ctypes; sys.stdout.write('R%x\\n' % "
        "ctypes.addressof(ctypes.c_char.in_dll(ctypes.pythonapi, '_PyRuntime')))")

# One declaration per codec module that the source decoder loads.
CODEC_DECLARATIONS = {
    "ascii": "646",
    "latin_1": "l1",
    "iso8859_15": "iso-8859-15",
    "euc_jp": "euc-jp",
    "koi8_r": "koi8-r",
    "cp1251": "cp1251",
}


# A source that each codec decoded by logic of its own reads and the target compiles: the
# declared name, and the whole source. utf_8_sig is reached through a spelling that the
# tokenizer does not read as UTF-8 itself; no 3.12 source in UTF-16 compiles (its text holds no
# line break, and 3.12 refuses a last line without one).
TEXT_SOURCES = {
    "utf_8_sig": ("utf--8--sig", b"# coding: utf--8--sig\n"),
    "utf_7": ("utf_7", b"# coding: utf_7\n"),
    "utf_16": ("utf_16", b"#coding:utf_16\nAA"),
    "utf_16_le": ("utf_16_le", b"#coding:utf_16_le!\nAA"),
    "utf_16_be": ("utf_16_be", b"\t#coding:utf_16_be\nAA"),
    "unicode_escape": ("unicode_escape", b"# coding: unicode_escape\n"),
    "raw_unicode_escape": ("raw_unicode_escape", b"# coding: raw_unicode_escape\n"),
    "idna": ("idna", b"# coding: idna\n"),
    "charmap": ("charmap", b"# coding: charmap\n"),
    # Not codecs: what the parser loads, the Unicode database module, for the name of a string's
    # \N{...} escape, and for the NFKC form of a name holding a non-ASCII character (3.12 interns
    # the form's name too).
    "unicodedata": ("unicodedata", b"x = '\\N{SPACE}'\n"),
    "unicodedata_nfkc": ("unicodedata", "\u00e9 = 1\n".encode()),
}
NO_TEXT_SOURCE = {"3.12": {"utf_16", "utf_16_le", "utf_16_be"}}

# Sources whose compilation issues a warning: an invalid escape (the tokenizer), a number
# followed by a keyword (the parser's tokens), a comparison with `is` and a literal (the code
# generator).
WARNING_SOURCES = [b"y = '\\d'\n", b"y = 1if y else 2\n", b"y is 1\n"]
# Each measured in this many processes: a few names the modules make while they start and drop
# again (enum's `_Enum__in_progress` and the like) outlive the start in some processes only.
WARNING_RUNS = 4
# A warning beside a codec's declaration: {codec module: (the source without a warning, with
# one)}; unicode_escape's own decoding warns of an invalid escape, even in a comment.
WARNING_CODEC_SOURCES = {
    "latin_1": (b"# coding: latin-1\ny = 'd'\n", b"# coding: latin-1\ny = '\\d'\n"),
    "idna": (b"# coding: idna\ny = 'd'\n", b"# coding: idna\ny = '\\d'\n"),
    "unicode_escape": (b"# coding: unicode_escape\n# d\n", b"# coding: unicode_escape\n# \\d\n"),
}


def codec_declarations(version):
    """{module: (declared name, source)}: the declarations above, every single-byte and
    multi-byte codec of the target by its module name, then the codecs of TEXT_SOURCES."""
    names = dict(CODEC_DECLARATIONS)
    for dump, head in (("single_byte", "single_byte"), ("multibyte", "codec")):
        path = os.path.join(HERE, "..", "codecs", "dumps", f"{dump}_{version}.txt")
        with open(path) as f:
            for line in f:
                words = line.split()
                if words and words[0] == head and words[1] not in names:
                    names[words[1]] = words[1]
    out = {module: (name, f"# coding: {name}\n".encode()) for module, name in names.items()}
    for module, declared in TEXT_SOURCES.items():
        if module not in NO_TEXT_SOURCE.get(version, ()):
            out[module] = declared
    return out


def runtime_size(path):
    out = subprocess.run(["nm", "-D", "-S", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if parts[-1] == "_PyRuntime":
            return int(parts[1], 16)
    raise SystemExit(f"no _PyRuntime in {path}")


def decode(h):
    return bytes.fromhex(h).decode("utf-8", "surrogatepass")


def usable(s):
    return (len(s) >= 2 or s == "") and not any("\ud800" <= c <= "\udfff" for c in s)


def local_path(s):
    return s.startswith("/")


def probe(interp, candidates, source, size, scan=False, name="<probe>"):
    """({text: address of the interned object, or None}, runtime address, texts listed by
    the scan of the interned dictionary)."""
    order = sorted(s for s in candidates if s)  # the empty string is always interned
    args = interp["command"] + ["-I", os.path.join(HERE, "probe.py"), name,
                                "exec" if source is not None else "",
                                (source or b"").hex(), SCAN if scan else TAIL, "%x" % size]
    data = "".join(s.encode("utf-8").hex() + "\n" for s in order)
    out = subprocess.run(args, input=data, check=True, capture_output=True, text=True).stdout
    lines = out.splitlines()
    answers = {}
    for s, line in zip(order, lines):
        answers[s] = int(line[1:], 16) if line.startswith("+") else None
    base, listed = None, set()
    for line in lines[len(order):]:
        if line.startswith("R"):
            base = int(line[1:], 16)
        elif line.startswith("K"):
            s = decode(line[1:])
            if usable(s):
                listed.add(s)
    return answers, base, listed


def complete(interp, candidates, source, size):
    """Adds to the candidates what the interned dictionary lists after a start-up and one
    compile() of source. Done in a process that probes nothing: probing interns every
    candidate, and on 3.12, where interned strings live for ever, would flood the
    dictionary."""
    _, _, listed = probe(interp, set(), source, size, scan=True)
    candidates |= listed


def binary_tokens(path):
    found = set()
    with open(path, "rb") as f:
        data = f.read()
    for m in re.finditer(rb"[\x20-\x7e]{2,}", data):
        s = m.group().decode("ascii")
        found.add(s)
        found.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", s))
    return {s for s in found if len(s) >= 2}


def pyodide_statics(npm_version, candidates, known_static):
    """The statically allocated interned strings of a pyodide build: those whose object
    lies in the address range that the known static strings span there."""
    root = pyodide(npm_version)
    order = sorted((candidates | binary_tokens(os.path.join(root, "pyodide.asm.wasm"))) - {""})
    with tempfile.TemporaryDirectory() as tmp:
        cand, res = os.path.join(tmp, "candidates"), os.path.join(tmp, "answers")
        with open(cand, "w") as f:
            f.write("".join(s.encode("utf-8").hex() + "\n" for s in order))
        subprocess.run(["node", os.path.join(ORACLE, "pyrun.mjs"), root,
                        os.path.join(HERE, "pyodide_probe.py"), cand, res],
                       check=True, capture_output=True)
        with open(res) as f:
            lines = f.read().split()
    addr = {s: int(l[1:], 16) for s, l in zip(order, lines) if l.startswith("+")}
    known = [addr[s] for s in known_static if s in addr]
    lo, hi = min(known), max(known)
    return {s for s, a in addr.items() if lo <= a <= hi}, lines[-1][1:]


def candidates_of(version, interp, size):
    with tempfile.NamedTemporaryFile("r") as f:
        subprocess.run(interp["command"] + ["-I", os.path.join(HERE, "collect.py"), f.name,
                                            interp["runtime_file"]],
                       check=True, capture_output=True)
        candidates = {decode(h) for h in f.read().split()} | {""}
    complete(interp, candidates, b"", size)
    for _, source in codec_declarations(version).values():
        complete(interp, candidates, source, size)
    for source in WARNING_SOURCES + [s for pair in WARNING_CODEC_SOURCES.values() for s in pair]:
        complete(interp, candidates, source, size)
    return candidates


def derive_codecs(version, interp, candidates, interned, size):
    codecs = {}
    for module, (name, source) in codec_declarations(version).items():
        answers, _, _ = probe(interp, candidates, source, size)
        codecs[module] = {"declaration": name,
                          "names": sorted(s for s, a in answers.items()
                                          if a is not None and s not in interned and not local_path(s))}
    return codecs


def derive_warning(version, interp, candidates, interned, size):
    """What the first warning interns: the names interned after each of WARNING_SOURCES
    (beyond a plain compile's), those interned after some of them only, and where compiling
    under an existing file's name or beside a codec's declaration gives other names."""
    def added(source, name="<probe>"):
        answers, _, _ = probe(interp, candidates, source, size, name=name)
        return {s for s, a in answers.items() if a is not None and s not in interned and not local_path(s)}

    sets = [added(source) for source in WARNING_SOURCES for _ in range(WARNING_RUNS)]
    names = set.intersection(*sets)
    unstable = set.union(*sets) - names
    out = {"sources": [s.decode() for s in WARNING_SOURCES], "names": sorted(names), "unstable": sorted(unstable)}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.py")
        with open(path, "wb") as f:
            f.write(WARNING_SOURCES[0])
        existing = added(WARNING_SOURCES[0], path)
    out["existing_file_differs"] = sorted((existing ^ names) - unstable)
    out["with_codec_differs"] = {module: sorted((added(warned) ^ (names | added(plain))) - unstable)
                                 for module, (plain, warned) in WARNING_CODEC_SOURCES.items()}
    return out


def after_plain_compile(version, interp):
    """The runtime's size, the candidates, and what is interned once the interpreter has
    started and compiled an empty source."""
    size = runtime_size(interp["runtime_file"])
    candidates = candidates_of(version, interp, size)
    with_compile, _, _ = probe(interp, candidates, b"", size)
    return size, candidates, {s for s, a in with_compile.items() if a is not None}


def derive_only_warning(version, interp, previous):
    size, candidates, interned = after_plain_compile(version, interp)
    previous["warning"] = derive_warning(version, interp, candidates, interned, size)
    return previous


def derive_only_codecs(version, interp, previous):
    size, candidates, interned = after_plain_compile(version, interp)
    previous["codecs"] = derive_codecs(version, interp, candidates, interned, size)
    return previous


def derive(version, interp):
    size = runtime_size(interp["runtime_file"])
    candidates = candidates_of(version, interp, size)
    with_compile, base, _ = probe(interp, candidates, b"", size)
    before_compile, _, _ = probe(interp, candidates, None, size)
    interned = {s for s, a in with_compile.items() if a is not None}
    static = {s for s in interned if base <= with_compile[s] < base + size}
    first_compile = {s for s in interned if before_compile[s] is None}
    codecs = derive_codecs(version, interp, candidates, interned, size)
    warning = derive_warning(version, interp, candidates, interned, size)
    cross, cross_version = pyodide_statics(PYODIDE_CROSS_CHECK[version], candidates,
                                           static - {""})
    out = subprocess.run(interp["command"] + ["-I", os.path.join(HERE, "one_char_probe.py"), "<probe>", "exec"],
                         check=True, capture_output=True, text=True).stdout.split("\n")
    one_char = [i for i, t in enumerate(out[0].split()) if int(t, 16) & 0x7F in (0x5A, 0x74)]
    one_char_replaced = [int(t, 16) for t in out[1].split()]
    version_line = subprocess.run(interp["command"] + ["-I", "-c", "import sys; print(sys.version)"],
                                  check=True, capture_output=True, text=True).stdout.strip()
    return {
        "interpreter": interp["source"],
        "version": version_line,
        "static": sorted(static | {""}),
        # "<probe>" is the file name that probe.py compiles under.
        "first_compile": sorted(s for s in first_compile - static if not local_path(s) and s != "<probe>"),
        "start_up": sorted(s for s in interned - static - first_compile - {""} if not local_path(s)),
        "codecs": codecs,
        "warning": warning,
        "one_char_interned": one_char,
        "one_char_replaced": one_char_replaced,
        "pyodide": {"version": cross_version,
                    "static_only_there": sorted(cross - static),
                    "static_only_here": sorted(static - cross - {""})},
    }


def main():
    args = sys.argv[1:]
    only = {"--codecs": derive_only_codecs, "--warning": derive_only_warning}
    part = next((only[a] for a in args if a in only), None)
    versions = [a for a in args if a not in only] or ["3.12", "3.13", "3.14", "3.15"]
    table = interpreters()
    for v in versions:
        print(f"deriving {v} from {table[v]['source']}", file=sys.stderr)
        if part:
            with open(os.path.join(HERE, "dumps", f"{v}.json")) as f:
                r = part(v, table[v], json.load(f))
            with open(os.path.join(HERE, "dumps", f"{v}.json"), "w") as f:
                json.dump(r, f, indent=1, sort_keys=True)
                f.write("\n")
            continue
        r = derive(v, table[v])
        print(f"  {r['version']}: static {len(r['static'])}, first compile "
              f"{len(r['first_compile'])}, start-up {len(r['start_up'])}", file=sys.stderr)
        with open(os.path.join(HERE, "dumps", f"{v}.json"), "w") as f:
            json.dump(r, f, indent=1, sort_keys=True)
            f.write("\n")


if __name__ == "__main__":
    main()
