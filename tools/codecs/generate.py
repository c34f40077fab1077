#!/usr/bin/env python3
"""Writes src/source/legacy_codec_tables_generated.cpp and
src/source/multibyte_codec_tables_generated.cpp from the committed dumps of the targets'
legacy codecs (dumps/, written by dump.py and dump_multibyte.py, which also check the
properties the decoders rely on):

    python3 tools/codecs/generate.py ROOT

The multi-byte codecs are laid out by multibyte.py (see there).

The single-byte codecs come first in a fixed order for the ones the decoder names
(CodecModule::Iso8859_15, Koi8R, Cp1251, Cp1252), then by module name. Each holds one
character table a target (targets with equal tables share one array; a null pointer where a
target lacks the codec), and the lower half where that is not ASCII. The names that lead to
them, sorted by bytes, carry a bit a target and say whether they are keys of
`encodings.aliases` (looked up again with "." read as "_") or the module's own name. The
codecs that the decoder implements by logic of their own (dumps/text_codecs_*.txt, in the
order of CodecId::Utf8Sig and on) get such a name table too.
"""
import os
import sys

import multibyte

HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = "src/source/legacy_codec_tables_generated.cpp"
VERSIONS = ["3.12", "3.13", "3.14", "3.15"]
NAMED_FIRST = ["iso8859_15", "koi8_r", "cp1251", "cp1252"]


def read_lines(name):
    with open(os.path.join(HERE, "dumps", name)) as f:
        return [line.split() for line in f if line.strip()]


def check_version(name, found, version):
    if not found or not found.startswith(version + "."):
        raise SystemExit(f"{name}: dumped by {found}, not a {version} interpreter")


def read_single_byte(version):
    """(interpreter version, {module: (aliases, high table, {low byte: character})})."""
    name = f"single_byte_{version}.txt"
    found, codecs, current = None, {}, None
    for words in read_lines(name):
        if words[0] == "version":
            found = words[1]
        elif words[0] == "single_byte":
            current = (words[2:], [], {})
            codecs[words[1]] = current
        elif words[0] == "low":
            current[2].update((int(b, 16), int(c, 16)) for b, c in zip(words[1::2], words[2::2]))
        else:
            current[1].extend(int(w, 16) for w in words)
    check_version(name, found, version)
    for module, (_, table, _) in codecs.items():
        if len(table) != 128:
            raise SystemExit(f"{name}: {module} has {len(table)} characters, not 128")
    return found, codecs


def read_text_codecs(version):
    """(interpreter version, {module: aliases}) in the dump's order."""
    name = f"text_codecs_{version}.txt"
    found, codecs = None, {}
    for words in read_lines(name):
        if words[0] == "version":
            found = words[1]
        elif words[0] == "text_codec":
            codecs[words[1]] = words[2:]
    check_version(name, found, version)
    return found, codecs


def cpp_table(name, values, per_line=12):
    out = [f"constexpr uint16_t {name}[{len(values)}] = {{"]
    for i in range(0, len(values), per_line):
        out.append("    " + " ".join(f"0x{v:04X}," for v in values[i:i + per_line]))
    out.append("};")
    return out


def low_table(module, per_target):
    """The 128 characters of a lower half that is not ASCII, equal on every target; or None."""
    lows = {tuple(sorted(codecs[module][2].items())) for _, codecs in per_target if module in codecs}
    assert len(lows) == 1, (module, "lower half differs between targets")
    low = dict(lows.pop())
    return [low.get(b, b) for b in range(128)] if low else None


def name_rows(per_target, modules, aliases_of):
    """[(name, codec index, targets mask, is alias key)] sorted by bytes."""
    targets = [(found, {m: aliases_of(v) for m, v in codecs.items()}, None) for found, codecs in per_target]
    return multibyte.name_table(targets, modules)


def name_lines(array, rows):
    lines = [f"constexpr CodecName {array}[{len(rows)}] = {{"]
    for name, index, mask, is_key in rows:
        lines.append(f'    {{"{name}", {index}, 0x{mask:x}, {"true" if is_key else "false"}}},')
    return lines + ["};"]


def render(per_target, text_per_target):
    modules = sorted(set().union(*(codecs.keys() for _, codecs in per_target)))
    for name in NAMED_FIRST:
        assert name in modules, name
    modules = NAMED_FIRST + [m for m in modules if m not in NAMED_FIRST]
    # CodecId numbers them from 4 on, below the multi-byte codecs (128 on).
    assert len(modules) < 128 - 4

    # One array per distinct table.
    arrays, array_of = [], {}
    pointers = []
    for module in modules:
        row = []
        for _, codecs in per_target:
            if module not in codecs:
                row.append("nullptr")
                continue
            table = tuple(codecs[module][1])
            if table not in array_of:
                array_of[table] = f"k{module.title().replace('_', '')}High{len(arrays)}"
                arrays.append(table)
            row.append(array_of[table])
        pointers.append(row)
    lows = {module: low_table(module, per_target) for module in modules}

    # Names: alias keys and module names, a bit a target.
    names = name_rows(per_target, modules, lambda codec: codec[0])
    assert len({n for n, *_ in names}) == len(names), "a name leads to two single-byte codecs"
    text_modules = list(text_per_target[-1][1])
    assert all(list(codecs) == text_modules for _, codecs in text_per_target), "text codecs differ"
    text_names = name_rows(text_per_target, text_modules, lambda aliases: aliases)

    versions = ", ".join(f"{v} from CPython {found}" for v, (found, _) in zip(VERSIONS, per_target))
    lines = ["// Generated by `python3 tools/codecs/generate.py .` from tools/codecs/dumps/; do not edit.",
             "// The characters of the legacy source encodings, from CPython's codecs: the single-byte",
             f"// codecs of each target ({versions}); the names of the codecs decoded by logic of",
             "// their own.",
             '#include "source/legacy_codec_tables.h"', "", "namespace tulo::source::tables {", "",
             "namespace {", ""]
    for table in arrays:
        lines += cpp_table(array_of[table], table) + [""]
    for module in modules:
        if lows[module]:
            lines += cpp_table(low_array(module), lows[module]) + [""]
    lines += [f"constexpr SingleByteCodec kCodecs[{len(modules)}] = {{"]
    for module, row in zip(modules, pointers):
        low = low_array(module) if lows[module] else "nullptr"
        lines.append(f'    {{"{module}", {{{", ".join(row)}}}, {low}}},')
    lines += ["};", ""] + name_lines("kNames", names) + [""]
    lines += [f"constexpr std::string_view kTextModules[{len(text_modules)}] = {{"]
    lines += [f'    "{module}",' for module in text_modules]
    lines += ["};", ""] + name_lines("kTextNames", text_names) + [""]
    lines += ["}  // namespace", "",
              "const std::span<const SingleByteCodec> kSingleByteCodecs = kCodecs;",
              "const std::span<const CodecName> kSingleByteCodecNames = kNames;",
              "const std::span<const std::string_view> kTextCodecModules = kTextModules;",
              "const std::span<const CodecName> kTextCodecNames = kTextNames;", "",
              "}  // namespace tulo::source::tables", ""]
    return "\n".join(lines)


def low_array(module):
    return f"k{module.title().replace('_', '')}Low"


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path, "w") as f:
        f.write(text)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    text, _, _ = multibyte.render(VERSIONS)
    write_if_changed(os.path.join(sys.argv[1], multibyte.OUTPUT), text)
    per_target = [read_single_byte(v) for v in VERSIONS]
    text_per_target = [read_text_codecs(v) for v in VERSIONS]
    text = render(per_target, text_per_target)
    write_if_changed(os.path.join(sys.argv[1], OUTPUT), text)


main()
