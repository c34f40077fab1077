"""Writes the C++ tables of the strings each target interpreter has interned when it compiles
a module, from the output of derive.py:

    python3 generate_cpp.py DERIVED.json SRC_DIR

writes SRC_DIR/marshal/initial_intern_data_3_1X.cpp (one per target) and
SRC_DIR/marshal/codec_intern_names.cpp, and prints a summary.

Per target, three disjoint lists, each sorted by bytes (a prefix before its extensions):
  - static: the strings the interpreter allocates statically and interns, and the empty
    string;
  - first compile: the names the first compile() of a process interns (the syntax-tree
    types' field names);
  - start-up: every other string interned after a normal start-up, except the absolute
    paths of this installation's source files (a machine's own paths, not the release's).
The C++ side keeps the union sorted, with the list of each entry and an index on the first
two bytes, so a membership test is two short binary searches and no hashing.
"""
import json
import os
import sys

VERSIONS = ["3.12", "3.13", "3.14", "3.15"]
CODEC_MODULES = ["ascii", "latin_1", "iso8859_15", "euc_jp", "koi8_r", "cp1251"]
CODEC_ENUM = {"ascii": "Ascii", "latin_1": "Latin1", "iso8859_15": "Iso8859_15", "euc_jp": "EucJp",
              "koi8_r": "Koi8R", "cp1251": "Cp1251"}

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


def codec_lists(version):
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


def local_path(s):
    return s.startswith("/")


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
    static = set(r["static"]) | {""}
    if version == "3.12":
        # The native build is 3.12.1; the pyodide build (3.12.7) lies between it and the
        # target, so what it allocates statically the target does too.
        static |= set(r["pyodide"]["static_only_there"])
    first = set(r["first_compile"]) - static
    start = set(r["start_up"]) - static - first
    first = {s for s in first if not local_path(s) and s != "<probe>"}
    start = {s for s in start if not local_path(s)}
    return static, first, start


def check(version, r, static, first, start, codecs):
    union = static | first | start
    for s in union:
        assert s == "" or len(s) >= 2, (version, s)
    for module, names in codecs.items():
        measured = {n for n in r["codecs"][module]["names"] if not local_path(n)}
        missing = measured - set(names) - {r["codecs"][module]["declaration"]}
        assert not missing, (version, module, "loading interns names not listed", sorted(missing))


def write_table(version, r, static, first, start, path):
    union = sorted(static | first | start, key=sort_key)
    assert len(union) < 65536
    tag = {s: 0 for s in static}
    tag.update({s: 1 for s in first})
    tag.update({s: 2 for s in start})
    prefixes = []  # (key, begin, end)
    for i, s in enumerate(union):
        b = s.encode("utf-8")
        if len(b) < 2:
            continue
        key = b[0] * 256 + b[1]
        if prefixes and prefixes[-1][0] == key:
            prefixes[-1][2] = i + 1
        else:
            prefixes.append([key, i, i + 1])
    first_byte = [0] * 257
    for b0 in range(256):
        first_byte[b0] = next((k for k, p in enumerate(prefixes) if p[0] >> 8 >= b0), len(prefixes))
    first_byte[256] = len(prefixes)
    name = version.replace(".", "_")
    pyo = r["pyodide"]
    lines = [
        f"// Generated by tools/intern_tables/generate_cpp.py; do not edit.",
        f"// The strings CPython {version} holds interned when it compiles a module, derived by",
        f"// tools/intern_tables/derive.py from {r['interpreter']}: {r['version']}.",
        f"// Static strings: {len(static)} (the empty string included); names the first compile()",
        f"// interns: {len(first)}; other start-up strings: {len(start)}; one-character strings",
        f"// interned: {len(r['one_char_interned'])} of 256 (and {len(r['one_char_replaced'])} held as other interned objects).",
    ]
    if pyo["static_only_there"] or pyo["static_only_here"]:
        lines.append(f"// Static strings cross-checked with the pyodide build of {pyo['version']}:")
        if pyo["static_only_there"]:
            lines.append(f"//   added from there (static there, not here): "
                         + ", ".join(pyo["static_only_there"]))
        if pyo["static_only_here"]:
            lines.append(f"//   static here only: " + ", ".join(pyo["static_only_here"]))
    lines += [
        '#include "marshal/initial_intern_data.h"',
        "",
        "namespace tulo::marshal::initial_intern_state::data {",
        "",
        "namespace {",
        "",
        "constexpr std::string_view kEntries[] = {",
    ]
    lines += [f"    {cpp_string(s)}," for s in union]
    lines += ["};", "", "constexpr InternList kLists[] = {"]
    names = ["InternList::Static", "InternList::FirstCompile", "InternList::StartUp"]
    for i in range(0, len(union), 4):
        lines.append("    " + " ".join(names[tag[s]] + "," for s in union[i:i + 4]))
    lines += ["};", "", "constexpr PrefixRange kPrefixes[] = {"]
    for i in range(0, len(prefixes), 4):
        lines.append("    " + " ".join("{%d, %d, %d}," % tuple(p) for p in prefixes[i:i + 4]))
    lines += ["};", "", "constexpr uint16_t kFirstByte[257] = {"]
    for i in range(0, 257, 16):
        lines.append("    " + " ".join("%d," % x for x in first_byte[i:i + 16]))
    def bits(code_points):
        words = [0, 0, 0, 0]
        for c in code_points:
            words[c >> 6] |= 1 << (c & 63)
        return ", ".join("0x%016x" % w for w in words)
    lines += [
        "};",
        "",
        "// The one-character strings U+0000 .. U+00FF interned after start-up, a bit per code point.",
        "constexpr uint64_t kOneChar[4] = {" + bits(r["one_char_interned"]) + "};",
        "// The one-character strings whose singleton interning replaces by another interned object.",
        "constexpr uint64_t kOneCharReplaced[4] = {" + bits(r["one_char_replaced"]) + "};",
        "",
        "}  // namespace",
        "",
        f"extern const InternTable kInternTable{name} = {{kEntries, kLists, kPrefixes, kFirstByte, kOneChar,\n                                              kOneCharReplaced}};",
        "",
        "}  // namespace tulo::marshal::initial_intern_state::data",
        "",
    ]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def write_codecs(all_codecs, path):
    lines = [
        "// Generated by tools/intern_tables/generate_cpp.py; do not edit.",
        "// The names that loading each legacy source codec interns, per target (checked by",
        "// tools/intern_tables/derive.py against the interpreters: every name they add is listed).",
        '#include "marshal/initial_intern_data.h"',
        "",
        "namespace tulo::marshal::initial_intern_state::data {",
        "",
        "namespace {",
        "",
    ]
    table = []
    for version in VERSIONS:
        row = []
        for module in CODEC_MODULES:
            names = sorted(set(all_codecs[version][module]), key=sort_key)
            ident = f"k{version.replace('.', '_')}_{module}"
            lines.append(f"constexpr std::string_view {ident}[] = {{")
            for i in range(0, len(names), 4):
                lines.append("    " + " ".join(cpp_string(n) + "," for n in names[i:i + 4]))
            lines.append("};")
            row.append(ident)
        table.append(row)
    lines += ["", "}  // namespace", "",
              "// Indexed by target, then by codec module in the order ascii, latin_1, iso8859_15,",
              "// euc_jp, koi8_r, cp1251.",
              "extern const std::span<const std::string_view> kCodecInternNames[4][6] = {"]
    for row in table:
        lines.append("    {" + ", ".join(row) + "},")
    lines += ["};", "", "}  // namespace tulo::marshal::initial_intern_state::data", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    derived = json.load(open(sys.argv[1]))
    src = sys.argv[2]
    all_codecs = {}
    for version in VERSIONS:
        r = derived[version]
        static, first, start = lists_of(version, r)
        codecs = codec_lists(version)
        check(version, r, static, first, start, codecs)
        all_codecs[version] = codecs
        path = os.path.join(src, "marshal", f"initial_intern_data_{version.replace('.', '_')}.cpp")
        write_table(version, r, static, first, start, path)
        print(f"{version} ({r['version'].split()[0]}): static {len(static)}, first compile "
              f"{len(first)}, start-up {len(start)}, union {len(static | first | start)}; "
              f"longest static {max(map(len, static))}, first compile {max(map(len, first))}, "
              f"start-up {max(map(len, start))}")
    write_codecs(all_codecs, os.path.join(src, "marshal", "codec_intern_names.cpp"))


if __name__ == "__main__":
    main()
