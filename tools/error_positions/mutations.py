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

The same files, count, seed and interpreter give the same mutations: measure.py runs this in
each target's own interpreter over its own library, so the tokens are the target's.
"""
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
         "comment opened"]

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
        first = True
        last = None
        open_fstrings = []
        for t in tokenize.generate_tokens(io.StringIO(text).readline):
            start, end = self.offset(t.start), self.offset(t.end)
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
                first = False

    def offset(self, position):
        row, column = position
        return self.line_starts[row - 1] + column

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
def delete_token(src, rng):
    _, start, end, _ = rng.choice(src.tokens)
    return src.replace(start, end, "")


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
    found = brackets(src)
    if not found:
        return None
    _, start, end, _ = rng.choice(found)
    return src.replace(start, end, "")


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


def break_fstring(src, rng):
    if not src.fstrings:
        return None
    start, end, braces = rng.choice(src.fstrings)
    opener = src.text.find(src.text[end - 1], start)  # the first quote
    quote = 3 if src.text[end - 3:end] in ('"""', "\'\'\'") and end - opener >= 6 else 1
    literal = opener + quote  # where the literal text starts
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


MUTATORS = dict(zip(KINDS, [delete_token, swap_tokens, insert_token, break_indentation, open_string, break_number,
                            misplace_keyword, truncate, remove_bracket, double_bracket, move_decorator,
                            insert_non_ascii, break_fstring, join_lines, remove_colon, open_comment]))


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
