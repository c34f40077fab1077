"""Dumps, for every code object of the given Python sources (nested ones too), what the flow
graph hands the final layout: the instruction list without EXTENDED_ARG and CACHE units, jump
targets as labels, each instruction's location and exception handler, and the code object's
other fields; plus the bytes CPython wrote, for `assemble_check` to compare.

Runs inside a reference interpreter (tools/target_python.sh VERSION dump_units.py ...):

    dump_units.py OUT ROOT_OR_FILE...

Output: one text record per code object; strings are written as hexadecimal UTF-8
(surrogates kept), so every line splits on spaces.

    unit <firstlineno>
    name <hex> <hex qualname> <hex filename>
    counts <argcount> <posonly> <kwonly> <stacksize> <flags>
    names <n> <hex>...
    locals <n> (<hex name> <kind>)...
    consts <n> <hex description>...
    labels <n> <instruction index>...
    insts <n>
    <opname> <oparg | Llabel> <line> <end line> <col> <end col> <handler label> <depth> <lasti>
    ...
    code <hex>
    linetable <hex>
    exctable <hex>
    end

A jump names its target's label (END_ASYNC_FOR: the SEND of its loop, as CPython's code
generator has it); <handler label> is -1 for an instruction no handler covers, and <depth> is
the handler's start depth: the table's depth plus the offset of the raising instruction (lasti)
plus the exception. Locations come from co_positions(), -1 for None.
"""
import dis
import marshal
import os
import struct
import sys
import warnings

EXTENDED_ARG = dis.opmap["EXTENDED_ARG"]
CACHE = dis.opmap["CACHE"]
BACKWARD = {dis.opmap[n] for n in ("JUMP_BACKWARD", "JUMP_BACKWARD_NO_INTERRUPT") if n in dis.opmap}
END_ASYNC_FOR = dis.opmap.get("END_ASYNC_FOR")
SEND = dis.opmap.get("SEND")
JUMPS = set(dis.hasjrel) | set(getattr(dis, "hasjabs", ())) | set(getattr(dis, "hasjump", ()))
_caches = dis._inline_cache_entries


def cache_count(op):
    if hasattr(_caches, "get"):
        return _caches.get(dis.opname[op], 0)
    return _caches[op]


def hx(text):
    return text.encode("utf-8", "surrogatepass").hex() or "-"


# --- the local-plus names and kinds, read from the code object's marshal form ---------------

class _Reader:
    """A small marshal reader: enough for a code object whose constants were emptied."""

    def __init__(self, data):
        self.d, self.i, self.refs = data, 0, []

    def u8(self):
        v = self.d[self.i]
        self.i += 1
        return v

    def i32(self):
        v = struct.unpack_from("<i", self.d, self.i)[0]
        self.i += 4
        return v

    def take(self, n):
        v = self.d[self.i:self.i + n]
        self.i += n
        return v

    def obj(self):
        code = self.u8()
        flag, t = code & 0x80, chr(code & 0x7F)
        slot = None
        if flag:
            slot = len(self.refs)
            self.refs.append(None)
        if t == "r":
            return self.refs[struct.unpack("<I", self.take(4))[0]]
        if t == "N":
            v = None
        elif t == "i":
            v = self.i32()
        elif t in "sauAt":
            n = struct.unpack("<I", self.take(4))[0]
            raw = self.take(n)
            v = raw if t == "s" else raw.decode("utf-8" if t in "ut" else "latin-1", "surrogatepass")
        elif t in "zZ":
            v = self.take(self.u8()).decode("latin-1")
        elif t in ")(":
            n = self.u8() if t == ")" else struct.unpack("<I", self.take(4))[0]
            if slot is not None:
                # A tuple may contain references to itself only through code objects; none here.
                pass
            v = tuple(self.obj() for _ in range(n))
        elif t == "c":
            header = [self.i32() for _ in range(5)]
            fields = [self.obj() for _ in range(8)]
            first = self.i32()
            tail = [self.obj() for _ in range(2)]
            v = (header, fields, first, tail)
        else:
            raise ValueError(f"marshal type {t!r} not expected")
        if slot is not None:
            self.refs[slot] = v
        return v


def localsplus(co):
    header, fields, _, _ = _Reader(marshal.dumps(co.replace(co_consts=()))).obj()
    names, kinds = fields[3], fields[4]
    return list(names), list(kinds)


# --- constants: a stable description, only compared as passed through ----------------------

def describe(value):
    if isinstance(value, type(describe.__code__)):
        return f"code {value.co_qualname}"
    if isinstance(value, tuple):
        return "(" + ", ".join(describe(v) for v in value) + ")"
    if isinstance(value, frozenset):
        return "frozenset(" + ", ".join(sorted(describe(v) for v in value)) + ")"
    return f"{type(value).__name__} {value!r}"


# --- the instruction list ------------------------------------------------------------------

def parse_exception_table(co):
    return [(e.start // 2, e.end // 2, e.target // 2, e.depth, e.lasti)
            for e in dis._parse_exception_table(co)]


def dis_jump_targets(co):
    """Jump targets in code units as dis.py computes them, keyed by the opcode's unit."""
    targets = {}
    for ins in dis.get_instructions(co):
        if ins.opcode in JUMPS or ins.opcode == END_ASYNC_FOR:
            target = getattr(ins, "jump_target", None)
            if target is None:
                target = ins.argval
            if isinstance(target, int):
                targets[ins.offset // 2] = target // 2
    return targets


class DumpError(Exception):
    pass


def instructions(co):
    code = co.co_code
    units = len(code) // 2
    positions = list(co.co_positions())
    out = []  # [op, oparg, start, end (after caches)]
    i = 0
    while i < units:
        start, ext = i, 0
        while code[2 * i] == EXTENDED_ARG:
            ext = (ext << 8) | code[2 * i + 1]
            i += 1
        op, arg = code[2 * i], (ext << 8) | code[2 * i + 1]
        op_unit = i
        i += 1
        for _ in range(cache_count(op)):
            if code[2 * i] != CACHE or code[2 * i + 1] != 0:
                raise DumpError(f"unit {i}: cache expected")
            i += 1
        for u in range(start, i):
            if positions[u] != positions[op_unit]:
                raise DumpError(f"unit {u}: location differs inside one instruction")
        out.append([op, arg, start, i, op_unit])
    return out, positions


def dump_unit(co, write):
    insts, positions = instructions(co)
    starts = {ins[2]: k for k, ins in enumerate(insts)}
    dis_targets = dis_jump_targets(co)
    jump_target = {}
    for k, (op, arg, start, end, op_unit) in enumerate(insts):
        if op not in JUMPS or op == END_ASYNC_FOR:
            continue
        target = end - arg if op in BACKWARD else end + arg
        if dis_targets.get(op_unit, target) != target:
            raise DumpError(f"jump at {start}: {target} but dis says {dis_targets[op_unit]}")
        jump_target[k] = target
    table = parse_exception_table(co)
    for k, (op, arg, start, end, op_unit) in enumerate(insts):
        if op == END_ASYNC_FOR and END_ASYNC_FOR in JUMPS:
            # CPython's code generator points END_ASYNC_FOR at the SEND of its loop: the SEND
            # whose exceptions it handles. (The bytes encode a distance from a fixed number of
            # units after that SEND, which dis shows as the target.)
            sends = [u for (s, e, target, depth, lasti) in table if target == start
                     for u in range(s, e) if u in starts and insts[starts[u]][0] == SEND]
            if len(sends) != 1:
                raise DumpError(f"END_ASYNC_FOR at {start}: {len(sends)} SENDs hand it their exceptions")
            jump_target[k] = sends[0]
    label_units = sorted(set(jump_target.values()) | {e[2] for e in table})
    labels = {}
    for unit in label_units:
        if unit not in starts:
            raise DumpError(f"label at unit {unit} is not an instruction start")
        labels[unit] = len(labels)
    handler = [(-1, -1, 0)] * len(insts)
    for (s, e, target, depth, lasti) in table:
        for u in (s, e):
            if u not in starts and u != len(co.co_code) // 2:
                raise DumpError(f"exception entry bound {u} inside an instruction")
        k = starts[s]
        while k < len(insts) and insts[k][2] < e:
            # The handler block's start depth: the entry's depth, then the offset of the raising
            # instruction when lasti is kept, then the exception.
            handler[k] = (labels[target], depth + 1 + int(lasti), int(lasti))
            k += 1

    lp_names, lp_kinds = localsplus(co)
    write(f"unit {co.co_firstlineno}\n")
    write(f"name {hx(co.co_name)} {hx(co.co_qualname)} {hx(co.co_filename)}\n")
    write(f"counts {co.co_argcount} {co.co_posonlyargcount} {co.co_kwonlyargcount} "
          f"{co.co_stacksize} {co.co_flags}\n")
    write(f"names {len(co.co_names)} {' '.join(hx(n) for n in co.co_names)}\n")
    write(f"locals {len(lp_names)} {' '.join(f'{hx(n)} {k}' for n, k in zip(lp_names, lp_kinds))}\n")
    write(f"consts {len(co.co_consts)} {' '.join(hx(describe(c)) for c in co.co_consts)}\n")
    write(f"labels {len(labels)} {' '.join(str(starts[u]) for u in label_units)}\n")
    write(f"insts {len(insts)}\n")
    lines = []
    for k, (op, arg, start, end, op_unit) in enumerate(insts):
        oparg = f"L{labels[jump_target[k]]}" if k in jump_target else str(arg)
        loc = " ".join("-1" if v is None else str(v) for v in positions[op_unit])
        h = handler[k]
        lines.append(f"{dis.opname[op]} {oparg} {loc} {h[0]} {h[1]} {h[2]}\n")
    write("".join(lines))
    write(f"code {co.co_code.hex() or '-'}\n")
    write(f"linetable {co.co_linetable.hex() or '-'}\n")
    write(f"exctable {co.co_exceptiontable.hex() or '-'}\n")
    write("end\n")


def walk_code(co):
    yield co
    for c in co.co_consts:
        if isinstance(c, type(co)):
            yield from walk_code(c)


def host(path):
    """pyodide sees the host's file system under /host."""
    if sys.platform == "emscripten" and os.path.isabs(path) and not path.startswith("/host/"):
        return "/host" + path
    return path


def sources(roots):
    for root in map(host, roots):
        if os.path.isfile(root):
            yield root
            continue
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = sorted(d for d in dirnames if d != "site-packages")
            for name in sorted(filenames):
                if name.endswith(".py"):
                    yield os.path.join(dirpath, name)


def main():
    warnings.simplefilter("ignore")
    out_path, roots = sys.argv[1], sys.argv[2:]
    files = units = failed = 0
    with open(host(out_path), "w") as out:
        for path in sources(roots):
            try:
                with open(path, "rb") as f:
                    source = f.read()
                name = path[len("/host"):] if path.startswith("/host/") else path
                module = compile(source, name, "exec", dont_inherit=True)
            except (OSError, SyntaxError, ValueError):
                continue
            files += 1
            for co in walk_code(module):
                try:
                    dump_unit(co, out.write)
                    units += 1
                except DumpError as e:
                    failed += 1
                    print(f"{path}: {co.co_qualname}: {e}", file=sys.stderr)
    print(f"{sys.version.split()[0]}: {files} files, {units} code objects dumped, {failed} not dumpable")


if __name__ == "__main__":
    main()
