#include "python/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tulo::python {
namespace {

struct Lexed {
  std::vector<Token> tokens;
  std::vector<ParseError> errors;
};

Lexed lex(std::string_view text, PythonVersion target = PythonVersion::Py314) {
  Lexer lexer(text, target);
  Lexed out;
  for (;;) {
    Token t = lexer.next();
    out.tokens.push_back(t);
    if (t.kind == TokenKind::EndOfFile) break;
    if (out.tokens.size() > 10000) break;
  }
  out.errors = lexer.take_errors();
  return out;
}

// "kind:text" of every token, e.g. "name:x".
std::string describe(std::string_view text, PythonVersion target = PythonVersion::Py314) {
  Lexed l = lex(text, target);
  std::string out;
  for (const Token& t : l.tokens) {
    if (!out.empty()) out += ' ';
    std::string_view display = token_kind_display(t.kind);
    if (display.size() > 2 && display.front() == '`') {
      out += std::string(display.substr(1, display.size() - 2));
    } else {
      out += std::string(display);
      if (t.range.length() > 0 && t.kind != TokenKind::Newline &&
          t.kind != TokenKind::NonLogicalNewline && t.kind != TokenKind::Indent) {
        out += ':';
        out += std::string(t.text(text));
      }
    }
  }
  return out;
}

TEST(Lexer, TokenStreams) {
  struct Case {
    std::string_view source;
    std::string_view tokens;
  };
  const Case cases[] = {
      {"x = 1\n", "name:x = int:1 newline end of file"},
      {"x", "name:x newline end of file"},
      {"", "end of file"},
      {"if a:\n  b\n", "if name:a : newline indent name:b newline dedent end of file"},
      {"if a:\n  b", "if name:a : newline indent name:b newline dedent end of file"},
      // Blank and comment-only lines are not logical and do not indent.
      {"a\n\n   # c\nb\n",
       "name:a newline NonLogicalNewline comment:# c NonLogicalNewline name:b newline end of file"},
      // Line breaks inside brackets are not logical.
      {"(a,\n b)\n", "( name:a , NonLogicalNewline name:b ) newline end of file"},
      {"a \\\n b\n", "name:a name:b newline end of file"},
      {"1if x else 2", "int:1 if name:x else int:2 newline end of file"},
      {"1else", "int:1 else newline end of file"},
      {"0x1for", "int:0x1f or newline end of file"},
      {"1.e5 .5 1_0j 0o17 0b1 09.5 1e-3",
       "float:1.e5 float:.5 complex:1_0j int:0o17 int:0b1 float:09.5 float:1e-3 newline end of "
       "file"},
      {"a->b ... .. :=", "name:a -> name:b ... . . := newline end of file"},
      {"**= //= >>= <<= != ! @=", "**= //= >>= <<= != ! @= newline end of file"},
      {"$?`", "Unknown:$ Unknown:? Unknown:` newline end of file"},
      {"rb'x' Rb\"y\" u'z' bR'''w'''",
       "string:rb'x' string:Rb\"y\" string:u'z' string:bR'''w''' newline end of file"},
      {"ur'x'", "name:ur string:'x' newline end of file"},
      {"f'a{b!r:>{w}}c'",
       "FStringStart:f' FStringMiddle:a { name:b ! name:r : FStringMiddle:> { name:w } } "
       "FStringMiddle:c FStringEnd:' newline end of file"},
      {"f'{x:=5}'", "FStringStart:f' { name:x : FStringMiddle:=5 } FStringEnd:' newline end of file"},
      {"f'{ {1:2} }'",
       "FStringStart:f' { { int:1 : int:2 } } FStringEnd:' newline end of file"},
      {"f'{{x}}'", "FStringStart:f' FStringMiddle:{{x}} FStringEnd:' newline end of file"},
      {"f'\\N{DASH}{x}'",
       "FStringStart:f' FStringMiddle:\\N{DASH} { name:x } FStringEnd:' newline end of file"},
      {"f'{f\"{x}\"}'",
       "FStringStart:f' { FStringStart:f\" { name:x } FStringEnd:\" } FStringEnd:' newline end of "
       "file"},
      {"t'{x}'", "TStringStart:t' { name:x } TStringEnd:' newline end of file"},
      {"a\xc3\xa9" "b \xe2\x82\xac", "name:a\xc3\xa9" "b Unknown:\xe2\x82\xac newline end of file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(c.source), c.tokens) << c.source;
  }
}

TEST(Lexer, Errors) {
  struct Case {
    std::string_view source;
    std::string_view message;
  };
  const Case cases[] = {
      {"1x", "invalid decimal literal"},
      {"0b12", "invalid digit '2' in binary literal"},
      {"0o8", "invalid digit '8' in octal literal"},
      {"0x", "invalid hexadecimal literal"},
      {"1__0", "invalid decimal literal"},
      {"1_", "invalid decimal literal"},
      {"012", "leading zeros in decimal integer literals are not permitted; use an 0o prefix for "
              "octal integers"},
      {"1e+", "invalid decimal literal"},
      {"'abc", "missing closing quote in string literal"},
      {"'''abc", "missing closing quote in string literal"},
      {"if a:\n    b\n  c\n", "unindent does not match any outer indentation level"},
      {"if a:\n        b\n\tc\n", "inconsistent use of tabs and spaces in indentation"},
      {"(\n", "unexpected EOF while parsing"},
      {"a \\ b", "Expected a newline after line continuation character"},
      {"a = \\", "unexpected EOF while parsing"},
      {"f'}'", "f-string: single `}` is not allowed"},
      {"f'{x", "f-string: expecting `}`"},
      {"f'abc", "f-string: unterminated string"},
      {"f'{x:\n}'", "f-string: newlines are not allowed in format specifiers when using single quotes"},
      {"t'}'", "t-string: single `}` is not allowed"},
      {"a)", "unmatched ')'"},
      {"(a]", "closing parenthesis ']' does not match opening parenthesis '('"},
  };
  for (const Case& c : cases) {
    Lexed l = lex(c.source);
    ASSERT_FALSE(l.errors.empty()) << c.source;
    EXPECT_EQ(l.errors[0].text, c.message) << c.source;
  }
  // Numbers directly followed by the keywords allowed there are fine.
  for (std::string_view ok : {"1if x else y", "1or 2", "1and 2", "[1for x in y]", "1in x",
                              "1is x", "1not in x", "0x1for x in y"}) {
    EXPECT_TRUE(lex(ok).errors.empty()) << ok;
  }
}

TEST(Lexer, IndentationLimits) {
  std::string ok;
  std::string deep;
  for (int i = 0; i < 100; ++i) {
    std::string line = std::string(static_cast<size_t>(i), ' ') + "if x:\n";
    if (i < 99) ok += line;
    deep += line;
  }
  ok += std::string(99, ' ') + "pass\n";
  deep += std::string(100, ' ') + "pass\n";
  EXPECT_TRUE(lex(ok).errors.empty());
  Lexed l = lex(deep);
  ASSERT_FALSE(l.errors.empty());
  EXPECT_EQ(l.errors[0].text, "too many levels of indentation");
}

TEST(Lexer, UnterminatedStringIsFlagged) {
  Lexed l = lex("x = 'abc\n");
  ASSERT_GE(l.tokens.size(), 3u);
  EXPECT_EQ(l.tokens[2].kind, TokenKind::String);
  EXPECT_TRUE(l.tokens[2].flags.is_unterminated());
  Lexed ok = lex("x = 'abc'\n");
  EXPECT_FALSE(ok.tokens[2].flags.is_unterminated());
  EXPECT_EQ(ok.tokens[2].flags.prefix_length(), 0u);
  EXPECT_EQ(lex("rb'x'").tokens[0].flags.prefix_length(), 2u);
  EXPECT_TRUE(lex("rb'x'").tokens[0].flags.is_bytes());
  EXPECT_TRUE(lex("rb'x'").tokens[0].flags.is_raw());
}

TEST(Lexer, KeywordsAndTheNamesNearThem) {
  const std::string_view keywords[] = {
      "False", "None",   "True",   "and",    "as",     "assert", "async",  "await",    "break",
      "class", "continue", "def",  "del",    "elif",   "else",   "except", "finally",  "for",
      "from",  "global", "if",     "import", "in",     "is",     "lambda", "nonlocal", "not",
      "or",    "pass",   "raise",  "return", "try",    "while",  "with",   "yield"};
  for (std::string_view k : keywords) {
    Lexed l = lex(k);
    EXPECT_TRUE(is_keyword(l.tokens[0].kind)) << k;
    EXPECT_EQ(token_kind_display(l.tokens[0].kind), "`" + std::string(k) + "`");
    // The same letters with one more, one fewer or the first in the other case are names.
    const std::string near[] = {std::string(k) + "s", std::string(k.substr(0, k.size() - 1)),
                                static_cast<char>(k[0] ^ 0x20) + std::string(k.substr(1))};
    for (const std::string& n : near) EXPECT_EQ(lex(n).tokens[0].kind, TokenKind::Name) << n;
  }
  for (std::string_view name : {"match", "case", "type", "_", "print", "self", "ifx", "x1", "defdef"}) {
    EXPECT_EQ(lex(name).tokens[0].kind, TokenKind::Name) << name;
  }
  // With eight or more bytes after its start a word is compared in one load, the bytes after
  // it masked off: the same words followed by more text.
  for (std::string_view k : keywords) {
    EXPECT_EQ(token_kind_display(lex(std::string(k) + " = xxxxxxxx").tokens[0].kind),
              "`" + std::string(k) + "`");
    for (std::string_view tail : {"s = xxxxxxxx", "_ = xxxxxxxx", "1 = xxxxxxxx"}) {
      std::string n = std::string(k) + std::string(tail);
      EXPECT_EQ(lex(n).tokens[0].kind, TokenKind::Name) << n;
    }
    std::string upper = static_cast<char>(k[0] ^ 0x20) + std::string(k.substr(1)) + "(xxxxxxxx)";
    EXPECT_EQ(lex(upper).tokens[0].kind, TokenKind::Name) << upper;
  }
}

// Names and indentation are scanned sixteen bytes at a time while sixteen remain: every length
// around that width, with the name's end at each kind of byte next to the ranges of name
// characters, gives the same tokens as a byte-by-byte scan.
TEST(Lexer, NamesAndIndentationAcrossTheScanWidth) {
  const std::string_view name_chars = "aZ_9zA0m";
  for (size_t length : {1u, 2u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 47u}) {
    std::string name;
    for (size_t i = 0; i < length; ++i) name += name_chars[i % name_chars.size()];
    if (name[0] >= '0' && name[0] <= '9') name[0] = 'n';
    // The bytes just outside the ranges '0'-'9', 'A'-'Z', 'a'-'z' and beside '_'.
    for (char stop : {'/', ':', '@', '[', '`', '{', '^', ' ', '\x7f', '\n'}) {
      for (std::string_view after : {"", "+xxxxxxxxxxxxxxxxxxxx"}) {
        std::string text = name + stop + std::string(after);
        Lexed l = lex(text);
        ASSERT_FALSE(l.tokens.empty());
        EXPECT_EQ(l.tokens[0].kind, TokenKind::Name) << text;
        EXPECT_EQ(l.tokens[0].range, (TextRange{0, static_cast<uint32_t>(length)})) << text;
      }
    }
    // A non-ASCII letter after the ASCII run continues the name.
    std::string accented = name + "\xc3\xa9" + name + " = 1";
    EXPECT_EQ(lex(accented).tokens[0].range,
              (TextRange{0, static_cast<uint32_t>(2 * length + 2)})) << accented;
    // Indentation of `length` spaces; then a tab after them, which the second line's spaces
    // match in columns, and in the count of characters only when the tab is one column wide.
    std::string spaces(length, ' ');
    EXPECT_EQ(describe("if a:\n" + spaces + "b\n"),
              "if name:a : newline indent name:b newline dedent end of file") << length;
    EXPECT_EQ(lex("if a:\n" + spaces + "b\n").tokens[4].range,
              (TextRange{6, static_cast<uint32_t>(6 + length)}));
    uint32_t tab_column = static_cast<uint32_t>((length / 8 + 1) * 8);
    std::string text = "if a:\n" + spaces + "\tb\n" + std::string(tab_column, ' ') + "c\n";
    Lexed l = lex(text);
    if (length + 1 == tab_column) {
      EXPECT_TRUE(l.errors.empty()) << length;
      continue;
    }
    ASSERT_EQ(l.errors.size(), 1u) << length;
    EXPECT_EQ(l.errors[0].text, "inconsistent use of tabs and spaces in indentation");
  }
}

// `tokenize` gives what repeated `next` gives: every token in the full stream, and the
// significant ones (no comments, no non-logical line breaks) in the other, with the same
// errors and line starts. The texts reach the paths of the significant-only lexing: lines
// indented by spaces (same, deeper, several levels back, mismatched), blank and comment-only
// lines between them, tabs, form feeds, continuations, numbers that end at once or not,
// brackets that match or not, string prefixes, non-ASCII names and the end of the text.
TEST(Lexer, TokenizeMatchesNext) {
  const std::string long_name(40, 'n');
  // Blocks twenty deep closed at once, then one-byte tokens: Dedents take no bytes of text.
  std::string deep;
  for (int i = 0; i < 20; ++i) deep += std::string(static_cast<size_t>(i), ' ') + "if a:\n";
  deep += std::string(20, ' ') + "b\n" + "x=" + std::string(30, '(') + std::string(30, ')') + ";~-+\n";
  const std::string texts[] = {
      deep,
      "",
      "x",
      "if a:  # c\n\n    b = (1,\n  2)\n  \n# d\nc\n",
      "f'{x:>{w}}' \\\n y\n",
      "def f():\n  return\n\n\n",
      "(\n",
      "a\n\tb\n",
      "class C:\n    def f(self):\n        if x:\n            y\n\n   # c\n        z\n    w\nv\n",
      "if a:\n    b\n  c\n",
      "if a:\n    b\n\tc\n",
      "if a:\n\tb\n        c\n",
      "if a:\n  b\n\x0c  c\n",
      "if a:\n  \\\n  b\n",
      "x = 1\n# only a comment",
      "x = 1\n    # indented comment at the end",
      "if a:\n  b\n  ",
      "x = [1,\n  # inside\n\n 2]\n",
      "x = 0 + 00 + 01 + 1_0 + 1.5 + .5 + 1e5 + 1j + 0x1f + 1if 1else 2\n",
      "x = 1_ + 09 + 1__0 + 0b2 + 1a\n",
      "x = (a]\n",
      "x = )\n",
      "x = {[()]}\n",
      "x = b'a' + rb\"b\" + u'c' + br'd' + f'{e!r:>{w}}' + ab'c'\n",
      "x = '''doc\nstring''' + \"a\\\nb\"\n",
      "x = 'unterminated\ny = 1\n",
      "\xc3\xa9t\xc3\xa9 = na\xc3\xafve + \xe2\x82\xac\n",
      "x = a $ b ? c\n",
      "x = 1 \\ 2\n",
      "x = 1 \\",
      "x = " + long_name + " + " + long_name + "1 + " + long_name + "'s'\n",
      "if a:\n" + std::string(" ") + "b\n" + std::string(17, ' ') + "c\n",
      "a ... b -> c := d ** e **= f // g //= h << i <<= j >> k >>= l != m <> n <= o >= p\n",
      "a += b -= c *= d /= e %= f &= g |= h ^= i @= j ~k; l ! m\n",
      // The last line has no line break, reached by each step that can cross the last one.
      "x = 1\ny = 2.5 + .5 + 0x1f + 'a' + b'c' # d",
      "if a:\n  b\nc = (d,\n e)",
      "x = (1,\n2) + ab",
      "x = '''a\nb''' + c + 1e5",
      "x = f'''{a\n}''' + b",
      "x = 1 \\\n+ 2 + y",
      "x = 1 # c\n# d\n  # e",
      "\n\n",
      "\n",
  };
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py314}) {
    for (const std::string& text : texts) {
      Lexer one_by_one(text, target);
      std::vector<Token> expected;
      for (;;) {
        expected.push_back(one_by_one.next());
        if (expected.back().kind == TokenKind::EndOfFile) break;
      }
      std::vector<Token> expected_significant;
      for (const Token& t : expected) {
        if (!is_trivia(t.kind)) expected_significant.push_back(t);
      }
      std::vector<uint32_t> expected_starts;
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') expected_starts.push_back(static_cast<uint32_t>(i + 1));
      }

      TokenVector significant, all;
      Lexer lexer(text, target);
      lexer.tokenize(significant, &all);
      ASSERT_EQ(all.size(), expected.size()) << text;
      for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].kind, expected[i].kind) << text << " token " << i;
        EXPECT_EQ(all[i].range, expected[i].range) << text << " token " << i;
      }
      TokenVector alone;
      Lexer only_significant(text, target);
      std::vector<uint32_t> starts;
      only_significant.record_line_starts(&starts);
      only_significant.tokenize(alone, nullptr);
      for (const TokenVector* tokens : {&significant, &alone}) {
        ASSERT_EQ(tokens->size(), expected_significant.size()) << text;
        for (size_t i = 0; i < tokens->size(); ++i) {
          EXPECT_EQ((*tokens)[i].kind, expected_significant[i].kind) << text << " token " << i;
          EXPECT_EQ((*tokens)[i].flags, expected_significant[i].flags) << text << " token " << i;
          EXPECT_EQ((*tokens)[i].range, expected_significant[i].range) << text << " token " << i;
        }
      }
      EXPECT_EQ(starts, expected_starts) << text;
      const std::vector<ParseError>& expected_errors = one_by_one.errors();
      const std::vector<ParseError>& errors = only_significant.errors();
      ASSERT_EQ(errors.size(), expected_errors.size()) << text;
      for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(errors[i].message(), expected_errors[i].message()) << text;
      }
      EXPECT_EQ(only_significant.deepest_brackets(), one_by_one.deepest_brackets()) << text;
    }
  }
}

TEST(Lexer, StringPrefixesAndLongStrings) {
  struct Case {
    std::string_view source;
    std::string_view tokens;
  };
  const Case cases[] = {
      // Only a whole accepted prefix directly before the quote starts a string.
      {"br'x' Fr'y' rB'z'",
       "string:br'x' FStringStart:Fr' FStringMiddle:y FStringEnd:' string:rB'z' newline end of file"},
      {"bu'x'", "name:bu string:'x' newline end of file"},
      {"ff'x'", "name:ff string:'x' newline end of file"},
      {"rbx'y'", "name:rbx string:'y' newline end of file"},
      {"b 'x'", "name:b string:'x' newline end of file"},
      {"\xc3\xa9'x'", "name:\xc3\xa9 string:'x' newline end of file"},
      // Triple-quoted strings: lone and doubled quotes, escaped quotes, the other quote.
      {"'''a''b' '''", "string:'''a''b' ''' newline end of file"},
      {R"("""a\"""b""" x)", R"(string:"""a\"""b""" name:x newline end of file)"},
      {R"('''a\''' ''')", R"(string:'''a\''' ''' newline end of file)"},
      {"'''\n\"\"\"\n''' x", "string:'''\n\"\"\"\n''' name:x newline end of file"},
      {R"('''a\\''' x)", R"(string:'''a\\''' name:x newline end of file)"},
      {"''''''x", "string:'''''' name:x newline end of file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(c.source), c.tokens) << c.source;
  }
  // Single-quoted strings are searched sixteen bytes at a time for their quote, a backslash or
  // a line break: each at every position around that width.
  for (size_t at = 0; at < 40; ++at) {
    const std::string before(at, 'x');
    EXPECT_EQ(describe("'" + before + "' y"), "string:'" + before + "' name:y newline end of file");
    EXPECT_EQ(describe("'" + before + "\\'\"' y"),
              "string:'" + before + "\\'\"' name:y newline end of file");
    EXPECT_EQ(describe("\"" + before + "'\" y"),
              "string:\"" + before + "'\" name:y newline end of file");
    Lexed broken = lex("'" + before + "\ny'\n");
    EXPECT_TRUE(broken.tokens[0].flags.is_unterminated()) << at;
    EXPECT_EQ(broken.tokens[0].range, (TextRange{0, static_cast<uint32_t>(at + 1)}));
  }
  // A backslash as the last byte, or a quote run that never closes, leaves the string open.
  for (std::string_view open : {R"('''abc\)", "'''a''", R"('''a\''')", R"("""a''' b)"}) {
    Lexed l = lex(open);
    EXPECT_TRUE(l.tokens[0].flags.is_unterminated()) << open;
    EXPECT_EQ(l.tokens[0].range, (TextRange{0, static_cast<uint32_t>(open.size())})) << open;
  }
}

TEST(Lexer, IdentifierCharactersFollowTheTargetUnicodeVersion) {
  // U+1E4D0 (NAG MUNDARI LETTER O) is new in Unicode 15.0; U+10D4A (GARAY ...) in 16.0.
  std::string_view garay = "\xf0\x90\xb5\x8a";
  EXPECT_EQ(lex(garay, PythonVersion::Py313).tokens[0].kind, TokenKind::Unknown);
  EXPECT_EQ(lex(garay, PythonVersion::Py314).tokens[0].kind, TokenKind::Name);
}

TEST(Lexer, TokenQueries) {
  std::string_view text = "f(x  # c\n  , y)\n";
  std::vector<Token> tokens = lex(text).tokens;
  std::span<const Token> all(tokens);
  const Token* comma = first_token_at_or_after(all, 9);
  ASSERT_NE(comma, all.data() + all.size());
  EXPECT_EQ(comma->kind, TokenKind::Comma);
  EXPECT_EQ(last_token_before(all, comma->range.start, true)->kind, TokenKind::Name);
  EXPECT_EQ(last_token_before(all, comma->range.start, false)->kind, TokenKind::NonLogicalNewline);
  EXPECT_EQ(last_token_before(all, 0, true), nullptr);
  std::span<const Token> inside = tokens_starting_in(all, TextRange{1, 14});
  ASSERT_EQ(inside.size(), 6u);  // ( x comment newline , y
  EXPECT_EQ(inside.front().kind, TokenKind::Lpar);
  EXPECT_EQ(inside.back().kind, TokenKind::Name);
}


// The deepest bracket nesting the lexer reports: brackets of every kind and the fields of
// f-strings and t-strings (as their tokens open and close), not escaped braces.
// 3.12 reads a carriage return that a codec decoded as a character (the text keeps it): the
// token of the character after it starts at it, and where no token takes it, it is an error.
TEST(Lexer, RawCarriageReturnsAs312ReadsThem) {
  struct Case {
    std::string_view source;
    std::string_view tokens;  // kind[start,end] of each token
    size_t errors;
  };
  const Case cases[] = {
      {"x = 1\r+ 2\n", "name[0,1] =[2,3] int[4,5] +[5,7] int[8,9] newline[9,10] end[10,10]", 0},
      {"x = (1,\r2)\n", "name[0,1] =[2,3] ([4,5] int[5,6] ,[6,7] int[7,9] )[9,10] newline[10,11] end[11,11]", 0},
      {"x = 1\r.real\n", "name[0,1] =[2,3] int[4,5] .[5,7] name[7,11] newline[11,12] end[12,12]", 0},
      // A line break after it makes one line break of both.
      {"x = 1\r\n", "name[0,1] =[2,3] int[4,5] newline[5,7] end[7,7]", 0},
      // It ends a comment; then no token takes it before a name.
      {"x = 1 # a\rb = 2\n",
       "name[0,1] =[2,3] int[4,5] comment[6,9] unknown[9,10] name[10,11] =[12,13] int[14,15] newline[15,16] "
       "end[16,16]",
       0},
      // Nor before another one.
      {"x = 1\r\r\n", "name[0,1] =[2,3] int[4,5] unknown[5,7] newline[7,8] end[8,8]", 0},
      // At a line's start it leaves the indentation alone and the line break not logical.
      {"if 1:\n\r x = 1\n",
       "if[0,2] int[3,4] :[4,5] newline[5,6] unknown[6,7] name[8,9] =[10,11] int[12,13] nl[13,14] end[14,14]", 0},
      {"x = 5\n\r(x\n)\n",
       "name[0,1] =[2,3] int[4,5] newline[5,6] ([6,8] name[8,9] nl[9,10] )[10,11] newline[11,12] end[12,12]", 0},
      // "!" alone, never "!=".
      {"x = 1\r!= 2\n", "name[0,1] =[2,3] int[4,5] ![5,7] =[7,8] int[9,10] newline[10,11] end[11,11]", 0},
      {"x = f'{1\r!r}'\n",
       "name[0,1] =[2,3] fstart[4,6] {[6,7] int[7,8] ![8,10] name[10,11] }[11,12] fend[12,13] newline[13,14] "
       "end[14,14]",
       0},
      // A line continuation passes over one before its line break.
      {"x = 1 + \\\r\n 2\n", "name[0,1] =[2,3] int[4,5] +[6,7] int[12,13] newline[13,14] end[14,14]", 0},
      {"x = 1\r\\\n+ 2\n", "name[0,1] =[2,3] int[4,5] +[8,9] int[10,11] newline[11,12] end[12,12]", 0},
      // In a string it is a character; a backslash before it escapes the character after it too.
      {"x = 'a\rb'\n", "name[0,1] =[2,3] string[4,9] newline[9,10] end[10,10]", 0},
      {"x = 'a\\\r'\n", "name[0,1] =[2,3] string[4,9] newline[9,10] end[10,10]", 1},
      {"x = '''a\\\r''''\n", "name[0,1] =[2,3] string[4,14] newline[14,15] end[15,15]", 0},
  };
  auto kind_name = [](TokenKind kind) -> std::string {
    switch (kind) {
      case TokenKind::Name: return "name";
      case TokenKind::Int: return "int";
      case TokenKind::String: return "string";
      case TokenKind::Comment: return "comment";
      case TokenKind::Unknown: return "unknown";
      case TokenKind::Newline: return "newline";
      case TokenKind::NonLogicalNewline: return "nl";
      case TokenKind::EndOfFile: return "end";
      case TokenKind::FStringStart: return "fstart";
      case TokenKind::FStringEnd: return "fend";
      default: {
        std::string_view display = token_kind_display(kind);
        return std::string(display.substr(1, display.size() - 2));
      }
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Lexer lexer(c.source, PythonVersion::Py312, false, false, true);
    std::string spans;
    for (;;) {
      Token t = lexer.next();
      if (!spans.empty()) spans += ' ';
      spans += kind_name(t.kind) + "[" + std::to_string(t.range.start) + "," + std::to_string(t.range.end) + "]";
      if (t.kind == TokenKind::EndOfFile) break;
    }
    EXPECT_EQ(spans, c.tokens);
    EXPECT_EQ(lexer.errors().size(), c.errors);
    EXPECT_FALSE(lexer.string_after_raw_return().has_value());
    // The token-by-token path and the whole-text one agree.
    Lexer whole(c.source, PythonVersion::Py312, false, false, true);
    TokenVector significant;
    whole.tokenize(significant, nullptr);
    EXPECT_EQ(significant.back().kind, TokenKind::EndOfFile);
  }
  // A string after one: 3.12's parser fails on it.
  Lexer string_after("x = \r'a'\n", PythonVersion::Py312, false, false, true);
  while (string_after.next().kind != TokenKind::EndOfFile) {
  }
  EXPECT_EQ(string_after.string_after_raw_return(), std::optional<uint32_t>(4));
  // Where carriage returns are no characters, one is just a character no token starts with.
  Lexer plain("x = 1\r+ 2\n", PythonVersion::Py312);
  EXPECT_EQ(plain.next().kind, TokenKind::Name);
  plain.next();
  plain.next();
  EXPECT_EQ(plain.next().kind, TokenKind::Unknown);
}

TEST(Lexer, DeepestBrackets) {
  struct Case {
    std::string_view source;
    uint32_t deepest;
  };
  const Case cases[] = {
      {"x = 1\n", 0},
      {"f(a[b], {c: (d)})\n", 3},
      {"(\n[\n]\n)\n(x)\n", 2},
      {"f'{x:{y}}'\n", 2},
      {"f'{a[f\"{b}\"]}' + f'{{}}'\n", 3},
      {"t'{(x)}'\n", 2},
      {"'(((' # [[[\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Lexer lexer(c.source, PythonVersion::Py314);
    TokenVector tokens;
    lexer.tokenize(tokens, nullptr);
    EXPECT_TRUE(lexer.errors().empty());
    EXPECT_EQ(lexer.deepest_brackets(), c.deepest);
  }
  // Parenthesized mode's own bracket is not the text's.
  Lexer snippet("(a)", PythonVersion::Py314, /*parenthesized=*/true);
  TokenVector tokens;
  snippet.tokenize(tokens, nullptr);
  EXPECT_EQ(snippet.deepest_brackets(), 1u);
}

}  // namespace
}  // namespace tulo::python
