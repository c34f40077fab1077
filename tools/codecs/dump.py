#!/usr/bin/env python3
"""Dumps the character tables of the legacy source encodings from a real CPython's codecs,
the input of generate.py. Run it in the interpreters of the targets:
    KIND=native tools/target_python.sh 3.12 tools/codecs/dump.py single_byte > tools/codecs/dumps/single_byte_3.12.txt
    KIND=debian tools/target_python.sh 3.13 tools/codecs/dump.py single_byte > tools/codecs/dumps/single_byte_3.13.txt
    KIND=pyodide tools/target_python.sh 3.14 tools/codecs/dump.py single_byte > tools/codecs/dumps/single_byte_3.14.txt
    KIND=debian tools/target_python.sh 3.15 tools/codecs/dump.py single_byte > tools/codecs/dumps/single_byte_3.15.txt
    (and `text` into tools/codecs/dumps/text_codecs_3.1X.txt from the same interpreters)

`single_byte` prints "version X.Y.Z", then per single-byte codec a line "single_byte MODULE
ALIAS..." (the module the interpreter imports and every key of `encodings.aliases` that
leads to it) and the characters of bytes 0x80..0xFF (0 where the codec rejects the byte), in
hex, sixteen to a line. The aliases and a few characters differ between releases, hence one
dump a target.

The single-byte codecs are the modules of the `encodings` package that map each byte to at
most one character through a table (charmap codecs), that the codec registry reaches under
their own name (iso8859_1 is an alias of latin_1) and whose bytes 0x00..0x7F stand for
themselves, but for bytes that no coding declaration holds: a source declaring one of the
others (the EBCDIC pages) decodes its own first line to other characters and fails to compile
anyway. cp864 reads 0x25 as U+066A ARABIC PERCENT SIGN: after its header line it has a line
"low BYTE CHAR..." with the bytes of its lower half that stand for other characters.
latin_1 has a decoder of its own.

`text` prints "version X.Y.Z", then per codec that the decoder implements by its own logic
rather than a table (TEXT_CODECS below) a line "text_codec MODULE ALIAS...".

3.14 is dumped from pyodide's 3.14.2 (KIND=pyodide): the 3.14.5 target lacks the IANA names
with leading zeros (cp00858, ibm01140, ...) that 3.14.6 added and Debian's 3.14.8 has; the
two builds' tables are equal.

The multi-byte codecs (EUC-JP among them) are dumped by dump_multibyte.py.
"""
import codecs
import encodings
import encodings.aliases
import importlib
import pkgutil
import sys

# The codecs decoded by logic of their own, in the order of CodecId::Utf8Sig and on.
TEXT_CODECS = ["utf_8_sig", "utf_7", "utf_16", "utf_16_le", "utf_16_be", "unicode_escape",
               "raw_unicode_escape", "idna", "charmap"]
# The bytes a coding declaration is written in: a codec must read them as themselves.
DECLARATION_BYTES = (set(b" \t\f\n#:=-_.") | set(range(0x30, 0x3A)) | set(range(0x41, 0x5B))
                     | set(range(0x61, 0x7B)))


def dec(data, codec):
    try:
        return data.decode(codec)
    except UnicodeDecodeError:
        return None


def single_byte(codec):
    table = []
    for b in range(0x80, 0x100):
        text = dec(bytes([b]), codec)
        assert text is None or (len(text) == 1 and 0 < ord(text) <= 0xFFFF), (codec, b)
        table.append(0 if text is None else ord(text))
    return table


def low_half(codec):
    """{byte: character} of the lower half that are not the byte itself."""
    out = {}
    for b in range(0x80):
        text = dec(bytes([b]), codec)
        assert text is not None and len(text) == 1 and ord(text) <= 0xFFFF, (codec, b)
        if text != chr(b):
            assert b and ord(text), (codec, b)
            out[b] = ord(text)
    return out


def single_byte_modules():
    """The charmap codecs whose lower half reads a coding declaration as itself, by module name."""
    aliases = encodings.aliases.aliases
    found = []
    for info in sorted(pkgutil.iter_modules(encodings.__path__), key=lambda m: m.name):
        name = info.name
        if name == "latin_1" or aliases.get(name, name) != name:
            continue
        try:
            module = importlib.import_module("encodings." + name)
        except ImportError:
            continue
        if getattr(module, "decoding_table", None) is None and getattr(module, "decoding_map", None) is None:
            continue
        if any(dec(bytes([b]), name) != chr(b) for b in DECLARATION_BYTES):
            continue
        # Reached under its own name, through the charmap machinery.
        assert codecs.lookup(name).name.replace("-", "_") == name.replace("-", "_"), name
        found.append(name)
    return found


def emit(name, values):
    out = [f"table {name} {len(values)}"]
    for i in range(0, len(values), 16):
        out.append(" ".join(f"{v:04X}" for v in values[i:i + 16]))
    return "\n".join(out)


def text_codecs():
    aliases = encodings.aliases.aliases
    for name in TEXT_CODECS:
        # Reached under its own name.
        assert codecs.lookup(name).name.replace("-", "_") == name, name
        keys = sorted(k for k, v in aliases.items() if v == name)
        print(" ".join(["text_codec", name] + keys))


def main():
    what = sys.argv[1] if len(sys.argv) == 2 else ""
    if what not in ("single_byte", "text"):
        raise SystemExit(__doc__)
    print("version " + sys.version.split()[0])
    if what == "text":
        text_codecs()
        return
    aliases = encodings.aliases.aliases
    modules = single_byte_modules()
    tables = {name: single_byte(name) for name in modules}
    # What the decoder held before its tables came from this list still holds.
    assert tables["cp1251"][0x98 - 0x80] == 0 and tables["cp1251"].count(0) == 1
    assert tables["iso8859_15"].count(0) == 0 and tables["koi8_r"].count(0) == 0
    assert tables["cp1252"].count(0) == 5
    for name in modules:
        keys = sorted(k for k, v in aliases.items() if v == name)
        print(" ".join(["single_byte", name] + keys))
        low = low_half(name)
        if low:
            print(" ".join(["low"] + [f"{b:02X} {c:04X}" for b, c in sorted(low.items())]))
        print("\n".join(emit(name, tables[name]).split("\n")[1:]))


if __name__ == "__main__":
    main()
