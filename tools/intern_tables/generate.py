#!/usr/bin/env python3
"""Writes the table of the strings each target interpreter holds interned when it compiles a
module, src/marshal/interning/start_up_data_generated.cpp, from the committed dumps of derive.py
(dumps/3.1X.json):

    python3 tools/intern_tables/generate.py ROOT

Per target, three disjoint lists:
  - static: the strings the interpreter allocates statically and interns, and the empty
    string;
  - first compile: the names the first compile() of a process interns (the syntax-tree
    types' field names);
  - start-up: every other string interned after a normal start-up.
The C++ side holds every text of any target once, sorted by bytes (a prefix before its
extensions), with a byte of per-target membership (two bits a target: 0 when the target does
not hold it, else 1 + its list) and an index on the first two bytes, so a membership test is
two short binary searches and no hashing. The same file holds the names that loading each
legacy source codec interns, per target: hand-kept supersets for the first codecs (checked
against what derive.py measured), the measured names for the single-byte codecs that
derive.py declares by module name; and, as the entry "warnings", the names that the imports
of a process's first warning intern (derive.py's "warning": those every warning measured
interned).
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = "src/marshal/interning/start_up_data_generated.cpp"
VERSIONS = ["3.12", "3.13", "3.14", "3.15"]
LISTS = ["Static", "FirstCompile", "StartUp"]  # the order of InternList
# The codecs whose names are listed by hand below; every other codec of the dumps takes the
# names derive.py measured.
LISTED_CODECS = ["ascii", "latin_1", "iso8859_15", "euc_jp", "koi8_r", "cp1251"]
# Entries of the dumps that are no codec: what the parser's loading of the Unicode database
# module interns. The import of a top-level built-in module binds its name nowhere, so only
# the measured names are interned.
NOT_CODECS = {"unicodedata", "unicodedata_nfkc"}
# The entry of the names that the first warning's imports intern (not in the dumps' codecs).
WARNING_ENTRY = "warnings"

# What a codec module's loading interns on each target, whether or not start-up interned it
# already: the module's own identifiers, the names it imports, and from 3.13 on the
# qualified names of its methods and the class attributes that 3.13 adds.
CODEC_BASE = {
    "ascii": ["Codec", "CodecInfo", "IncrementalDecoder", "IncrementalEncoder", "StreamConverter",
              "StreamReader", "StreamWriter", "__doc__", "__module__", "__name__", "__qualname__",
              "ascii", "ascii_decode", "ascii_encode", "codecs", "decode", "encode", "errors", "final",
              "getregentry", "incrementaldecoder", "incrementalencoder", "input", "name", "self",
              "streamreader", "streamwriter"],
    "charmap": ["Codec", "CodecInfo", "IncrementalDecoder", "IncrementalEncoder", "StreamReader",
                "StreamWriter", "__doc__", "__module__", "__name__", "__qualname__", "charmap_build",
                "charmap_decode", "charmap_encode", "codecs", "decode", "decoding_table", "encode",
                "encoding_table", "errors", "final", "getregentry", "incrementaldecoder",
                "incrementalencoder", "input", "name", "self", "streamreader", "streamwriter"],
    "euc_jp": ["Codec", "CodecInfo", "IncrementalDecoder", "IncrementalEncoder",
               "MultibyteIncrementalDecoder", "MultibyteIncrementalEncoder", "MultibyteStreamReader",
               "MultibyteStreamWriter", "StreamReader", "StreamWriter", "__create_codec",
               "__map_cp932ext", "__map_jisx0208", "__map_jisx0212", "__map_jisx0213_1_bmp",
               "__map_jisx0213_1_emp", "__map_jisx0213_2_bmp", "__map_jisx0213_2_emp",
               "__map_jisx0213_bmp", "__map_jisx0213_emp", "__map_jisx0213_pair", "__map_jisxcommon",
               "__module__", "__name__", "__qualname__", "_codecs_jp", "_multibytecodec", "codec",
               "codecs", "decode", "encode", "errors", "euc_jp", "getcodec", "getregentry", "getstate",
               "incrementaldecoder", "incrementalencoder", "mbc", "name", "read", "readline",
               "readlines", "reset", "setstate", "stream", "streamreader", "streamwriter", "write",
               "writelines"],
}


def codec_lists(version, r):
    """{codec module: the names loading it interns} for one target."""
    lists = listed_codec_lists(version)
    for module, measured in r["codecs"].items():
        if module not in lists:
            # Declared by the module's name, which the import binds in the package either way.
            # A module's names are ASCII: a non-ASCII one is the probing source's own
            # identifier (a source in UTF-16 is one such name, which the compilation interns
            # anyway; its normalisation loads the character-names module, whose names the
            # list keeps).
            names = {n for n in measured["names"] if n.isascii()}
            lists[module] = sorted(names if module in NOT_CODECS else names | {module})
    lists[WARNING_ENTRY] = sorted(r["warning"]["names"], key=sort_key)
    return lists


def listed_codec_lists(version):
    ascii = list(CODEC_BASE["ascii"])
    latin = [n for n in ascii if not n.startswith("ascii")] + ["latin_1_decode", "latin_1_encode"]
    charmap = list(CODEC_BASE["charmap"])
    euc = list(CODEC_BASE["euc_jp"])
    if version != "3.12":
        plain = ["__firstlineno__", "__static_attributes__", "IncrementalDecoder.decode",
                 "IncrementalEncoder.encode"]
        ascii += plain
        latin += plain
        charmap += plain + ["Codec.decode", "Codec.encode"]
        euc += ["__firstlineno__", "__static_attributes__"]
    if version in ("3.14", "3.15"):
        for lst in (ascii, latin, charmap):
            lst += ["__classdict__", "__classdictcell__"]
    return {"ascii": ascii, "latin_1": latin, "iso8859_15": charmap, "koi8_r": charmap,
            "cp1251": charmap + ["cp1251"], "euc_jp": euc}


def cpp_string(s):
    out = []
    for ch in s.encode("utf-8"):
        c = chr(ch)
        if c in '"\\':
            out.append("\\" + c)
        elif 0x20 <= ch < 0x7F and c != "?":
            out.append(c)
        else:
            out.append("\\%03o" % ch)
    return '"' + "".join(out) + '"'


def sort_key(s):
    return s.encode("utf-8")


def lists_of(version, r):
    """The static, first compile and start-up lists of a target, disjoint."""
    static = set(r["static"]) | {""}
    if version == "3.12":
        # The native build is 3.12.1; the pyodide build (3.12.7) lies between it and the
        # target, so what it allocates statically the target does too.
        static |= set(r["pyodide"]["static_only_there"])
    first = set(r["first_compile"]) - static
    start = set(r["start_up"]) - static - first
    return static, first, start


def check(version, r, lists, codecs):
    for s in set().union(*lists):
        assert s == "" or len(s) >= 2, (version, s)
    for module, names in codecs.items():
        if module == WARNING_ENTRY:
            continue
        measured = set(r["codecs"][module]["names"])
        missing = {n for n in measured if n.isascii()} - set(names) - {r["codecs"][module]["declaration"]}
        assert not missing, (version, module, "loading interns names not listed", sorted(missing))


def source_lines(version, r, lists):
    static, first, start = lists
    pyo = r["pyodide"]
    lines = [
        f"// {version}: {r['interpreter']},",
        f"//   {r['version']}:",
        f"//   {len(static)} static strings (the empty string included), {len(first)} names the first compile()",
        f"//   interns, {len(start)} other start-up strings; {len(r['one_char_interned'])} of 256 one-character "
        f"strings interned",
        f"//   ({len(r['one_char_replaced'])} held as other interned objects).",
        f"//   The first warning interns {len(r['warning']['names'])} names ({len(r['warning']['unstable'])} more in "
        f"some processes only, left out).",
    ]
    if pyo["static_only_there"] or pyo["static_only_here"]:
        lines.append(f"//   Static strings cross-checked with the pyodide build of {pyo['version']}:")
        if pyo["static_only_there"]:
            lines.append("//     added from there (static there, not here): " + ", ".join(pyo["static_only_there"]))
        if pyo["static_only_here"]:
            lines.append("//     static here only: " + ", ".join(pyo["static_only_here"]))
    return lines


def table_lines(per_target):
    """The entries, their membership bytes, the two-byte prefix index and its first-byte index."""
    membership = {}
    for target, lists in enumerate(per_target):
        for code, texts in enumerate(lists, start=1):
            for s in texts:
                membership[s] = membership.get(s, 0) | code << (2 * target)
    entries = sorted(membership, key=sort_key)
    assert len(entries) < 65536
    prefixes = []  # [key, begin, end]
    for i, s in enumerate(entries):
        b = s.encode("utf-8")
        if len(b) < 2:
            continue
        key = b[0] * 256 + b[1]
        if prefixes and prefixes[-1][0] == key:
            prefixes[-1][2] = i + 1
        else:
            prefixes.append([key, i, i + 1])
    first_byte = [next((k for k, p in enumerate(prefixes) if p[0] >> 8 >= b0), len(prefixes))
                  for b0 in range(256)] + [len(prefixes)]
    lines = [f"constexpr std::string_view kInternEntries[] = {{"]
    lines += [f"    {cpp_string(s)}," for s in entries]
    lines += ["};", "", "// Two bits a target, 3.12 lowest: 0 not interned, 1 static, 2 first compile, 3 start-up.",
              "constexpr uint8_t kInternMembership[] = {"]
    for i in range(0, len(entries), 16):
        lines.append("    " + " ".join("0x%02x," % membership[s] for s in entries[i:i + 16]))
    lines += ["};", "", "constexpr PrefixRange kInternPrefixes[] = {"]
    for i in range(0, len(prefixes), 4):
        lines.append("    " + " ".join("{%d, %d, %d}," % tuple(p) for p in prefixes[i:i + 4]))
    lines += ["};", "", "constexpr uint16_t kInternFirstByte[257] = {"]
    for i in range(0, 257, 16):
        lines.append("    " + " ".join("%d," % x for x in first_byte[i:i + 16]))
    lines.append("};")
    return len(entries), lines


def bits(code_points):
    words = [0, 0, 0, 0]
    for c in code_points:
        words[c >> 6] |= 1 << (c & 63)
    return "{" + ", ".join("0x%016x" % w for w in words) + "}"


def codec_lines(all_codecs):
    """The arrays of names (one per distinct list) and the table by module name."""
    lines, ident_of, table = [], {}, []
    modules = sorted(set().union(*(codecs.keys() for codecs in all_codecs.values())), key=sort_key)
    for module in modules:
        row = []
        for version in VERSIONS:
            names = tuple(sorted(set(all_codecs[version].get(module, [])), key=sort_key))
            if not names:
                row.append("{}")
                continue
            if names not in ident_of:
                ident = f"kCodecNames{len(ident_of)}"
                ident_of[names] = ident
                lines.append(f"constexpr std::string_view {ident}[] = {{")
                for i in range(0, len(names), 4):
                    lines.append("    " + " ".join(cpp_string(n) + "," for n in names[i:i + 4]))
                lines.append("};")
            row.append(ident_of[names])
        table.append(f'    {{"{module}", {{{", ".join(row)}}}}},')
    lines += ["", f"constexpr CodecInternNames kCodecs[] = {{"] + table + ["};"]
    public = ["// The names that loading each legacy source codec interns, by module name, then by target",
              "// (for the codecs listed by hand, checked against what derive.py measured: every name the",
              "// interpreters add is listed), and as \"warnings\" what the first warning's imports intern.",
              "extern const std::span<const CodecInternNames> kCodecInternNames = kCodecs;"]
    return lines, public


def render(dumps):
    per_target, all_codecs, header = [], {}, []
    for version in VERSIONS:
        r = dumps[version]
        lists = lists_of(version, r)
        codecs = codec_lists(version, r)
        check(version, r, lists, codecs)
        per_target.append(lists)
        all_codecs[version] = codecs
        header += source_lines(version, r, lists)
    count, table = table_lines(per_target)
    codec_arrays, codec_table = codec_lines(all_codecs)
    total = sum(len(texts) for lists in per_target for texts in lists)
    lines = [
        "// Generated by `python3 tools/intern_tables/generate.py .` from tools/intern_tables/dumps/; do not edit.",
        f"// The strings each target interpreter holds interned when it compiles a module: {count} texts",
        f"// for {total} entries of the four targets, derived by tools/intern_tables/derive.py from",
    ] + header + [
        '#include "marshal/interning/start_up_data.h"',
        "",
        "namespace tulo::marshal::interning::data {",
        "",
        "namespace {",
        "",
    ] + table + [""] + codec_arrays + ["", "}  // namespace", "",
        "extern const InternTable kInternTable = {",
        "    kInternEntries,",
        "    kInternMembership,",
        "    kInternPrefixes,",
        "    kInternFirstByte,",
        "    {",
    ] + [f"        {bits(dumps[v]['one_char_interned'])},  // {v}" for v in VERSIONS] + [
        "    },",
        "    {",
    ] + [f"        {bits(dumps[v]['one_char_replaced'])},  // {v}" for v in VERSIONS] + [
        "    },",
        "};",
        "",
    ] + codec_table + ["", "}  // namespace tulo::marshal::interning::data", ""]
    return "\n".join(lines)


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    dumps = {}
    for version in VERSIONS:
        with open(os.path.join(HERE, "dumps", f"{version}.json"), encoding="utf-8") as f:
            dumps[version] = json.load(f)
    write_if_changed(os.path.join(sys.argv[1], OUTPUT), render(dumps))


main()
