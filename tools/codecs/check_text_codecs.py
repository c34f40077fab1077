#!/usr/bin/env python3
"""Compares tulo's decoders of the codecs with logic of their own (UTF-7, UTF-16, the escape
codecs, IDNA) and of cp864 and charmap with a real CPython's codecs, byte string by byte string:

    python3 tools/codecs/check_text_codecs.py BUILD_DIR [VERSION:KIND ...]   (default 3.15:debian)

e.g. `python3 tools/codecs/check_text_codecs.py build/release 3.12:native 3.13:debian
3.14:debian 3.15:debian`. KIND is native or debian (the interpreter reads the cases from a
pipe, which the pyodide builds cannot). A text that decodes to a lone surrogate counts as
refused, as the tokenizer cannot write it back as UTF-8; an IDNA text with a label of the ACE
prefix, which tulo does not decode, is counted apart. Per codec: every string of up to three
(UTF-7: four) bytes of a set of significant bytes, then random strings of escapes, shifts,
labels and stray bytes. Prints a line per codec and exits with 1 on any difference.
"""
import itertools
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_multibyte  # noqa: E402

def strings_of(alphabet, longest):
    out = []
    for n in range(longest + 1):
        out += [b"".join(p) for p in itertools.product(alphabet, repeat=n)]
    return out


def utf7_cases(rng):
    alphabet = [b"+", b"-", b"A", b"/", b"z", b"9", b"Q", b"\n", b" ", b"\x80", b"~"]
    cases = strings_of(alphabet, 4)
    texts = ["a+b", "\u00e9", "\U0001F600", "\ud800", "x\udc00y", "\u20ac\u20ac", "+-", "~\\"]
    for _ in range(20000):
        text = "".join(rng.choice(texts) for _ in range(rng.randint(1, 5)))
        data = bytearray(text.encode("utf-7", "surrogatepass"))
        for _ in range(rng.randint(0, 2)):  # corruptions
            if data:
                data[rng.randrange(len(data))] = rng.choice(b"+-A/z\n\x80")
        cases.append(bytes(data) + rng.choice([b"", b"\n", b"-", b"x"]))
    return cases


def utf16_cases(rng):
    units = [0x0041, 0x4E0A, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFEFF, 0xFFFE, 0x000A]
    cases = [bytes([a, b]) for a in range(256) for b in range(256)]
    cases += [b"\xff\xfe", b"\xfe\xff", b"\xff\xfeA\x00", b"\xfe\xff\x00A", b"A"]
    for _ in range(20000):
        data = b"".join(u.to_bytes(2, rng.choice(["little", "big"])) for u in
                        (rng.choice(units) for _ in range(rng.randint(1, 5))))
        cases.append(data + (b"x" if rng.random() < 0.1 else b""))
    return cases


def escape_cases(rng):
    pieces = [b"\\", b"\\\\", b"\\\n", b"\\x", b"\\x4", b"\\x41", b"\\u00e9", b"\\u12", b"\\ud800", b"\\udc00",
              b"\\U0001F600", b"\\U00110000", b"\\U0000d800", b"\\N{BULLET}", b"\\N{bullet}", b"\\N{", b"\\N",
              b"\\N{}", b"\\N{NO SUCH NAME}", b"\\N{LATIN CAPITAL LETTER GHA}", b"\\N{BYZANTINE MUSICAL SYMBOL FHTORA SKLIRON CHROMA VASIS}",
              b"\\0", b"\\7", b"\\8", b"\\777", b"\\1234", b"\\a\\b\\f\\n\\r\\t\\v", b"\\'", b'\\"', b"\\q",
              b"\\\xe9", b"\xe9", b"\xff", b"a", b"}", b"{", b"u", b"U", b"0", b"f"]
    cases = strings_of([b"\\", b"x", b"u", b"N", b"{", b"}", b"0", b"a", b"\n", b"\xe9"], 3)
    for _ in range(20000):
        cases.append(b"".join(rng.choice(pieces) for _ in range(rng.randint(1, 6))))
    return cases


def idna_cases(rng):
    pieces = [b"a", b".", b"xn--", b"XN--", b"Xn--", b"xn-", b"-", b"bcher-kva", b"ls8h", b"zzz", b"\n",
              b" ", b"\xe9", b"x" * 500, b"y" * 1020]
    cases = strings_of([b"a", b".", b"x", b"n", b"-", b"\xe9"], 3)
    for _ in range(10000):
        cases.append(b"".join(rng.choice(pieces) for _ in range(rng.randint(1, 7))))
    cases += [b"a" * 1024 + b".xn--a", b"a" * 1025 + b".xn--a", b"a" * 1025, b"xn--" + b"a" * 1021]
    return cases


def byte_cases():
    return [bytes([a]) for a in range(256)] + [bytes(range(1, 256))]


def all_cases():
    rng = random.Random(2026)
    escapes = escape_cases(rng)
    utf16 = utf16_cases(rng)
    return {"utf_7": utf7_cases(rng), "utf_16": utf16, "utf_16_le": utf16, "utf_16_be": utf16,
            "unicode_escape": escapes, "raw_unicode_escape": escapes, "idna": idna_cases(rng),
            "charmap": byte_cases(), "cp864": byte_cases()}


if __name__ == "__main__":
    sys.exit(check_multibyte.main(lambda: check_multibyte.answer(surrogates="strict"), all_cases, undecoded="?"))
