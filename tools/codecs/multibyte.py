"""The multi-byte codecs for generate.py: reads dumps/multibyte_tables.txt (written by
dump_multibyte.py, whose docstring describes it) and the per-target name lists
dumps/multibyte_3.1X.txt, lays the byte trees out as compact tables and renders
src/source/multibyte_codec_tables_generated.cpp.

Layout: every node of every byte tree lists the bytes that continue a sequence (a span of
child node numbers) and the values of the other bytes as segments: a linear segment gives the
characters base + (byte - first); a pool segment gives pool entries from base on. A pool entry
is a character of the Basic Multilingual Plane, 0 for a byte that ends no sequence, or a mark
from 0xD800 on (the interpreters never decode to a surrogate): an index in the tree's block of
extra entries (characters beyond the plane, and pairs), character 0, or the four-byte and
make-up marks.
The pool is shared: a stretch of a node equal to a stretch already in the pool points there, so
a row of Shift-JIS reuses the rows of EUC-JP it is made of.
"""
import hashlib
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = "src/source/multibyte_codec_tables_generated.cpp"
TABLES = "multibyte_tables.txt"

CHILD, FOUR, MAKEUP = ("child",), ("four",), ("makeup",)
EXTRA_FIRST = 0xD800
NUL_MARK = 0xDFFC   # character 0 (0 itself means "no character")
FOUR_MARK = 0xDFFD
MAKEUP_MARK = 0xDFFE
EXTRA_LIMIT = NUL_MARK - EXTRA_FIRST  # extra entries a block may hold
# The codec the decoder names (CodecModule::EucJp) comes first.
NAMED_FIRST = ["euc_jp"]
LINEAR_MIN = 8    # shortest run of characters counting up that becomes a linear segment
MATCH_MIN = 16    # shortest stretch of the pool worth pointing to
GRAM = 6
GAP_MIN = 4       # a run of bytes ending no sequence this long splits a segment


# --- reading --------------------------------------------------------------------------------

def parse_value(word):
    if word == ">":
        return CHILD
    if word == "*4":
        return FOUR
    if word == "*8":
        return MAKEUP
    return "".join(chr(int(w, 16)) for w in word.split(","))


def parse_node(words, trees):
    """{byte: value} from the entry words of a node."""
    node = {}
    pos = 0
    for word in words:
        if len(word) > 3 and word[2] == ":":
            pos = int(word[:2], 16)
            word = word[3:]
        if word == "-":
            pos += 1
        elif word.startswith("="):
            owner, prefix, at, count = word[1:].split("@")
            other = trees[owner][b"" if prefix == "-" else bytes.fromhex(prefix)]
            at, count = int(at, 16), int(count, 16)
            for k in range(count):
                value = other.get(at + k)
                if value is not None:
                    node[pos + k] = value
            pos += count
        elif "+" in word:
            first, count = word.split("+")
            for k in range(int(count)):
                node[pos + k] = chr(int(first, 16) + k)
            pos += int(count)
        else:
            node[pos] = parse_value(word)
            pos += 1
    assert all(0 <= b <= 0xFF for b in node), "byte out of range"
    return node


def read_tables():
    """The dump as a dict: version, codecs {name: {kind, tree | iso2022 config}}, charsets,
    makeup, four."""
    with open(os.path.join(HERE, "dumps", TABLES)) as f:
        text = f.read()
    lines = text.split("\n")
    assert lines[0].startswith("version "), TABLES
    out = {"version": lines[0].split()[1], "codecs": {}, "charsets": {}, "makeup": {}, "four": [],
           "digest": hashlib.sha256("\n".join(lines[1:]).encode()).hexdigest()}
    trees = {}  # owner -> {prefix: node}
    owner, prefix, words = None, None, None

    def flush():
        if prefix is not None:
            trees[owner][prefix] = parse_node(words, trees)

    for line in lines[1:]:
        if not line:
            continue
        parts = line.split()
        head = parts[0]
        if head in ("codec", "charset", "single_shift", "node", "designate", "flags", "makeup", "four"):
            flush()
            prefix = None
        if head == "codec":
            name, kind = parts[1], parts[2]
            config = {"kind": kind}
            if kind == "iso2022":
                config.update(flags=[], designations=[], single_shifts=[])
            out["codecs"][name] = config
            if kind == "table":
                owner = name
                trees[owner] = {}
                config["tree"] = owner
        elif head == "charset":
            owner = parts[1]
            trees[owner] = {}
            out["charsets"][owner] = {"width": int(parts[2]), "tree": owner}
        elif head == "single_shift":
            codec, charset = parts[1], parts[2]
            owner = f"{codec}/g2/{charset}"
            trees[owner] = {}
            out["codecs"][codec]["single_shifts"].append((charset, owner))
        elif head == "node":
            prefix = b"" if parts[1] == "-" else bytes.fromhex(parts[1])
            words = []
        elif head == "designate":
            out["codecs"][parts[1]]["designations"].append((bytes.fromhex(parts[2]), int(parts[3]), parts[4]))
        elif head == "flags":
            out["codecs"][parts[1]]["flags"] = parts[2:]
        elif head == "makeup":
            out["makeup"][parts[2]] = {int(w[:2], 16): int(w[3:], 16) for w in parts[3:]}
        elif head == "four":
            out["four"].append(tuple(int(w, 16) for w in parts[2:5]))
        else:
            words.extend(parts)
    flush()
    for codec in out["codecs"].values():
        if codec["kind"] == "hz":
            codec["tree"] = "hz/gb"
    out["trees"] = trees
    check(out)
    return out


def check(dump):
    """What the C++ decoders assume of the trees."""
    trees = dump["trees"]
    for owner, tree in trees.items():
        for prefix, node in tree.items():
            for b, v in node.items():
                if v is CHILD:
                    assert prefix + bytes([b]) in tree, (owner, prefix, b)
                elif isinstance(v, str):
                    assert all(not 0xD800 <= ord(c) <= 0xDFFF for c in v), (owner, prefix, b)
    for name, codec in dump["codecs"].items():
        if codec["kind"] == "table":
            root = trees[codec["tree"]][b""]
            assert all(isinstance(root.get(b), str) or root.get(b) in (None, CHILD) for b in range(0x80)), name
    for name, cs in dump["charsets"].items():
        tree = trees[cs["tree"]]
        assert all(len(p) < cs["width"] for p in tree), name
        assert all(0x20 <= b <= 0x7F for b in tree[b""]) or name == "hz/gb", name
    makeup = dump["makeup"]
    assert set(makeup) == {"initial", "medial", "final"}
    assert all(0xA1 <= b <= 0xFE for table in makeup.values() for b in table)
    four = dump["four"]
    assert all(a[0] + a[1] <= b[0] for a, b in zip(four, four[1:]))


def read_names(version):
    """(interpreter version, {codec: alias keys}, tables digest) of one target."""
    found, codecs, digest = None, {}, None
    with open(os.path.join(HERE, "dumps", f"multibyte_{version}.txt")) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "version":
                found = words[1]
            elif words[0] == "codec":
                codecs[words[1]] = words[2:]
            elif words[0] == "tables":
                digest = words[1]
    if not found or not found.startswith(version + "."):
        raise SystemExit(f"multibyte_{version}.txt: dumped by {found}, not a {version} interpreter")
    return found, codecs, digest


# --- layout ---------------------------------------------------------------------------------

class Pool:
    def __init__(self):
        self.values = [0]  # offset 0 unused: a pool segment never starts there by accident
        self.index = {}

    def find(self, row, start, end):
        """The longest (offset, length) of the pool equal to row[start:...] up to end, or None."""
        if start + GRAM > end:
            return None
        key = tuple(row[start:start + GRAM])
        best = None
        for at in self.index.get(key, ()):
            n = GRAM
            while start + n < end and at + n < len(self.values) and self.values[at + n] == row[start + n]:
                n += 1
            if best is None or n > best[1]:
                best = (at, n)
        return best

    def append(self, values):
        at = len(self.values)
        self.values.extend(values)
        for i in range(max(at - GRAM + 1, 0), len(self.values) - GRAM + 1):
            self.index.setdefault(tuple(self.values[i:i + GRAM]), []).append(i)
        return at


class Layout:
    def __init__(self):
        self.pool = Pool()
        self.segments = []   # (first, last, linear, base)
        self.nodes = []      # (segment_begin, segment_count, child_first, child_last, child_begin)
        self.children = [0]  # node numbers; 0 means none (the first entry keeps spans off 0)
        self.extras = []     # (first, second)
        self.blocks = []     # [set of extra values, base] shared by trees
        self.roots = {}      # owner -> (root node, extra base)

    def extra_block(self, tree):
        values = set()
        for node in tree.values():
            for v in node.values():
                if isinstance(v, str) and (len(v) == 2 or ord(v) > 0xFFFF):
                    values.add(v)
        for block in self.blocks:
            if values <= block[0]:
                return block
        for block in self.blocks:
            if len(block[0] | values) <= EXTRA_LIMIT and block[2] is None:
                block[0] |= values
                return block
        block = [set(values), None, None]
        assert len(values) <= EXTRA_LIMIT
        self.blocks.append(block)
        return block

    def add_tree(self, owner, tree):
        block = self.extra_block(tree)
        self.roots[owner] = (tree, block)

    def finish(self):
        # Fix the extra blocks, then lay the trees out in the order they were added.
        for block in self.blocks:
            ordered = sorted(block[0], key=lambda v: [ord(c) for c in v])
            block[1] = len(self.extras)
            block[2] = {v: i for i, v in enumerate(ordered)}
            for v in ordered:
                self.extras.append((ord(v[0]), ord(v[1]) if len(v) == 2 else 0))
        laid = {}
        for owner, (tree, block) in self.roots.items():
            laid[owner] = (self.lay_tree(tree, block), block[1])
        self.roots = laid

    def code(self, v, block):
        if v is FOUR:
            return FOUR_MARK
        if v is MAKEUP:
            return MAKEUP_MARK
        if len(v) == 2 or ord(v) > 0xFFFF:
            return EXTRA_FIRST + block[2][v]
        return ord(v) or NUL_MARK

    def lay_tree(self, tree, block):
        numbers = {}

        def lay(prefix):
            node = tree[prefix]
            number = len(self.nodes)
            numbers[prefix] = number
            self.nodes.append(None)
            kids = sorted(b for b, v in node.items() if v is CHILD)
            child_numbers = {b: lay(prefix + bytes([b])) for b in kids}
            values = {b: self.code(v, block) for b, v in node.items() if v is not CHILD}
            seg_begin = len(self.segments)
            self.lay_values(values)
            if kids:
                child_first, child_last = kids[0], kids[-1]
                child_begin = len(self.children)
                self.children.extend(child_numbers.get(b, 0) for b in range(child_first, child_last + 1))
            else:
                child_first, child_last, child_begin = 1, 0, 0
            self.nodes[number] = (seg_begin, len(self.segments) - seg_begin, child_first, child_last, child_begin)
            return number

        return lay(b"")

    def lay_values(self, values):
        if not values:
            return
        lo, hi = min(values), max(values)
        row = [values.get(b, 0) for b in range(lo, hi + 1)]
        # Regions: split at long gaps.
        regions, start, b = [], None, 0
        while b < len(row):
            if row[b] == 0:
                n = 1
                while b + n < len(row) and row[b + n] == 0:
                    n += 1
                if n >= GAP_MIN and start is not None:
                    regions.append((start, b))
                    start = None
                b += n
                continue
            if start is None:
                start = b
            b += 1
        if start is not None:
            regions.append((start, len(row)))
        for start, end in regions:
            self.lay_region(row, start, end, lo)

    def lay_region(self, row, start, end, lo):
        pos, literal = start, None

        def flush(upto):
            nonlocal literal
            if literal is not None:
                # A literal stretch may already sit in the pool as a whole.
                chunk = row[literal:upto]
                found = self.pool.find(row, literal, upto) if upto - literal >= GRAM else None
                at = found[0] if found and found[1] == upto - literal else self.pool.append(chunk)
                self.segments.append((lo + literal, lo + upto - 1, False, at))
                literal = None

        while pos < end:
            # Characters counting up.
            n = 1
            if 0 < row[pos] < EXTRA_FIRST:
                while pos + n < end and row[pos + n] == row[pos] + n:
                    n += 1
            if n >= LINEAR_MIN:
                flush(pos)
                self.segments.append((lo + pos, lo + pos + n - 1, True, row[pos]))
                pos += n
                continue
            found = self.pool.find(row, pos, end)
            if found and found[1] >= MATCH_MIN:
                flush(pos)
                at, n = found
                self.segments.append((lo + pos, lo + pos + n - 1, False, at))
                pos += n
                continue
            if literal is None:
                literal = pos
            pos += 1
        flush(end)


# --- rendering ------------------------------------------------------------------------------

def cpp_array(ctype, name, values, per_line, fmt):
    out = [f"constexpr {ctype} {name}[{len(values)}] = {{"]
    for i in range(0, len(values), per_line):
        out.append("    " + " ".join(fmt(v) + "," for v in values[i:i + per_line]))
    out.append("};")
    return out


def cpp_bytes(data):
    return '"' + "".join(f"\\x{b:02X}" if b < 0x20 or b >= 0x7F or chr(b) in '"\\?' else chr(b)
                         for b in data) + '"'


FLAG_BITS = {"no_shift": 1, "g2": 2, "jisx0208_ext": 4}


def codec_order(dump):
    names = list(dump["codecs"])
    return NAMED_FIRST + [n for n in names if n not in NAMED_FIRST]


def name_table(per_target, order):
    """[(name, codec index, targets mask, is alias key)] sorted by bytes, then codec: a name
    that leads to one codec on some targets and another on others (3.15 moved the Korean
    names from euc_kr to cp949) has an entry for each."""
    names = {}
    for target, (_, codecs, _) in enumerate(per_target):
        for index, module in enumerate(order):
            if module not in codecs:
                continue
            for name, is_key in [(k, True) for k in codecs[module]] + [(module, False)]:
                entry = names.setdefault((name, index), [0, is_key])
                entry[0] |= 1 << target
                entry[1] = entry[1] or is_key
    for (name, index), (mask, _) in names.items():
        for (other, other_index), (other_mask, _) in names.items():
            assert other != name or other_index == index or not mask & other_mask, name
    return [(n, i, *names[(n, i)]) for n, i in sorted(names, key=lambda k: (k[0].encode(), k[1]))]


def render(versions):
    dump = read_tables()
    per_target = [read_names(v) for v in versions]
    for version, (found, _, digest) in zip(versions, per_target):
        if digest != dump["digest"]:
            raise SystemExit(f"multibyte_{version}.txt: CPython {found} decodes otherwise than {TABLES} "
                             f"(tables {digest}, dump {dump['digest']})")
    order = codec_order(dump)
    assert set(order) == set().union(*(set(c) for _, c, _ in per_target)), "codecs differ from the names"

    layout = Layout()
    trees = dump["trees"]
    # Every tree: the table codecs', the charsets (HZ's GB mode among them) and the single shifts.
    owners = ([dump["codecs"][n]["tree"] for n in order if dump["codecs"][n]["kind"] == "table"]
              + list(dump["charsets"])
              + [owner for n in order for _, owner in dump["codecs"][n].get("single_shifts", [])])
    # The EUC, GB2312 and Big5 rows first: the other codecs' rows are made of theirs.
    base_first = sorted(owners, key=lambda o: 0 if o.startswith("euc") or o in ("gb2312", "big5") else 1)
    for owner in base_first:
        layout.add_tree(owner, trees[owner])
    layout.finish()
    roots = layout.roots

    lines = [f"// Generated by `python3 tools/codecs/generate.py .` from tools/codecs/dumps/; do not edit.",
             "// The multi-byte source codecs (Japanese, Korean and Chinese) as byte trees, from CPython "
             f"{dump['version']};",
             "// " + ", ".join(f"{v} from CPython {found}" for v, (found, _, _) in zip(versions, per_target))
             + " decode alike.",
             '#include "source/multibyte_codec_tables.h"', "", "namespace tulo::source::tables {", "",
             "namespace {", ""]
    lines += cpp_array("uint16_t", "kPool", layout.pool.values, 12, lambda v: f"0x{v:04X}") + [""]
    lines += cpp_array("MbSegment", "kSegments", layout.segments, 4,
                       lambda s: f"{{0x{s[0]:02X}, 0x{s[1]:02X}, {'true' if s[2] else 'false'}, 0x{s[3]:X}}}") + [""]
    lines += cpp_array("MbNode", "kNodes", layout.nodes, 4,
                       lambda n: f"{{{n[0]}, {n[1]}, 0x{n[2]:02X}, 0x{n[3]:02X}, {n[4]}}}") + [""]
    lines += cpp_array("uint16_t", "kChildren", layout.children, 16, str) + [""]
    lines += cpp_array("MbExtra", "kExtras", layout.extras, 4, lambda e: f"{{0x{e[0]:X}, 0x{e[1]:X}}}") + [""]

    def tree_ref(owner):
        root, base = roots[owner]
        return f"{{{root}, {base}}}"

    charset_index = {name: i for i, name in enumerate(dump["charsets"])}
    lines.append(f"constexpr MbCharset kCharsets[{len(charset_index)}] = {{")
    for name, cs in dump["charsets"].items():
        lines.append(f"    {{{tree_ref(cs['tree'])}, {cs['width']}}},  // {name}")
    lines += ["};", ""]
    # Designations and single shifts, per ISO-2022 codec.
    iso_rows = []
    for name in order:
        codec = dump["codecs"][name]
        if codec["kind"] != "iso2022":
            continue
        ident = "k" + "".join(p.title() for p in name.split("_"))
        lines.append(f"constexpr Iso2022Designation {ident}Designations[] = {{")
        for escape, g, charset in codec["designations"]:
            cs = "kAsciiCharset" if charset == "ascii" else str(charset_index[charset])
            lines.append(f"    {{{cpp_bytes(escape)}, {g}, {cs}}},")
        lines += ["};"]
        shifts = "{}"
        if codec["single_shifts"]:
            lines.append(f"constexpr Iso2022SingleShift {ident}SingleShifts[] = {{")
            for charset, owner in codec["single_shifts"]:
                cs = "kAsciiCharset" if charset == "ascii" else str(charset_index[charset])
                lines.append(f"    {{{cs}, {tree_ref(owner)}}},")
            lines += ["};"]
            shifts = f"{ident}SingleShifts"
        flags = sum(FLAG_BITS[f] for f in codec["flags"])
        iso_rows.append(f"    {{{flags}, {ident}Designations, {shifts}}},  // {name}")
        lines.append("")
    lines += [f"constexpr Iso2022Config kIso2022[{len(iso_rows)}] = {{"] + iso_rows + ["};", ""]

    codec_rows, iso_count = [], 0
    kinds = {"table": "MbKind::Table", "iso2022": "MbKind::Iso2022", "hz": "MbKind::Hz"}
    for name in order:
        codec = dump["codecs"][name]
        kind = codec["kind"]
        tree = tree_ref(codec["tree"]) if kind in ("table", "hz") else "{0, 0}"
        config = 0
        if kind == "iso2022":
            config, iso_count = iso_count, iso_count + 1
        root = trees[codec["tree"]][b""] if kind == "table" else {}
        ascii_identity = kind == "table" and all(root.get(b) == chr(b) for b in range(0x80))
        special = {"gb18030": "MbSpecial::Gb18030Four", "euc_kr": "MbSpecial::EucKrMakeup"}.get(name, "MbSpecial::None")
        codec_rows.append(f'    {{"{name}", {kinds[kind]}, {tree}, {config}, {"true" if ascii_identity else "false"}, '
                          f"{special}}},")
    lines += [f"constexpr MbCodec kMbCodecs[{len(order)}] = {{"] + codec_rows + ["};", ""]

    names = name_table(per_target, order)
    lines.append(f"constexpr CodecName kMbNames[{len(names)}] = {{")
    for name, index, mask, is_key in names:
        lines.append(f'    {{"{name}", {index}, 0x{mask:x}, {"true" if is_key else "false"}}},')
    lines += ["};", ""]

    makeup = dump["makeup"]
    for part in ("initial", "medial", "final"):
        values = [makeup[part].get(b, 0xFF) for b in range(0xA1, 0xFF)]
        lines += cpp_array("uint8_t", f"kMakeup{part.title()}", values, 16, str) + [""]
    lines += cpp_array("Gb18030Range", "kFour", dump["four"], 4,
                       lambda r: f"{{0x{r[0]:X}, 0x{r[1]:X}, 0x{r[2]:X}}}") + [""]
    lines += ["}  // namespace", "",
              "const MultiByteTables kMultiByte = {",
              "    kPool, kSegments, kNodes, kChildren, kExtras, kCharsets, kIso2022, kMbCodecs, kMbNames,",
              "    kMakeupInitial, kMakeupMedial, kMakeupFinal, kFour,",
              "};", "", "}  // namespace tulo::source::tables", ""]
    stats = (f"pool {len(layout.pool.values)}, segments {len(layout.segments)}, nodes {len(layout.nodes)}, "
             f"children {len(layout.children)}, extras {len(layout.extras)}")
    return "\n".join(lines), order, stats
