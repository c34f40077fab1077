#!/usr/bin/env python3
"""Generates the per-target opcode tables from the target interpreters' own opcode data.

Usage:
  1. In each target CPython, run dump_cpython.py and save its output:
       oracle-python 3.12 dump_cpython.py > dumps/3.12.json   (likewise 3.13, 3.14, 3.15)
     (run_dumps.sh does this through the oracle's interpreters).
  2. python3 generate.py DUMPDIR REPO_ROOT
     writes src/target/opcode_list.inc, src/target/opcodes_<release>.cpp and the
     fixtures tests/data/target/opcodes_<release>.txt.

The numbering inside the program is CPython 3.14's, plus ten kinds (129..138) that only the
older releases have. Each release maps a kind to its own byte by opcode name. CPython exposes
only the net stack effect, so the (pops, pushes) formulas below are written by hand; the
generator checks pushes - pops against dis.stack_effect for every sampled operand and stops
on any disagreement.
"""
import json
import os
import sys

RELEASES = [  # (target index, minor, release file stem)
    (0, "3.12", "3_12_14"),
    (1, "3.13", "3_13_15"),
    (2, "3.14", "3_14_5"),
    (3, "3.15", "3_15_0rc2"),
]

# Kinds 129..138: opcodes only the older releases have, in alphabetical order.
LEGACY_KINDS = [
    "BEFORE_ASYNC_WITH", "BEFORE_WITH", "BINARY_SUBSCR", "BUILD_CONST_KEY_MAP", "ENTER_EXECUTOR",
    "FORMAT_VALUE", "KW_NAMES", "LOAD_ASSERTION_ERROR", "LOAD_CLOSURE", "RETURN_CONST",
]

# Specialised in CPython (absent from dis.opmap) but numbered 3 in every release from 3.13 on;
# the tables carry it as a kind of 3.14 and 3.15 only.
INPLACE_ADD_UNICODE = "BINARY_OP_INPLACE_ADD_UNICODE"

# Stack formulas. A count is "c" (constant), "o+c" (oparg + c), "2o+c", "b+c" (c + (oparg & 1)),
# "ux+c" ((oparg & 255) + (oparg >> 8) + c), "mf+c" (c + popcount(oparg & 15)),
# "fv+c" (c + ((oparg >> 2) & 1)), "bs" (3 if oparg == 3 else 2).
FORMULAS_314 = {}


def _rows(pops, pushes, names):
    for name in names.split():
        FORMULAS_314[name] = (pops, pushes)


_rows("0", "0", "CACHE RESERVED NOP NOT_TAKEN SETUP_ANNOTATIONS COPY_FREE_VARS DELETE_DEREF "
      "DELETE_FAST DELETE_GLOBAL DELETE_NAME EXTENDED_ARG JUMP_BACKWARD "
      "JUMP_BACKWARD_NO_INTERRUPT JUMP_FORWARD MAKE_CELL RESUME")
_rows("0", "1", "LOAD_BUILD_CLASS LOAD_LOCALS PUSH_NULL RETURN_GENERATOR LOAD_COMMON_CONSTANT "
      "LOAD_CONST LOAD_DEREF LOAD_FAST LOAD_FAST_AND_CLEAR LOAD_FAST_BORROW LOAD_FAST_CHECK "
      "LOAD_NAME LOAD_SMALL_INT")
_rows("0", "2", "LOAD_FAST_BORROW_LOAD_FAST_BORROW LOAD_FAST_LOAD_FAST")
_rows("1", "0", "END_FOR EXIT_INIT_CHECK INTERPRETER_EXIT POP_EXCEPT POP_ITER POP_TOP DELETE_ATTR "
      "POP_JUMP_IF_FALSE POP_JUMP_IF_NONE POP_JUMP_IF_NOT_NONE POP_JUMP_IF_TRUE STORE_DEREF "
      "STORE_FAST STORE_GLOBAL STORE_NAME")
_rows("1", "1", "FORMAT_SIMPLE GET_AITER GET_ITER GET_YIELD_FROM_ITER MAKE_FUNCTION RETURN_VALUE "
      "TO_BOOL UNARY_INVERT UNARY_NEGATIVE UNARY_NOT CALL_INTRINSIC_1 CONVERT_VALUE "
      "GET_AWAITABLE LOAD_FROM_DICT_OR_DEREF LOAD_FROM_DICT_OR_GLOBALS STORE_FAST_LOAD_FAST "
      "YIELD_VALUE")
_rows("1", "2", "GET_ANEXT GET_LEN MATCH_MAPPING MATCH_SEQUENCE PUSH_EXC_INFO FOR_ITER "
      "IMPORT_FROM LOAD_SPECIAL")
_rows("2", "0", "BINARY_OP_INPLACE_ADD_UNICODE DELETE_SUBSCR END_ASYNC_FOR STORE_ATTR "
      "STORE_FAST_STORE_FAST")
_rows("2", "1", "BUILD_TEMPLATE END_SEND FORMAT_WITH_SPEC BINARY_OP CALL_INTRINSIC_2 COMPARE_OP "
      "CONTAINS_OP IMPORT_NAME IS_OP SET_FUNCTION_ATTRIBUTE")
_rows("2", "2", "CHECK_EG_MATCH CHECK_EXC_MATCH SEND")
_rows("2", "3", "MATCH_KEYS")
_rows("3", "0", "STORE_SUBSCR")
_rows("3", "1", "BINARY_SLICE MATCH_CLASS")
_rows("3", "2", "CLEANUP_THROW")
_rows("4", "0", "STORE_SLICE")
_rows("4", "1", "CALL_FUNCTION_EX")
_rows("5", "6", "WITH_EXCEPT_START")
_rows("o+0", "0", "RAISE_VARARGS")
_rows("o+0", "1", "BUILD_LIST BUILD_SET BUILD_SLICE BUILD_STRING BUILD_TUPLE")
_rows("2o+0", "1", "BUILD_MAP")
_rows("o+2", "1", "CALL")
_rows("o+3", "1", "CALL_KW")
_rows("b+2", "1", "BUILD_INTERPOLATION")
_rows("o+0", "o+0", "SWAP")
_rows("o+0", "o+1", "COPY")
_rows("o+1", "o+0", "DICT_UPDATE LIST_APPEND LIST_EXTEND RERAISE SET_ADD SET_UPDATE")
_rows("o+2", "o+0", "MAP_ADD")
_rows("o+4", "o+3", "DICT_MERGE")
_rows("0", "b+1", "LOAD_GLOBAL")
_rows("1", "b+1", "LOAD_ATTR")
_rows("3", "b+1", "LOAD_SUPER_ATTR")
_rows("1", "o+0", "UNPACK_SEQUENCE")
_rows("1", "ux+1", "UNPACK_EX")

OVERRIDES = {
    "3.15": {
        "BINARY_OP_INPLACE_ADD_UNICODE": ("2", "1"), "CLEANUP_THROW": ("4", "3"),
        "END_SEND": ("3", "1"), "GET_ITER": ("1", "2"), "GET_YIELD_FROM_ITER": ("1", "2"),
        "POP_ITER": ("2", "0"), "FOR_ITER": ("2", "3"), "SEND": ("3", "3"),
    },
    "3.13": {
        "CALL_FUNCTION_EX": ("b+3", "1"), "RETURN_VALUE": ("1", "0"),
        "WITH_EXCEPT_START": ("4", "5"), "BUILD_SLICE": ("bs", "1"),
        "BEFORE_ASYNC_WITH": ("1", "2"), "BEFORE_WITH": ("1", "2"), "BINARY_SUBSCR": ("2", "1"),
        "BUILD_CONST_KEY_MAP": ("o+1", "1"), "ENTER_EXECUTOR": ("0", "0"),
        "LOAD_ASSERTION_ERROR": ("0", "1"), "RETURN_CONST": ("0", "0"),
    },
}
# 3.12 starts from 3.13's formulas.
OVERRIDES_312_ON_313 = {
    "END_FOR": ("2", "0"), "MAKE_FUNCTION": ("mf+1", "1"), "RETURN_GENERATOR": ("0", "0"),
    "DICT_MERGE": ("1", "0"), "DICT_UPDATE": ("1", "0"), "MAP_ADD": ("2", "0"),
    "FORMAT_VALUE": ("fv+1", "1"), "KW_NAMES": ("0", "0"), "LOAD_CLOSURE": ("0", "1"),
}

FORMULA_KINDS = {"c": 0, "o": 1, "2o": 2, "b": 3, "ux": 4, "mf": 5, "fv": 6, "bs": 7}
FORMULA_ENUM = ["kConstant", "kOpargPlus", "kTwiceOpargPlus", "kLowBitPlus", "kUnpackExPlus",
                "kMakeFunctionPlus", "kFormatValuePlus", "kBuildSlice"]


def parse_formula(text):
    if text == "bs":
        return ("bs", 0)
    if "+" in text:
        kind, constant = text.split("+")
        return (kind, int(constant))
    return ("c", int(text))


def evaluate(formula, oparg):
    kind, c = parse_formula(formula)
    if kind == "c":
        return c
    if kind == "o":
        return oparg + c
    if kind == "2o":
        return 2 * oparg + c
    if kind == "b":
        return c + (oparg & 1)
    if kind == "ux":
        return (oparg & 255) + (oparg >> 8) + c
    if kind == "mf":
        return c + bin(oparg & 15).count("1")
    if kind == "fv":
        return c + ((oparg >> 2) & 1)
    if kind == "bs":
        return 3 if oparg == 3 else 2
    raise ValueError(text)


def formulas_for(minor):
    table = dict(FORMULAS_314)
    if minor in ("3.13", "3.12"):
        table.update(OVERRIDES["3.13"])
    if minor == "3.12":
        table.update(OVERRIDES_312_ON_313)
    if minor == "3.15":
        table.update(OVERRIDES["3.15"])
    return table


def internal_kinds(dump314):
    """The program's opcode numbering: name -> kind."""
    kinds = {name: num for name, num in dump314["opmap"].items() if num <= 128}
    kinds[INPLACE_ADD_UNICODE] = 3
    for i, name in enumerate(LEGACY_KINDS):
        kinds[name] = 129 + i
    return kinds


def release_bytes(minor, dump, kinds):
    """kind -> byte for one release; kinds the release lacks are absent."""
    opmap = dump["opmap"]
    result = {}
    for name, kind in kinds.items():
        if minor == "3.15" and name == "GET_YIELD_FROM_ITER":
            # 3.15 writes it as GET_ITER; the operand tells the two apart.
            result[kind] = opmap["GET_ITER"]
        elif name == INPLACE_ADD_UNICODE:
            if minor in ("3.14", "3.15"):
                result[kind] = 3
        elif name == "ENTER_EXECUTOR":
            if minor == "3.13":
                result[kind] = opmap[name]
        elif kind >= 129 and minor in ("3.14", "3.15"):
            continue
        elif name in opmap:
            result[kind] = opmap[name]
    return result


def check_effects(minor, dump, kinds, table, present):
    problems = []
    for name, kind in kinds.items():
        if kind not in present or name == INPLACE_ADD_UNICODE:
            continue
        real = name
        if minor == "3.15" and name == "GET_YIELD_FROM_ITER":
            real = "GET_ITER"
        samples = dump["effects"].get(real)
        if samples is None:
            problems.append(f"{minor}: no dis data for {name}")
            continue
        pops, pushes = table[name]
        for arg, (no_jump, _jump) in samples.items():
            expected = evaluate(pushes, int(arg)) - evaluate(pops, int(arg))
            if no_jump is None or expected != no_jump:
                problems.append(f"{minor}: {name} oparg {arg}: formula {expected}, dis {no_jump}")
    return problems


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    old = None
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
    if old != text:
        with open(path, "w") as f:
            f.write(text)


def generate_opcode_list(kinds, root):
    lines = ["// Generated by tools/opcode_tables/generate.py from CPython 3.14's opcode map: do not edit.",
             "// The program's opcode kinds: CPython 3.14.5's numbers, plus 129..138 for opcodes that",
             "// only 3.12 and 3.13 have. TULO_OPCODE(name, kind)."]
    for name, kind in sorted(kinds.items(), key=lambda kv: kv[1]):
        lines.append(f"TULO_OPCODE({name}, {kind})")
    write_if_changed(os.path.join(root, "src/target/opcode_list.inc"), "\n".join(lines) + "\n")


def formula_cell(text):
    kind, c = parse_formula(text)
    return f"{{StackCount::{FORMULA_ENUM[FORMULA_KINDS[kind]]}, {c}}}"


def generate_release(index, minor, stem, dump, kinds, root):
    present = release_bytes(minor, dump, kinds)
    table = formulas_for(minor)
    problems = check_effects(minor, dump, kinds, table, present)
    if problems:
        raise SystemExit("stack formulas disagree with CPython:\n" + "\n".join(problems))
    names = {kind: name for name, kind in kinds.items()}
    caches = {}
    for name, count in dump["caches"].items():
        if name in kinds and kinds[name] in present:
            caches[kinds[name]] = count
    if minor == "3.15" and "GET_ITER" in dump["caches"]:
        caches[kinds["GET_YIELD_FROM_ITER"]] = dump["caches"]["GET_ITER"]
    release = "v" + {"3_12_14": "3.12.14", "3_13_15": "3.13.15", "3_14_5": "3.14.5",
                     "3_15_0rc2": "3.15.0rc2"}[stem]
    out = [f"// Generated by tools/opcode_tables/generate.py from CPython {dump['version']}'s opcode",
           f"// data (the tables of {release}): do not edit.",
           '#include "target/opcode_table.h"', "", "namespace tulo::target::detail {", "",
           f"extern const OpcodeTable kOpcodes_{stem} = {{",
           f'    "unsupported opcode for CPython {minor}",', "    {"]
    for kind in range(256):
        if kind in present:
            pops, pushes = table[names[kind]]
            out.append(f"        /* {kind:3} {names[kind]} */ {{true, {present[kind]}, "
                       f"{caches.get(kind, 0)}, {formula_cell(pops)}, {formula_cell(pushes)}}},")
        else:
            out.append(f"        /* {kind:3} */ {{}},")
    out += ["    },", "};", "", "}  // namespace tulo::target::detail", ""]
    write_if_changed(os.path.join(root, f"src/target/opcodes_{stem}.cpp"), "\n".join(out))

    # Fixture: CPython's own data, by name, for the table test.
    fixture = [f"# CPython {dump['version']}: name byte caches, then (oparg effect) pairs from",
               "# dis.stack_effect. Generated by tools/opcode_tables/generate.py."]
    for name, kind in sorted(kinds.items(), key=lambda kv: kv[1]):
        if kind not in present or name == INPLACE_ADD_UNICODE:
            continue
        real = "GET_ITER" if (minor == "3.15" and name == "GET_YIELD_FROM_ITER") else name
        effects = " ".join(f"{a} {v[0]}" for a, v in sorted(dump["effects"][real].items(),
                                                           key=lambda kv: int(kv[0])))
        fixture.append(f"{name} {dump['opmap'][real]} {dump['caches'].get(real, 0)} {effects}")
    write_if_changed(os.path.join(root, f"tests/data/target/opcodes_{stem}.txt"),
                     "\n".join(fixture) + "\n")


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    dump_dir, root = sys.argv[1], sys.argv[2]
    dumps = {}
    for _, minor, _ in RELEASES:
        with open(os.path.join(dump_dir, f"{minor}.json")) as f:
            dumps[minor] = json.load(f)
    kinds = internal_kinds(dumps["3.14"])
    generate_opcode_list(kinds, root)
    for index, minor, stem in RELEASES:
        generate_release(index, minor, stem, dumps[minor], kinds, root)


main()
