"""Mutations of real source files: each is one file of a library with one small mistake of the
kinds people make while editing, for measure.py --mutations.

  mutate(files, count, seed) -> [(text, kind)]
  mutations.py LISTFILE COUNT SEED     (run inside a target's interpreter: one JSON line
                                        [kind, text] per mutation, on standard output)

Each mutation takes a file (chosen at random among the .py files given: UTF-8 ones without
another coding declaration, which the running interpreter compiles and tokenizes) and changes
one place of it, picked at random among those of its kind, the kinds taken in turn (KINDS):

  token deleted        a name, number, string or operator removed
  tokens swapped       two adjacent tokens of one line exchanged
  token inserted       a token of the same file put before another one
  indentation broken   a statement line's indentation widened by 1 to 4 columns, narrowed, or removed
  string left open     a string's closing quote (or three) removed
  number broken        a number given a trailing `_`, a double `_`, a letter, a leading `0`, or
                       an exponent without digits
  keyword misplaced    a keyword put before a token, or in the place of a name
  file truncated       the text cut at a random character (as a save or a copy cut short)
  bracket removed      one `(`, `)`, `[`, `]`, `{` or `}` removed
  bracket doubled      one of them written twice
  decorator moved      a decorator's line moved before another line of the file, or to its end
  non-ASCII character  a character such as `\u20ac`, `\u00e9`, a no-break or zero-width space or a
                       typographic quote put at a random place (in code, a string or a comment)
  f-string broken      an f-string's field left open, emptied, given a stray `}` or `!` or a line
                       break, or the f-string's closing quote removed
  lines joined         a logical line and the next joined by a space (its line break and the next
                       line's indentation removed)
  colon removed        the `:` that ends a block's header removed
  comment opened       a comment's `#` removed
  `=` for `==`         an `==` of a condition (of `if`, `elif`, `while`, `assert`, or after an `if`
                       of a comprehension or conditional expression) written `=`
  comma removed        a `,` between the items of a call's arguments or of a display (a tuple in
                       parentheses, a list, a set or dict) removed
  f-string brace       a `{` put into an f-string's literal text, or a field's closing `}` removed
  with colon removed   the `:` of a `with ... as ...` header removed
  token duplicated     a name, number or operator (not a bracket) written twice
  keyword inserted     a keyword put between two tokens of a line
  indentation off      a statement line's indentation one column wider or narrower, or a tab in
                       place of its spaces (before it where it has none)
  comment line broken  a token removed from a line that ends in a comment
  clause declared      `global NAME` (or `nonlocal NAME` in a nested function) put first into one
                       clause of a function's compound statement (a `try` with handlers and
                       `else`, a loop with `else`, an `if` with `else`), NAME a name the function
                       uses in another clause
  target parenthesised an annotated assignment's target, or the attribute or subscript target of
                       a plain assignment made an annotated one (`: int`), with a part of it from
                       its start (its primary, the primary with some of its trailers, or the
                       whole) put in one or two pairs of parentheses

The same files, count, seed and interpreter give the same mutations: measure.py runs this in
each target's own interpreter over its own library, so the tokens are the target's.
"""
import ast
import bisect
import io
import json
import keyword
import random
import re
import sys
import tokenize

KINDS = ["token deleted", "tokens swapped", "token inserted", "indentation broken", "string left open",
         "number broken", "keyword misplaced", "file truncated", "bracket removed", "bracket doubled",
         "decorator moved", "non-ASCII character", "f-string broken", "lines joined", "colon removed",
         "comment opened", "`=` for `==`", "comma removed", "f-string brace", "with colon removed",
         "token duplicated", "keyword inserted", "indentation off", "comment line broken", "clause declared",
         "target parenthesised"]

CODING = re.compile(rb"^[ \t\f]*#.*?coding[:=][ \t]*([-\w.]+)")
SIGNIFICANT = (tokenize.NAME, tokenize.NUMBER, tokenize.STRING, tokenize.OP)
KEYWORDS = [k for k in keyword.kwlist if k not in ("None", "True", "False")]
BRACKETS = "()[]{}"
# Characters that find their way into code: a currency sign, accented letters, a no-break space,
# a zero-width space, typographic quotes and dashes, a Greek letter, an ellipsis.
NON_ASCII = ["\u20ac", "\u00e9", "\u00a0", "\u200b", "\u2019", "\u201c", "\u2013", "\u03bb", "\u2026", "\u00b7"]
FSTRING_START = getattr(tokenize, "FSTRING_START", None)
FSTRING_END = getattr(tokenize, "FSTRING_END", None)


class Source:
    """A file's text, its lines' offsets and its tokens (type, start offset, end offset, text)."""

    def __init__(self, text):
        self.text = text
        # Lines as the tokenizer reads them: ended by "\n" alone.
        self.line_starts = [0] + [m.end() for m in re.finditer("\n", text)]
        self.tokens = []
        self.line_firsts = []  # offsets of the first token of each logical line
        self.newlines = []  # (start, end) of each logical line's break
        self.comments = []  # start of each comment
        self.header_colons = []  # start of each `:` that ends a logical line
        self.decorators = []  # (start of the line, end of the logical line) of each decorator
        self.fstrings = []  # (start, end, [offsets of `{` and `}` in it]) of each outermost f-string
        self.lines = []  # the indices in self.tokens of each logical line's first and last token
        self.header_lines = []  # the index in self.lines of the line each header colon ends
        self.commented = []  # the tokens of each physical line that ends in a comment
        first = True
        last = None
        open_fstrings = []
        previous = None  # the token before this one, of any type
        for t in tokenize.generate_tokens(io.StringIO(text).readline):
            start, end = self.offset(t.start), self.offset(t.end)
            if t.type in (tokenize.NL, tokenize.NEWLINE) and previous is not None and previous.type == tokenize.COMMENT:
                row = previous.start[0]
                n = len(self.tokens)
                while n > 0 and self.row(self.tokens[n - 1][1]) == row:
                    n -= 1
                if n < len(self.tokens):
                    self.commented.append(self.tokens[n:])
            previous = t
            if t.type == FSTRING_START:
                open_fstrings.append((start, []))
            elif t.type == FSTRING_END and open_fstrings:
                begin, braces = open_fstrings.pop()
                if not open_fstrings:
                    self.fstrings.append((begin, end, braces))
            elif t.type == tokenize.OP and t.string in "{}" and open_fstrings:
                open_fstrings[0][1].append(start)
            if t.type == tokenize.COMMENT:
                self.comments.append(start)
            if t.type == tokenize.NEWLINE:
                if last is not None and last[0] == tokenize.OP and last[3] == ":":
                    self.header_colons.append(last[1])
                    self.header_lines.append(len(self.lines) - 1)
                if self.line_firsts and self.text[self.line_firsts[-1]] == "@":
                    self.decorators.append((self.text.rfind("\n", 0, self.line_firsts[-1]) + 1, end))
                self.newlines.append((start, end))
            if t.type in (tokenize.NEWLINE, tokenize.INDENT, tokenize.DEDENT):
                first = True
                continue
            if t.type not in SIGNIFICANT:
                continue
            last = (t.type, start, end, t.string)
            self.tokens.append(last)
            if first:
                self.line_firsts.append(start)
                self.lines.append([len(self.tokens) - 1, len(self.tokens) - 1])
                first = False
            else:
                self.lines[-1][1] = len(self.tokens) - 1

    def offset(self, position):
        row, column = position
        return self.line_starts[row - 1] + column

    def row(self, offset):
        """The 1-based physical line of an offset."""
        return bisect.bisect_right(self.line_starts, offset)

    def line_tokens(self, index):
        first, last = self.lines[index]
        return self.tokens[first:last + 1]

    def replace(self, start, end, new):
        return self.text[:start] + new + self.text[end:]


def readable(path):
    """The file's text, or None where it is not UTF-8 or declares another coding, or the
    running interpreter does not compile it."""
    with open(path, "rb") as f:
        data = f.read()
    for line in data.splitlines()[:2]:
        m = CODING.match(line)
        if m and m.group(1).lower().replace(b"_", b"-") not in (b"utf-8", b"utf8"):
            return None
    try:
        text = data.decode("utf-8")
        compile(data, path, "exec", dont_inherit=True)
    except (UnicodeDecodeError, SyntaxError, ValueError, RecursionError, MemoryError, OverflowError):
        return None
    return text[1:] if text.startswith("\ufeff") else text


def remove_one(src, rng, tokens):
    """The text without one of the tokens, or None where there is none."""
    if not tokens:
        return None
    _, start, end, _ = rng.choice(tokens)
    return src.replace(start, end, "")


def delete_token(src, rng):
    return remove_one(src, rng, src.tokens)


def swap_tokens(src, rng):
    pairs = [(a, b) for a, b in zip(src.tokens, src.tokens[1:])
             if src.text.count("\n", a[2], b[1]) == 0 and a[3] != b[3]]
    if not pairs:
        return None
    a, b = rng.choice(pairs)
    return src.text[:a[1]] + b[3] + src.text[a[2]:b[1]] + a[3] + src.text[b[2]:]


def insert_token(src, rng):
    _, _, _, text = rng.choice(src.tokens)
    _, start, _, _ = rng.choice(src.tokens)
    return src.replace(start, start, spaced(src, start, text))


def spaced(src, at, text):
    """`text` with a space after it, and one before it where the text before `at` ends in none."""
    return ("" if at == 0 or src.text[at - 1].isspace() else " ") + text + " "


def break_indentation(src, rng):
    start = rng.choice(src.line_firsts)
    line_start = src.text.rfind("\n", 0, start) + 1
    width = start - line_start
    how = rng.randrange(3)
    if how == 0 or width == 0:
        return src.replace(line_start, line_start, " " * rng.randint(1, 4))
    if how == 1:
        return src.replace(line_start, line_start + rng.randint(1, width), "")
    return src.replace(line_start, start, "")


def open_string(src, rng):
    strings = [t for t in src.tokens if t[0] == tokenize.STRING]
    if not strings:
        return None
    _, start, end, text = rng.choice(strings)
    quote = 3 if text.endswith(('"""', "'''")) and len(text) >= 6 else 1
    return src.replace(end - quote, end, "")


def break_number(src, rng):
    numbers = [t for t in src.tokens if t[0] == tokenize.NUMBER]
    if not numbers:
        return None
    _, start, end, text = rng.choice(numbers)
    how = rng.randrange(5)
    if how == 0:
        new = text + "_"
    elif how == 1:
        new = text[:1] + "__" + text[1:] if len(text) > 1 else text + "__"
    elif how == 2:
        new = text + rng.choice("lxgqz")
    elif how == 3:
        new = "0" + text
    else:
        new = text + "e"
    return src.replace(start, end, new)


def misplace_keyword(src, rng):
    word = rng.choice(KEYWORDS)
    if rng.randrange(2):
        _, start, _, _ = rng.choice(src.tokens)
        return src.replace(start, start, spaced(src, start, word))
    names = [t for t in src.tokens if t[0] == tokenize.NAME and not keyword.iskeyword(t[3])]
    if not names:
        return None
    _, start, end, _ = rng.choice(names)
    return src.replace(start, end, word)


def truncate(src, rng):
    return src.text[:rng.randrange(1, len(src.text))] if len(src.text) > 1 else None


def brackets(src):
    return [t for t in src.tokens if t[0] == tokenize.OP and t[3] in BRACKETS]


def remove_bracket(src, rng):
    return remove_one(src, rng, brackets(src))


def double_bracket(src, rng):
    found = brackets(src)
    if not found:
        return None
    _, start, end, text = rng.choice(found)
    return src.replace(start, end, text * 2)


def move_decorator(src, rng):
    if not src.decorators:
        return None
    start, end = rng.choice(src.decorators)
    rest = src.text[:start] + src.text[end:]
    lines = [0] + [m.end() for m in re.finditer("\n", rest)]
    at = len(rest) if rng.randrange(8) == 0 else rng.choice(lines)
    line = src.text[start:end] if src.text[start:end].endswith("\n") else src.text[start:end] + "\n"
    if at == len(rest) and rest and not rest.endswith("\n"):
        line = "\n" + line
    return rest[:at] + line + rest[at:]


def insert_non_ascii(src, rng):
    at = rng.randrange(len(src.text) + 1)
    return src.replace(at, at, rng.choice(NON_ASCII))


def quoting(src, start, end):
    """Where the literal text of the f-string from start to end begins, and its quote's length."""
    opener = src.text.find(src.text[end - 1], start)  # the first quote
    quote = 3 if src.text[end - 3:end] in ('"""', "\'\'\'") and end - opener >= 6 else 1
    return opener + quote, quote


def break_fstring(src, rng):
    if not src.fstrings:
        return None
    start, end, braces = rng.choice(src.fstrings)
    literal, quote = quoting(src, start, end)
    closing = [b for b in braces if src.text[b] == "}"]
    opening = [b for b in braces if src.text[b] == "{"]
    how = rng.randrange(6)
    if how == 0 and closing:  # a field left open
        at = rng.choice(closing)
        return src.replace(at, at + 1, "")
    if how == 1 and opening:  # a field's expression removed
        at = rng.choice(opening)
        depth = 0
        for b in braces:
            if b < at:
                continue
            depth += 1 if src.text[b] == "{" else -1
            if depth == 0:
                return src.replace(at + 1, b, "")
        return None
    if how == 2:  # a stray `}`
        return src.replace(literal, literal, "}")
    if how == 3 and closing:  # a conversion without its character
        at = rng.choice(closing)
        return src.replace(at, at, "!")
    if how == 4 and opening and quote == 1:  # a line break in a field
        at = rng.choice(opening) + 1
        return src.replace(at, at, "\n")
    return src.replace(end - quote, end, "")  # the closing quote removed


def join_lines(src, rng):
    breaks = [(s, e) for s, e in src.newlines if e < len(src.text) and src.text[s:e] in ("\n", "\r\n")]
    if not breaks:
        return None
    start, end = rng.choice(breaks)
    rest = end
    while rest < len(src.text) and src.text[rest] in " \t\f":
        rest += 1
    if rest == len(src.text) or src.text[rest] in "\r\n":
        return None  # a blank line: nothing joined
    return src.text[:start] + " " + src.text[rest:]


def remove_colon(src, rng):
    if not src.header_colons:
        return None
    at = rng.choice(src.header_colons)
    return src.replace(at, at + 1, "")


def open_comment(src, rng):
    if not src.comments:
        return None
    at = rng.choice(src.comments)
    return src.replace(at, at + 1, "")


CONDITIONS = ("if", "elif", "while", "assert")


def equals_for_equality(src, rng):
    found = []
    for index in range(len(src.lines)):
        seen_condition = False
        for t in src.line_tokens(index):
            if t[0] == tokenize.NAME and t[3] in CONDITIONS:
                seen_condition = True
            elif seen_condition and t[0] == tokenize.OP and t[3] == "==":
                found.append(t)
    if not found:
        return None
    _, start, end, _ = rng.choice(found)
    return src.replace(start, end, "=")


def item_commas(src):
    """The commas between a call's arguments or a display's items."""
    out = []
    for index in range(len(src.lines)):
        tokens = src.line_tokens(index)
        if tokens[0][3] in ("import", "from"):
            continue
        stack = []  # per open bracket: do its commas separate a call's arguments or a display's items?
        for i, t in enumerate(tokens):
            if t[0] != tokenize.OP:
                continue
            if t[3] in "([{":
                before = tokens[i - 1] if i > 0 else None
                follows_value = before is not None and (
                    before[0] in (tokenize.NUMBER, tokenize.STRING) or before[3] in (")", "]", "}")
                    or before[0] == tokenize.NAME and not keyword.iskeyword(before[3]))
                defines = i > 1 and tokens[i - 2][3] in ("def", "class")
                stack.append(t[3] == "{" or (t[3] == "(" and not defines) or (t[3] == "[" and not follows_value))
            elif t[3] in ")]}":
                if stack:
                    stack.pop()
            elif t[3] == "," and stack and stack[-1]:
                out.append(t)
    return out


def remove_comma(src, rng):
    return remove_one(src, rng, item_commas(src))


def fstring_brace(src, rng):
    if not src.fstrings:
        return None
    start, end, braces = rng.choice(src.fstrings)
    literal, quote = quoting(src, start, end)
    fields = []  # (start, end) of each outermost field, from its `{` to its `}`
    depth = 0
    for b in braces:
        if src.text[b] == "{":
            if depth == 0:
                field_start = b
            depth += 1
        elif depth > 0:
            depth -= 1
            if depth == 0:
                fields.append((field_start, b))
    if rng.randrange(2) and fields:  # a field's `}` removed
        at = rng.choice(fields)[1]
        return src.replace(at, at + 1, "")
    # a `{` put into the literal text, away from the braces already there
    places = [i for i in range(literal, end - quote + 1)
              if not any(a <= i <= b for a, b in fields) and src.text[i - 1:i + 1].strip("{}") == src.text[i - 1:i + 1]]
    if not places:
        return None
    at = rng.choice(places)
    return src.replace(at, at, "{")


def remove_with_colon(src, rng):
    found = []
    for at, index in zip(src.header_colons, src.header_lines):
        words = [t[3] for t in src.line_tokens(index) if t[0] == tokenize.NAME]
        if words[:1] == ["with"] or words[:2] == ["async", "with"]:
            if "as" in words:
                found.append(at)
    if not found:
        return None
    at = rng.choice(found)
    return src.replace(at, at + 1, "")


def duplicate_token(src, rng):
    found = [t for t in src.tokens if t[0] != tokenize.STRING and t[3] not in BRACKETS]
    if not found:
        return None
    _, start, end, text = rng.choice(found)
    return src.replace(end, end, " " + text)


def insert_keyword(src, rng):
    inner = [src.tokens[i] for first, last in src.lines for i in range(first + 1, last + 1)]
    if not inner:
        return None
    _, start, _, _ = rng.choice(inner)
    return src.replace(start, start, spaced(src, start, rng.choice(keyword.kwlist)))


def indentation_off(src, rng):
    start = rng.choice(src.line_firsts)
    line_start = src.text.rfind("\n", 0, start) + 1
    indentation = src.text[line_start:start]
    how = rng.randrange(3)
    if how == 0 or (how == 1 and not indentation):
        return src.replace(line_start, line_start, " ")
    if how == 1:
        return src.replace(start - 1, start, "")
    return src.replace(line_start, start, "\t" if indentation.strip(" ") == "" and indentation else "\t" + indentation)


def break_commented_line(src, rng):
    return remove_one(src, rng, rng.choice(src.commented)) if src.commented else None


def declare_in_clause(src, rng):
    """`global NAME` or `nonlocal NAME` first in one clause of a compound statement of a function,
    NAME used in another clause, or None where the file has no such statement."""
    try:
        tree = ast.parse(src.text)
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        return None
    scopes = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Lambda, ast.ListComp, ast.SetComp,
              ast.DictComp, ast.GeneratorExp)

    def own(node):
        """The nodes of the scope `node` stands in, without those of the scopes inside it."""
        for child in ast.iter_child_nodes(node):
            yield child
            if not isinstance(child, scopes):
                yield from own(child)

    def uses(nodes):
        found = set()
        for n in nodes:
            for m in [n, *own(n)]:
                if isinstance(m, ast.Name):
                    found.add(m.id)
                elif isinstance(m, ast.ExceptHandler) and m.name:
                    found.add(m.name)
        return found

    def clauses(st):
        """The statement's clauses: [(statements a declaration may start, the nodes of its uses)]."""
        star = getattr(ast, "TryStar", ast.Try)
        if isinstance(st, (ast.Try, star)) and st.handlers and st.orelse:
            return ([(st.body, st.body)] + [(h.body, [h]) for h in st.handlers] + [(st.orelse, st.orelse)]
                    + ([(st.finalbody, st.finalbody)] if st.finalbody else []))
        if isinstance(st, (ast.For, ast.AsyncFor, ast.While)) and st.orelse:
            head = [st.target, st.iter] if not isinstance(st, ast.While) else [st.test]
            return [([], head), (st.body, st.body), (st.orelse, st.orelse)]
        if isinstance(st, ast.If) and st.orelse:
            return [([], [st.test]), (st.body, st.body), (st.orelse, st.orelse)]
        return []
    functions = (ast.FunctionDef, ast.AsyncFunctionDef)
    nested = set()  # the functions defined directly in another function's scope
    for f in ast.walk(tree):
        if isinstance(f, functions):
            nested.update(id(g) for g in own(f) if isinstance(g, functions))

    def start(node):
        line = src.text[src.line_starts[node.lineno - 1]:]
        return src.line_starts[node.lineno - 1] + len(line.encode("utf-8")[:node.col_offset].decode("utf-8", "replace"))
    candidates = []
    for function in ast.walk(tree):
        if not isinstance(function, functions):
            continue
        a = function.args
        parameters = {p.arg for p in a.posonlyargs + a.args + a.kwonlyargs + [a.vararg, a.kwarg] if p}
        declared = {name for n in own(function) if isinstance(n, (ast.Global, ast.Nonlocal)) for name in n.names}
        for st in own(function):
            parts = clauses(st)
            for i, (body, _) in enumerate(parts):
                if not body or src.text.startswith("elif", start(body[0])):  # an `elif` is no clause's start
                    continue
                names = set().union(*(uses(nodes) for j, (_, nodes) in enumerate(parts) if j != i))
                names -= parameters | declared
                for name in sorted(names):
                    candidates.append((body[0], name, id(function) in nested))
    if not candidates:
        return None
    first, name, inner = rng.choice(candidates)
    word = "nonlocal" if inner and rng.randrange(2) else "global"
    at = start(first)
    before = src.text[src.line_starts[first.lineno - 1]:at]
    if before.strip():
        return src.replace(at, at, f"{word} {name}; ")
    return src.replace(at, at, f"{word} {name}\n{before}")

def assignment_targets(src):
    """(start, ends of the target's parts, the token after it) of each logical line that starts
    with a target `NAME` followed by trailers (`.NAME`, `[...]`, `(...)`) and then `:`, or by one
    `=` where the target ends in an attribute or a subscript. A part ends after the name or
    after each trailer."""
    out = []
    for index in range(len(src.lines)):
        tokens = src.line_tokens(index)
        if tokens[0][0] != tokenize.NAME or keyword.iskeyword(tokens[0][3]) or tokens[0][3] in ("match", "case"):
            continue
        ends = [tokens[0][2]]
        i, last = 1, None
        while i < len(tokens):
            t = tokens[i]
            if t[3] == "." and i + 1 < len(tokens) and tokens[i + 1][0] == tokenize.NAME:
                i, last = i + 2, "."
            elif t[3] in ("[", "("):
                depth, j = 0, i
                while j < len(tokens):
                    depth += (tokens[j][3] in ("(", "[", "{")) - (tokens[j][3] in (")", "]", "}"))
                    if depth == 0:
                        break
                    j += 1
                if j == len(tokens):
                    break
                i, last = j + 1, t[3]
            else:
                break
            ends.append(tokens[i - 1][2])
        if i == len(tokens):
            continue
        after = tokens[i]
        equals = sum(1 for t in tokens[i:] if t[3] == "=")
        if after[3] == ":" or (after[3] == "=" and equals == 1 and last in (".", "[")):
            out.append((tokens[0][1], ends, after))
    return out


def parenthesise_target(src, rng):
    found = assignment_targets(src)
    if not found:
        return None
    start, ends, after = rng.choice(found)
    end = rng.choice(ends)
    depth = rng.choice((1, 1, 2))
    text = src.text
    if after[3] == "=":
        text = text[:after[1]] + ": int " + text[after[1]:]
    return text[:start] + "(" * depth + text[start:end] + ")" * depth + text[end:]


MUTATORS = dict(zip(KINDS, [delete_token, swap_tokens, insert_token, break_indentation, open_string, break_number,
                            misplace_keyword, truncate, remove_bracket, double_bracket, move_decorator,
                            insert_non_ascii, break_fstring, join_lines, remove_colon, open_comment,
                            equals_for_equality, remove_comma, fstring_brace, remove_with_colon, duplicate_token,
                            insert_keyword, indentation_off, break_commented_line, declare_in_clause,
                            parenthesise_target]))


def mutate(files, count, seed):
    """[(text, kind)]: `count` mutations of the files, the kinds in turn."""
    rng = random.Random(seed)
    files = sorted(files)
    sources = {}
    out = []
    attempts = 0
    while len(out) < count and attempts < 20 * count + 100:
        attempts += 1
        kind = KINDS[len(out) % len(KINDS)]
        path = rng.choice(files)
        if path not in sources:
            text = readable(path)
            try:
                sources[path] = Source(text) if text is not None else None
            except (tokenize.TokenError, SyntaxError, IndentationError):
                sources[path] = None
        src = sources[path]
        if src is None or not src.tokens:
            continue
        text = MUTATORS[kind](src, rng)
        if text is not None and text != src.text:
            out.append((text, kind))
    return out


def main(argv):
    import warnings
    warnings.simplefilter("ignore")
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 3000))
    host = (lambda p: "/host" + p) if sys.platform == "emscripten" else (lambda p: p)
    with open(host(argv[1]), encoding="utf-8") as f:
        files = [host(line.rstrip("\n")) for line in f if line.strip()]
    out = sys.stdout
    for text, kind in mutate(files, int(argv[2]), int(argv[3])):
        out.write(json.dumps([kind, text]) + "\n")
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
