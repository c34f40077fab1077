"""Dumps code units as CPython's compiler sees them between its code generator and its
assembler, for the flow-graph tool (tools/flowgraph) to replay and compare.

Run inside a target's reference interpreter (see run.sh next to this file):
    dump_units.py [--nested] OUT FILE...   (a FILE ending in .list holds one path per line)

For every source file: the module unit as `_testinternalcapi.compiler_codegen` emits it, the
same unit after `_testinternalcapi.optimize_cfg`, and the module's code object as `compile()`
makes it. Format, one record per line, fields separated by single spaces (texts as UTF-8 hex,
"-" for the empty text):
  unit FILE_HEX QUALNAME_HEX   a new unit
  kind nested|nested-guessed   3.13+ with --nested: a unit nested in the module; its code-
                               generator constants are rebuilt (see guess_consts), exactly or
                               with guesses; it is also assembled by assemble_code_object
                               from optimize_cfg's output ("assembled" records, prefixed "a")
  meta FLAGS ARGCOUNT POSONLY KWONLY FIRSTLINE
  varname NAME / hidden NAME / cellvar NAME / freevar NAME
  annotations                  3.14+: the module has annotations, whose code the sequence
                               holds apart (not visible here), and the compiled module does
                               not show it in the expected form either
  const TOKENS                 a code-generator constant, in index order
  I OP ARG L EL C EC           a code-generator instruction (ARG: a number, "-" for none; a
                               jump's ARG is the index of its target instruction)
  optimized                    what follows is optimize_cfg's output (absent for 3.12 units
                               with exception handlers, whose optimize_cfg hook crashes)
  O OP ARG L EL C EC
  oconst TOKENS                the constants after optimize_cfg
  final STACKSIZE FLAGS        what follows is compile()'s code object
  fconst TOKENS
  local NAME KIND
  F OP ARG L EL C EC HANDLER DEPTH LASTI
                               a final instruction (jumps: ARG is the target's index;
                               HANDLER the index of the handler's first instruction or -1)
  end
  error TEXT_HEX               the file does not compile here
Constant tokens: N None, T/F booleans, E Ellipsis, i<dec> int, f<hex> float bits, x<hex><hex>
complex, s<hex> str (surrogates kept), b<hex> bytes, t<n>/z<n> tuple/frozenset then items,
l slice then 3 items, c<name hex>_<first line> a code object.
"""

import ast
import dis
import os
import struct
import sys
import types

import _testinternalcapi

V = sys.version_info[:2]
PREFIX = "/host" if sys.platform == "emscripten" else ""

NAMES = {}
for _name, _op in dis.opmap.items():
    NAMES[_op] = _name
JUMPS = set(getattr(dis, "hasjump", [])) | set(dis.hasjrel) | set(dis.hasjabs)
for _name in ("JUMP", "JUMP_NO_INTERRUPT", "JUMP_IF_FALSE", "JUMP_IF_TRUE", "SETUP_FINALLY",
              "SETUP_CLEANUP", "SETUP_WITH"):
    if _name in dis.opmap:
        JUMPS.add(dis.opmap[_name])
_CACHE_TABLE = dis._inline_cache_entries


def cache_count(op):
    if isinstance(_CACHE_TABLE, list):
        return _CACHE_TABLE[op]
    return _CACHE_TABLE.get(NAMES[op], 0) if NAMES.get(op) in _CACHE_TABLE else _CACHE_TABLE.get(op, 0)


def hexs(text):
    return text.encode("utf-8", "surrogatepass").hex() or "-"


def const_tokens(value, out):
    if value is None:
        out.append("N")
    elif value is True:
        out.append("T")
    elif value is False:
        out.append("F")
    elif value is Ellipsis:
        out.append("E")
    elif type(value) is int:
        out.append("i%d" % value)
    elif type(value) is float:
        out.append("f" + struct.pack(">d", value).hex())
    elif type(value) is complex:
        out.append("x" + struct.pack(">d", value.real).hex() + struct.pack(">d", value.imag).hex())
    elif type(value) is str:
        out.append("s" + hexs(value))
    elif type(value) is bytes:
        out.append("b" + (value.hex() or "-"))
    elif type(value) is tuple:
        out.append("t%d" % len(value))
        for item in value:
            const_tokens(item, out)
    elif type(value) is frozenset:
        out.append("z%d" % len(value))
        for item in value:
            const_tokens(item, out)
    elif type(value) is slice:
        out.append("l")
        for item in (value.start, value.stop, value.step):
            const_tokens(item, out)
    elif isinstance(value, types.CodeType):
        out.append("c%s_%d" % (hexs(value.co_qualname), value.co_firstlineno))
    else:
        raise TypeError("constant of type %s" % type(value).__name__)
    return out


def consts_of(metadata):
    consts = metadata["consts"]
    if isinstance(consts, dict):
        # 3.12 keys its table by constant keys: a tuple key wraps the value second.
        ordered = [None] * len(consts)
        for key, index in consts.items():
            ordered[index] = key[1] if type(key) is tuple else key
        return ordered
    return list(consts)


def instruction_line(tag, inst):
    op, arg, line, end_line, col, end_col = inst[:6]
    return "%s %s %s %d %d %d %d" % (tag, NAMES.get(op, str(op)), "-" if arg is None else arg,
                                     line, end_line, col, end_col)


def instructions_of(seq):
    return seq.get_instructions() if hasattr(seq, "get_instructions") else list(seq)


def final_instructions(code):
    """(op name, arg, location, handler, depth, lasti) per instruction of a code object, jumps
    by the index of their target instruction."""
    raw = code.co_code
    positions = list(code.co_positions())
    starts = []      # offset of each real instruction (after its EXTENDED_ARG prefixes)
    first_unit = {}  # offset of any unit of an instruction (prefix included) -> its index
    args = []
    offset = 0
    ext = 0
    prefix_start = None
    while offset < len(raw):
        op = raw[offset]
        arg = raw[offset + 1] | ext
        if prefix_start is None:
            prefix_start = offset
        if op == dis.opmap["EXTENDED_ARG"]:
            ext = arg << 8
            offset += 2
            continue
        index = len(starts)
        first_unit[prefix_start] = index
        starts.append(offset)
        args.append(arg)
        ext = 0
        prefix_start = None
        offset += 2 + 2 * cache_count(op)
    handlers = [(-1, -1, 0)] * len(starts)
    index_of = {s: i for i, s in enumerate(starts)}
    for entry in dis._parse_exception_table(code):
        target = first_unit[entry.target]
        for i, s in enumerate(starts):
            if entry.start <= s < entry.end:
                handlers[i] = (target, entry.depth, int(entry.lasti))
    out = []
    for i, s in enumerate(starts):
        op = raw[s]
        arg = args[i]
        name = NAMES[op]
        line, end_line, col, end_col = [(-1 if v is None else v) for v in positions[s // 2]]
        out.append([name, arg, line, end_line, col, end_col, *handlers[i]])
    # Jump targets through dis, which knows each release's encoding.
    for instr in dis.get_instructions(code):
        if instr.opcode in JUMPS and instr.offset in index_of:
            target = getattr(instr, "jump_target", None)
            if target is None:
                target = instr.argval
            out[index_of[instr.offset]][1] = first_unit[target]
    return out


def splice_annotations(insts, code, consts):
    """3.14+: the code generator keeps a module's annotation code apart and splices it in place
    of ANNOTATIONS_PLACEHOLDER; that code is not visible from Python, so it is taken from the
    compiled module: the instructions after RESUME up to STORE_NAME __annotate__ (they are
    left alone by the optimiser). None when the module has no such code."""
    placeholder = dis.opmap.get("ANNOTATIONS_PLACEHOLDER")
    where = [k for k, inst in enumerate(insts) if inst[0] == placeholder]
    if len(where) != 1 or "__annotate__" not in code.co_names:
        return None
    final = final_instructions(code)
    start = next(k for k, inst in enumerate(final) if inst[0] == "RESUME") + 1
    end = None
    for k in range(start, len(final)):
        if final[k][0] == "STORE_NAME" and code.co_names[final[k][1]] == "__annotate__":
            end = k + 1
            break
    if end is None:
        return None
    spliced = []
    for name, arg, line, end_line, col, end_col, *_ in final[start:end]:
        if name == "LOAD_CONST":
            # compile() and the code generator make code objects of their own: the annotate
            # function is found by its name.
            value = code.co_consts[arg]
            if not isinstance(value, types.CodeType):
                return None
            arg = next((i for i, c in enumerate(consts)
                        if isinstance(c, types.CodeType) and c.co_qualname == value.co_qualname
                        and c.co_firstlineno == value.co_firstlineno), None)
            if arg is None:
                return None
        elif name not in ("MAKE_FUNCTION", "STORE_NAME", "SET_FUNCTION_ATTRIBUTE", "LOAD_NAME", "BUILD_TUPLE"):
            return None
        spliced.append((dis.opmap[name], None if name == "MAKE_FUNCTION" else arg, line, end_line, col, end_col))
    p = where[0]
    shift = len(spliced) - 1
    out = []
    for inst in insts[:p] + spliced + insts[p + 1:]:
        if inst[0] in JUMPS and inst[1] is not None and inst[1] > p:
            inst = (inst[0], inst[1] + shift) + tuple(inst[2:])
        out.append(inst)
    return out


def has_module_annotations(tree):
    found = False

    class Finder(ast.NodeVisitor):
        def visit_AnnAssign(self, node):
            nonlocal found
            found = True

        def visit_FunctionDef(self, node):
            pass

        visit_AsyncFunctionDef = visit_FunctionDef
        visit_ClassDef = visit_FunctionDef
        visit_Lambda = visit_FunctionDef

    Finder().visit(tree)
    return found


def unit_header(out, path, code, kind, flags, argcount, posonly, kwonly, firstline, varnames, cellvars,
                hidden=()):
    out.append("unit %s %s" % (hexs(path), hexs(code.co_qualname)))
    if kind:
        out.append("kind " + kind)
    out.append("meta %d %d %d %d %d" % (flags, argcount, posonly, kwonly, firstline))
    for name in varnames:
        out.append("varname " + hexs(name))
    for name in hidden:
        out.append("hidden " + hexs(name))
    for name in cellvars:
        out.append("cellvar " + hexs(name))
    for name in code.co_freevars:
        out.append("freevar " + hexs(name))


def final_records(out, code, tag="final", prefix=""):
    out.append("%s %d %d" % (tag, code.co_stacksize, code.co_flags))
    for value in code.co_consts:
        out.append(prefix + "fconst " + " ".join(const_tokens(value, [])))
    for inst in final_instructions(code):
        out.append(prefix + "F %s %d %d %d %d %d %d %d %d" % tuple(inst))


def optimized_records(out, seq, consts, nlocals):
    work = list(consts)
    optimized = _testinternalcapi.optimize_cfg(seq, work, nlocals)
    out.append("optimized")
    for inst in instructions_of(optimized):
        out.append(instruction_line("O", inst))
    for value in work:
        out.append("oconst " + " ".join(const_tokens(value, [])))
    return optimized, work


IMPLICIT_CELLS = ("__class__", "__classdict__", "__conditional_annotations__")


def code_generator_cellvars(code):
    """The cell variables in the code generator's order: the scope's own cells sorted, then
    the implicit cells of class bodies in the order the code generator adds them."""
    names = sorted(n for n in code.co_cellvars if n not in IMPLICIT_CELLS)
    return names + [n for n in IMPLICIT_CELLS if n in code.co_cellvars]


def constant_positions(tree):
    table = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant):
            key = (node.lineno, node.end_lineno, node.col_offset, node.end_col_offset)
            table.setdefault(key, node.value)
    return table


def guess_consts(insts, code, nested_codes, positions):
    """A nested unit's code-generator constants are not exposed: rebuilt from the syntax tree
    (the constant whose span a LOAD_CONST has), the nested code objects (loaded before
    MAKE_FUNCTION, in order) and the first constant of the compiled unit; None elsewhere."""
    load_const = dis.opmap["LOAD_CONST"]
    make_function = dis.opmap["MAKE_FUNCTION"]
    count = max([i[1] + 1 for i in insts if i[0] == load_const] + [len(code.co_consts) and 1])
    consts = [None] * count
    known = [False] * count
    exact = True
    if code.co_consts:
        consts[0] = code.co_consts[0]
        known[0] = True
    # A constant stored under a name: the value the compiled unit stores under that name
    # (when it stores only one).
    stores = {dis.opmap[n] for n in ("STORE_NAME", "STORE_FAST", "STORE_GLOBAL", "STORE_DEREF")}
    stored = {}
    final = final_instructions(code)
    for k in range(len(final) - 1):
        if final[k][0] in ("LOAD_CONST", "LOAD_SMALL_INT") and dis.opmap[final[k + 1][0]] in stores:
            value = code.co_consts[final[k][1]] if final[k][0] == "LOAD_CONST" else final[k][1]
            stored.setdefault((final[k + 1][0], final[k + 1][1]), []).append(value)
    unused_codes = list(nested_codes)
    for k, inst in enumerate(insts):
        if inst[0] != load_const or known[inst[1]]:
            continue
        index = inst[1]
        if k + 1 < len(insts) and insts[k + 1][0] == make_function and unused_codes:
            # The code object defined on this line, else the next one in order.
            value = next((c for c in unused_codes if c.co_firstlineno == inst[2]), unused_codes[0])
            unused_codes.remove(value)
            consts[index] = value
            known[index] = True
            continue
        key = (inst[2], inst[3], inst[4], inst[5])
        if key in positions:
            consts[index] = positions[key]
            known[index] = True
            continue
        if k + 1 < len(insts) and insts[k + 1][0] in stores:
            values = stored.get((dis.opname[insts[k + 1][0]], insts[k + 1][1]), [])
            if len(values) == 1:
                consts[index] = values[0]
                known[index] = True
                continue
        exact = False
    # Constants the guess could not place get values of their own (the code generator's table
    # never holds two key-equal constants).
    seen = set()
    for index, value in enumerate(consts):
        key = (type(value), repr(value))
        if not known[index] or key in seen:
            consts[index] = "<unknown constant %d>" % index
            exact = exact and known[index]
        seen.add((type(consts[index]), repr(consts[index])))
    return consts, exact


def const_key(value):
    if type(value) in (int, str) or value is None or isinstance(value, types.CodeType):
        return value
    return (type(value), value)


def isolated(produce):
    """The records `produce` appends, computed in a child process: assemble_code_object
    crashes on some units (class bodies with cells); a crash costs those records only."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        records = []
        try:
            produce(records)
        except Exception as e:
            records = ["assemble_error " + hexs("%s: %s" % (type(e).__name__, e))]
        with os.fdopen(write_end, "w") as w:
            w.write("\n".join(records))
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as r:
        text = r.read()
    os.waitpid(pid, 0)
    return text.split("\n") if text else []


def dump_nested(out, path, seq, code, positions):
    """3.13+: a nested unit, compared three ways: optimize_cfg's output, assemble_code_object
    on that output (the stages after the optimiser, with no code flags), and the compiled
    code object (exact only when the guessed constants are)."""
    nested_codes = [c for c in code.co_consts if isinstance(c, types.CodeType)]
    nested_seqs = seq.get_nested()
    insts = instructions_of(seq)
    consts, exact = guess_consts(insts, code, nested_codes, positions)
    kinds = getattr(_testinternalcapi, "get_co_localskinds", lambda c: {})(code)
    hidden = [n for n in code.co_varnames if kinds.get(n, 0) & 0x10]
    cellvars = code_generator_cellvars(code)
    unit_header(out, path, code, "nested" if exact else "nested-guessed", code.co_flags, code.co_argcount,
                code.co_posonlyargcount, code.co_kwonlyargcount, code.co_firstlineno, code.co_varnames,
                cellvars, hidden)
    for value in consts:
        out.append("const " + " ".join(const_tokens(value, [])))
    for inst in insts:
        out.append(instruction_line("I", inst))
    optimized, work = optimized_records(out, seq, consts, len(code.co_varnames))
    # The hook's constant cache does not know the unit's constants: a folded constant can
    # repeat one, which assemble_code_object's table cannot hold.
    if len({(type(v), repr(v)) for v in work}) == len(work):
        assembled_records(out, optimized, work, code, cellvars, hidden)
    final_records(out, code)
    out.append("end")
    if len(nested_seqs) == len(nested_codes):
        for child_seq, child_code in zip(nested_seqs, nested_codes):
            dump_nested(out, path, child_seq, child_code, positions)


def assembled_records(out, optimized, work, code, cellvars, hidden):
    metadata = {
        "name": code.co_name, "qualname": code.co_qualname,
        "consts": {const_key(v): i for i, v in enumerate(work)},
        "names": {n: i for i, n in enumerate(code.co_names)},
        "varnames": {n: i for i, n in enumerate(code.co_varnames)},
        "cellvars": {n: i for i, n in enumerate(cellvars)},
        "freevars": {n: i + len(cellvars) for i, n in enumerate(code.co_freevars)},
        "fasthidden": {n: True for n in hidden},
        "argcount": code.co_argcount, "posonlyargcount": code.co_posonlyargcount,
        "kwonlyargcount": code.co_kwonlyargcount, "firstlineno": code.co_firstlineno,
    }
    out.extend(isolated(lambda records: final_records(
        # The hook drops a reference to its file name: an immortal literal keeps that harmless.
        records, _testinternalcapi.assemble_code_object("<flowgraph>", optimized, metadata), "assembled", "a")))


def dump_file(path, out):
    with open(PREFIX + path, "rb") as f:
        dump_source(path, f.read(), out)


def dump_source(path, source, out):
    try:
        code = compile(source, path, "exec", dont_inherit=True)
        tree = ast.parse(source, path)
        if V >= (3, 13):
            seq, metadata = _testinternalcapi.compiler_codegen(tree, path, 0, 0)
        else:
            seq, metadata = _testinternalcapi.compiler_codegen(tree, path, 0)
    except (SyntaxError, ValueError, UnicodeError) as e:
        out.append("error " + hexs("%s: %s" % (type(e).__name__, e)))
        return
    consts = consts_of(metadata)
    insts = instructions_of(seq)
    unit_header(out, path, code, None, 0, 0, 0, 0, 1, code.co_varnames, code.co_cellvars)
    if V >= (3, 14) and has_module_annotations(tree):
        spliced = splice_annotations(insts, code, consts)
        if spliced is None:
            out.append("annotations")
        else:
            insts = spliced
    for value in consts:
        out.append("const " + " ".join(const_tokens(value, [])))
    for inst in insts:
        out.append(instruction_line("I", inst))
    # 3.12's optimize_cfg hook crashes on units with exception handlers: those are compared
    # with the compiled code object only.
    setups = {dis.opmap[n] for n in ("SETUP_FINALLY", "SETUP_CLEANUP", "SETUP_WITH")}
    if V >= (3, 13) or not any(inst[0] in setups for inst in insts):
        optimized_records(out, seq, consts, len(code.co_varnames))
    final_records(out, code)
    out.append("end")
    if NESTED and V >= (3, 13):
        nested_codes = [c for c in code.co_consts if isinstance(c, types.CodeType)]
        nested_seqs = seq.get_nested()
        if len(nested_seqs) == len(nested_codes):
            positions = constant_positions(tree)
            for child_seq, child_code in zip(nested_seqs, nested_codes):
                dump_nested(out, path, child_seq, child_code, positions)


NESTED = False


def set_nested(value):
    global NESTED
    NESTED = value


def main():
    global NESTED
    args = sys.argv[1:]
    if args and args[0] == "--nested":
        NESTED = True
        args = args[1:]
    out_path = PREFIX + args[0]
    files = []
    for arg in args[1:]:
        if arg.endswith(".list"):
            with open(PREFIX + arg) as f:
                files.extend(line.strip() for line in f if line.strip())
        else:
            files.append(arg)
    with open(out_path, "w") as f:
        for path in files:
            f.write("\n".join(dump_isolated(path, lambda out: dump_file(path, out))) + "\n")
            f.flush()


def dump_isolated(label, dump):
    """The records `dump` appends, made in a child process of its own: the test hooks of some
    releases corrupt the interpreter's state on some units, and a crash must cost one file,
    not the corpus."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        out = []
        try:
            dump(out)
        except Exception as e:  # a tool failure on one file must not stop the corpus
            out = ["error " + hexs("tool on %s: %s: %s" % (label, type(e).__name__, e))]
        with os.fdopen(write_end, "w") as w:
            w.write("\n".join(out))
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as r:
        text = r.read()
    _, status = os.waitpid(pid, 0)
    if status != 0:
        return ["error " + hexs("crashed (status %d) on %s" % (status, label))]
    return text.split("\n") if text else []


if __name__ == "__main__":
    main()
