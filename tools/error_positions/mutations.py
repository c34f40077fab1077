"""Mutations of real source files: each is one file of a library with one small mistake of the
kinds people make while editing, for measure.py --mutations.

  mutate(files, count, seed) -> [(text, kind)]

Each mutation takes a file (chosen at random among the .py files given, UTF-8 ones without
another coding declaration) and changes one place of it, picked at random among those of its
kind, the kinds taken in turn (KINDS):

  token deleted        a name, number, string or operator removed
  tokens swapped       two adjacent tokens of one line exchanged
  token inserted       a token of the same file put before another one
  indentation broken   a statement line's indentation widened by 1 to 4 columns, narrowed, or removed
  string left open     a string's closing quote (or three) removed
  number broken        a number given a trailing `_`, a double `_`, a letter, a leading `0`, or
                       an exponent without digits
  keyword misplaced    a keyword put before a token, or in the place of a name

The same files, count and seed give the same mutations. A file that the host's tokenizer cannot
read (newer syntax than the host's) is skipped.
"""
import io
import keyword
import random
import re
import tokenize

KINDS = ["token deleted", "tokens swapped", "token inserted", "indentation broken", "string left open",
         "number broken", "keyword misplaced"]

CODING = re.compile(rb"^[ \t\f]*#.*?coding[:=][ \t]*([-\w.]+)")
SIGNIFICANT = (tokenize.NAME, tokenize.NUMBER, tokenize.STRING, tokenize.OP)
KEYWORDS = [k for k in keyword.kwlist if k not in ("None", "True", "False")]


class Source:
    """A file's text, its lines' offsets and its tokens (type, start offset, end offset, text)."""

    def __init__(self, text):
        self.text = text
        self.line_starts = [0]
        for line in text.splitlines(keepends=True):
            self.line_starts.append(self.line_starts[-1] + len(line))
        self.tokens = []
        self.line_firsts = []  # offsets of the first token of each logical line
        first = True
        for t in tokenize.generate_tokens(io.StringIO(text).readline):
            if t.type in (tokenize.NEWLINE, tokenize.INDENT, tokenize.DEDENT):
                first = True
                continue
            if t.type not in SIGNIFICANT:
                continue
            start, end = self.offset(t.start), self.offset(t.end)
            self.tokens.append((t.type, start, end, t.string))
            if first:
                self.line_firsts.append(start)
                first = False

    def offset(self, position):
        row, column = position
        return self.line_starts[row - 1] + column

    def replace(self, start, end, new):
        return self.text[:start] + new + self.text[end:]


def readable(path):
    """The file's text, or None where it is not UTF-8 or declares another coding."""
    with open(path, "rb") as f:
        data = f.read()
    for line in data.splitlines()[:2]:
        m = CODING.match(line)
        if m and m.group(1).lower().replace("_", "-") not in (b"utf-8", b"utf8"):
            return None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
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


MUTATORS = dict(zip(KINDS, [delete_token, swap_tokens, insert_token, break_indentation, open_string, break_number,
                            misplace_keyword]))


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
