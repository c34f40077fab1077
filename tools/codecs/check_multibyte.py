#!/usr/bin/env python3
"""Compares tulo's multi-byte decoders with a real CPython's codecs, byte string by byte string:

    python3 tools/codecs/check_multibyte.py BUILD_DIR [VERSION:KIND ...]   (default 3.15:debian)

e.g. `python3 tools/codecs/check_multibyte.py build/release 3.12:native 3.13:debian 3.14:debian
3.15:debian`. KIND is native or debian (the interpreter reads the cases from a pipe, which the
pyodide builds cannot). Per codec: every string of one and two bytes; every string of three
bytes under a two-byte prefix that continues a sequence; for gb18030 every four-byte
sequence of lead, digit, byte, digit; for euc_kr every make-up sequence A4 D4 A4 x A4 y A4 z
and its broken forms; for the ISO-2022 codecs every escape sequence of up to three bytes from
a set of significant bytes (with a probe after it, so the state it leaves shows) and every
two bytes after each designation; for HZ every string of up to four significant bytes; then
random text made of valid sequences, escape sequences, shifts, line breaks and stray bytes.
Prints a line per codec and exits with 1 on any difference.
"""
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def answer(surrogates="surrogatepass"):
    """Inside the interpreter: decodes each case line. `surrogates`: the error handler writing
    the text back as UTF-8 (strict refuses a text with a lone surrogate, as the tokenizer does)."""
    out = sys.stdout
    for line in sys.stdin:
        codec, _, data = line.rstrip("\n").partition(" ")
        try:
            text = bytes.fromhex(data).decode(codec)
            out.write(text.encode("utf-8", surrogates).hex() + "\n")
        except (UnicodeError, ValueError, RuntimeError):
            out.write("!\n")


def sequences(tree):
    """Every valid sequence of a tree (prefix + byte)."""
    out = []
    for prefix, node in tree.items():
        for b, v in node.items():
            if isinstance(v, str):
                out.append(prefix + bytes([b]))
    return out


def table_cases(rng, name, tree):
    cases = [bytes([a]) for a in range(256)]
    cases += [bytes([a, b]) for a in range(256) for b in range(256)]
    for prefix in tree:
        if len(prefix) == 2:
            cases += [prefix + bytes([c]) for c in range(256)]
    if name == "gb18030":
        digits = range(0x30, 0x3A)
        cases += [bytes([a, b, c, d]) for a in range(0x81, 0xFF) for b in digits for c in range(0x81, 0xFF)
                  for d in digits]
        for a in (0x80, 0x81, 0xFE, 0xFF):
            for b in (0x2F, 0x30, 0x39, 0x3A):
                for c in range(256):
                    for d in (0x2F, 0x30, 0x39, 0x3A, 0x81):
                        cases.append(bytes([a, b, c, d]))
        cases += [b"\x81\x30", b"\x81\x30\x81", b"\x90\x30\x81\x30\x81\x30"]
    if name == "euc_kr":
        span = range(0xA0, 0x100)
        cases += [bytes([0xA4, 0xD4, 0xA4, x, 0xA4, y, 0xA4, z]) for x in span for y in span for z in span]
        good = b"\xa4\xd4\xa4\xa1\xa4\xbf\xa4\xd4"
        for at in range(2, 8):
            for c in range(256):
                cases.append(good[:at] + bytes([c]) + good[at + 1:])
        cases += [good[:k] for k in range(1, 8)] + [good + good, b"a" + good + b"\xb0\xa1"]
    valid = sequences(tree)
    for _ in range(30000):
        parts = []
        for _ in range(rng.randint(1, 10)):
            r = rng.random()
            if r < 0.7:
                parts.append(rng.choice(valid))
            elif r < 0.8:
                parts.append(bytes([rng.randrange(0x80)]))
            elif r < 0.9:
                parts.append(rng.choice(valid)[:-1])
            else:
                parts.append(bytes([rng.randrange(256)]))
        cases.append(b"".join(parts))
    return cases


ESCAPE_BYTES = b"()$.&@ABCDFIJNOPQZ\x1b\n\x0e\x80'x"


def iso2022_cases(rng, name, codec, charsets):
    cases = [bytes([a]) for a in range(256)] + [bytes([a, b]) for a in range(256) for b in range(256)]
    probe = b"0!\x0e0!\x0f0!"
    alphabet = [bytes([c]) for c in ESCAPE_BYTES]
    strings = [b""]
    for _ in range(3):
        strings = [s + c for s in strings for c in alphabet] + strings
    for s in set(strings):
        cases += [b"\x1b" + s, b"\x1b" + s + probe]
    for extra in (b"&@\x1b$B", b"&@\x1b$(B", b"&@\x1b$)B", b"&@&@\x1b$B", b"&@\x1b(B", b"&\x1b$B", b"&@x$B",
                  b"$(" + b"(" * 14 + b"B", b"(" * 15 + b"B", b"(" * 14 + b"B"):
        cases += [b"\x1b" + extra, b"\x1b" + extra + probe]
    seen = set()
    for escape, g, charset in codec["designations"]:
        if (g, charset) in seen:
            continue
        seen.add((g, charset))
        lead = b"\x1b" + escape + (b"\x0e" if g == 1 else b"")
        cases += [lead + bytes([a]) for a in range(256)]
        cases += [lead + bytes([a, b]) for a in range(256) for b in range(256)]
        if g == 2:
            cases += [lead + b"\x1bN" + bytes([a]) for a in range(256)] + [lead + b"\x1bN"]
    cases += [b"\x1bN" + bytes([a]) for a in range(256)]
    valid = {cs: sequences(charsets[cs]["tree"]) for _, _, cs in codec["designations"] if cs != "ascii"}
    valid = {cs: v for cs, v in valid.items() if v}
    tokens = ([b"\x1b" + e for e, _, _ in codec["designations"]] + [b"\x0e", b"\x0f", b"\n", b"\r", b"\x1bN",
              b"\x1b", b"\x1bx", b" ", b"\x7f", b"~", b"A", b"'", b"\xe9", b"\x1b(", b"\x1b$"])
    for _ in range(60000):
        parts = []
        for _ in range(rng.randint(1, 12)):
            r = rng.random()
            if r < 0.35:
                parts.append(rng.choice(tokens))
            elif r < 0.8 and valid:
                parts.append(rng.choice(rng.choice(list(valid.values()))))
            elif r < 0.9:
                parts.append(bytes([rng.randrange(0x20, 0x80)]))
            else:
                parts.append(bytes([rng.randrange(256)]))
        cases.append(b"".join(parts))
    return cases


def hz_cases(rng, tree):
    alphabet = [bytes([c]) for c in b"~{}\nA!0w\x7e\x7f\x80\xa1 \r\x1b"]
    strings = [b""]
    for _ in range(4):
        strings = [s + c for s in strings for c in alphabet] + strings
    cases = list(set(strings))
    cases += [b"~{" + bytes([a, b]) for a in range(256) for b in range(256)]
    valid = sequences(tree)
    tokens = [b"~{", b"~}", b"~~", b"~\n", b"~", b"\n", b"A", b"\x80", b"~x"]
    for _ in range(60000):
        parts = []
        for _ in range(rng.randint(1, 12)):
            r = rng.random()
            parts.append(rng.choice(tokens) if r < 0.4 else rng.choice(valid) if r < 0.85
                         else bytes([rng.randrange(256)]))
        cases.append(b"".join(parts))
    return cases


def all_cases():
    sys.path.insert(0, HERE)
    import multibyte
    dump = multibyte.read_tables()
    rng = random.Random(2024)
    trees = dump["trees"]
    charsets = {name: {"tree": trees[cs["tree"]]} for name, cs in dump["charsets"].items()}
    out = {}
    for name, codec in dump["codecs"].items():
        if codec["kind"] == "table":
            out[name] = table_cases(rng, name, trees[codec["tree"]])
        elif codec["kind"] == "iso2022":
            out[name] = iso2022_cases(rng, name, codec, charsets)
        else:
            out[name] = hz_cases(rng, trees[codec["tree"]])
    return out


def run(command, path, env=None):
    with open(path) as f:
        return subprocess.run(command, stdin=f, check=True, capture_output=True, text=True,
                              env=env).stdout.split("\n")


def compare_with_cpython(build_dir, targets, cases, script, undecoded=None):
    """Decodes every case with tulo (codec_decode) and with each target's interpreter (SCRIPT
    --answer), prints a line per target and codec with the first differences, and tells whether
    any differed. Where tulo answers `undecoded`, the case is counted apart."""
    tool = os.path.join(build_dir, "tools", "codecs", "codec_decode")
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "cases")
        with open(path, "w") as f:
            for name, strings in cases.items():
                for s in strings:
                    f.write(f"{name} {s.hex()}\n")
        for target in targets:
            version, _, kind = target.partition(":")
            ours = run([tool, version], path)
            theirs = run([os.path.join(ROOT, "tools", "target_python.sh"), version, script, "--answer"], path,
                         dict(os.environ, KIND=kind or "debian"))
            at = 0
            for name, strings in cases.items():
                bad, apart = [], 0
                for k, s in enumerate(strings):
                    if undecoded is not None and ours[at + k] == undecoded:
                        apart += 1
                    elif ours[at + k] != theirs[at + k]:
                        bad.append((s, ours[at + k], theirs[at + k]))
                accepted = sum(1 for k in range(len(strings)) if theirs[at + k] != "!")
                at += len(strings)
                extra = f", {apart} that tulo does not decode" if apart else ""
                print(f"{target} {name}: {len(strings)} strings ({accepted} accepted{extra}), {len(bad)} differ")
                for s, o, t in bad[:5]:
                    print(f"    {s.hex()}: tulo {o}, CPython {t}")
                failed = failed or bool(bad)
    return failed


def main(answer_inside=answer, cases=None, undecoded=None):
    """A checker's command line: BUILD_DIR [VERSION:KIND...], or --answer inside the
    interpreter (the checker runs itself there)."""
    if len(sys.argv) >= 2 and sys.argv[1] == "--answer":
        answer_inside()
        return 0
    if len(sys.argv) < 2:
        raise SystemExit(sys.modules["__main__"].__doc__)
    failed = compare_with_cpython(sys.argv[1], sys.argv[2:] or ["3.15:debian"], (cases or all_cases)(),
                                  os.path.abspath(sys.argv[0]), undecoded)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
