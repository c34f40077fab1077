// LineIndex::line_of answers from a table of chunk lines: every offset of a text must give the
// line a plain scan of the line breaks gives, whatever the line lengths and breaks.
#include "python/line_index.h"

#include <gtest/gtest.h>

#include "python/parser.h"

#include <string>
#include <string_view>
#include <vector>

namespace tulo::python {
namespace {

// The 0-based line of every offset 0..size (the end included), by counting breaks.
std::vector<uint32_t> lines_by_scan(const std::string& text) {
  std::vector<uint32_t> lines;
  uint32_t line = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    lines.push_back(line);
    if (i == text.size()) break;
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++line;
  }
  return lines;
}

TEST(LineIndexTest, LineOfEveryOffsetMatchesAScan) {
  // `count` bytes `c`, then `tail`.
  auto run = [](size_t count, char c, std::string_view tail) {
    std::string text(count, c);
    text.append(tail);
    return text;
  };
  const std::string long_line(200, 'x');
  const std::vector<std::string> texts = {
      "",
      "x",
      "\n",
      "a\nb\n",
      "a\r\nb\rc\n\r\n",
      // Many breaks inside one chunk, then lines longer than several chunks.
      run(70, '\n', long_line + "\n" + long_line + "\r\n" + long_line),
      // A "\r\n" split across a chunk boundary (chunks of 64 or 128 bytes: bytes 63 and 64,
      // 127 and 128).
      run(63, 'y', "\r\nz\n"),
      run(127, 'y', "\r\nz\n"),
      // A break as the last byte of a chunk, and a text ending exactly on a chunk boundary.
      run(63, 'y', run(1, '\n', run(63, 'w', "\n"))),
      run(127, 'y', run(1, '\n', run(127, 'w', "\n"))),
      // Many lines in one chunk, after a line that ends on a chunk's first byte.
      run(128, 'v', run(101, '\n', "u")),
  };
  for (const std::string& text : texts) {
    auto index = LineIndex::build(text);
    std::vector<uint32_t> expected = lines_by_scan(text);
    for (uint32_t offset = 0; offset <= text.size(); ++offset) {
      ASSERT_EQ(index->line_of(offset), expected[offset]) << "offset " << offset << " of a text of " << text.size();
    }
    // Offsets past the end lie on the last line.
    EXPECT_EQ(index->line_of(static_cast<uint32_t>(text.size()) + 1000), index->line_count() - 1);
  }
}

TEST(LineIndexTest, BreaksAtTheEdgesOfScannedBlocks) {
  // The line breaks are found sixteen bytes at a time: breaks as the last byte of a block, the
  // first of the next, and in the bytes after the last whole block.
  std::string text(15, 'y');
  text += "\n\n";
  text.append(14, 'y');
  text += "\nab\nc";
  auto index = LineIndex::build(text);
  std::vector<uint32_t> expected = lines_by_scan(text);
  for (uint32_t offset = 0; offset <= text.size(); ++offset) {
    ASSERT_EQ(index->line_of(offset), expected[offset]) << "offset " << offset;
  }
  EXPECT_EQ(index->line_count(), 5u);
}

TEST(LineIndexTest, AsciiUnlessSomeByteHasItsHighBitSet) {
  // Each text is `padding` ASCII letters followed by `tail`.
  struct Case {
    size_t padding;
    const char* tail;
    bool ascii;
  };
  const Case cases[] = {
      {0, "", true},
      {100, "\x7f", true},
      {0, "\xc3\xa9", false},
      // The non-ASCII byte in a whole 8-byte word, and in the bytes after the last whole word.
      {3, "\xe2\x82\xac" "defgh", false},
      {16, "\xff", false},
      {21, "\x80\n", false},
      // In a whole 16-byte block of the line-break scan, and in the bytes after the last one.
      {17, "\xc3\xa9" "abcdefghijklmn", false},
      {32, "\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    std::string text(c.padding, 'a');
    text += c.tail;
    EXPECT_EQ(LineIndex::build(text)->is_ascii(), c.ascii) << text.size();
  }
}

// More lines than the lexer makes room for at once, and than the parser reserves for, ended
// by blank and comment lines, statements and brackets.
std::string many_lines() {
  std::string text;
  for (int i = 0; i < 400; ++i) text += i % 3 == 0 ? "\n" : i % 3 == 1 ? "# c\n" : "x = (1,\n 2)\n";
  return text;
}

// The parser's lexer notes the line starts as it passes the line breaks, wherever they stand:
// between tokens, in the indentation, inside strings and the pieces of f-strings and t-strings,
// escaped or not, in texts it accepts or refuses. They must be the ones a scan finds.
TEST(LineIndexTest, LexerLineStartsMatchAScan) {
  const std::vector<std::string> texts = {
      "",
      many_lines(),
      "\n\n",
      "x = 1\n\n   \n# comment\n  # indented comment\ny = 2",
      "if x:\n    pass\n\f\n  \t\nelse:\n    pass\n",
      "x = [1,\n     2]  # c\n(a\n\n)\n",
      "x = 1 + \\\n    2\n  \\\n  y = 3\n",
      "\\\n\\\nx = 1\n",
      "x = 1 \\",
      "x = \\\n",
      "def f():\n    \"\"\"Doc\n\n    more \\\n  \\\" \"\" end\"\"\"\n    return b\'\'\'a\nb\'\'\'\n",
      "s = \'a\\\nb\\\n\' + \"c\\\\\"\nt = r\'\\\n\'\n",
      "s = \'unterminated\nt = 1\n",
      "s = \"\"\"unterminated\n\nto the end",
      "f\'a\\\nb{x}c\\\nd\'\nf\"\"\"x\n{y\n+ 1:>\n{w}\n}\n\\N{DASH}{{\n}}\"\"\"\n",
      "f\'\'\'{f\"\"\"\n{x}\n\"\"\"}\n\'\'\'\nt\"\"\"a\n{b!r:\n}\"\"\"\n",
      "f\'{x:a\\\nb}\'\nf\'{x:a\nb}\'\ny = 1\n",
      "f\'unterminated {x\ny\n",
      "f\"\"\"{x\n",
      "x = $\n? = 1\n\u00e9t\u00e9 = \'\u00e9\n\'\n",
      "if x:\n\tpass\n        pass\n",
      "x = (\n",
      "a = 1;\r b = 2\n",
  };
  for (const std::string& text : texts) {
    for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py314}) {
      ParseOptions options{ParseMode::Module, target};
      options.line_starts = true;
      ParseResult parsed = parse(text, options);
      auto scanned = LineIndex::build(text);
      auto noted = LineIndex::from_line_starts(text, std::move(parsed.line_starts));
      EXPECT_EQ(noted->line_starts(), scanned->line_starts()) << text;
      EXPECT_EQ(noted->is_ascii(), scanned->is_ascii()) << text;
      for (uint32_t offset = 0; offset <= text.size(); ++offset) {
        ASSERT_EQ(noted->line_of(offset), scanned->line_of(offset)) << "offset " << offset << " of " << text;
      }
    }
  }
}

// The lexer's line starts do not see a "\r", nor do they tell whether the text is ASCII: the
// index built from them scans the text for both, in blocks of 32 bytes and the bytes after.
TEST(LineIndexTest, LineStartsFromTheLexerKeepCarriageReturnsAndAscii) {
  struct Case {
    size_t padding;
    const char* tail;
  };
  const Case cases[] = {{0, "a\rb\n"}, {40, "\r"}, {31, "\r\n# \xc3\xa9\n"}, {64, "x\n"}, {33, "#\xc3\xa9"}, {70, "\n"}};
  for (const Case& c : cases) {
    std::string text(c.padding, 'a');
    text += c.tail;
    ParseOptions options{ParseMode::Module, PythonVersion::Py314};
    options.line_starts = true;
    auto noted = LineIndex::from_line_starts(text, std::move(parse(text, options).line_starts));
    auto scanned = LineIndex::build(text);
    EXPECT_EQ(noted->line_starts(), scanned->line_starts()) << c.padding << " " << c.tail;
    EXPECT_EQ(noted->is_ascii(), scanned->is_ascii()) << c.padding << " " << c.tail;
  }
}

// Where the "\r"s are characters (3.12 reading those a codec decoded), the lexer's line starts
// stand: lines break at "\n" alone.
TEST(LineIndexTest, RawCarriageReturnsBreakNoLine) {
  const std::string text = "x = (1,\r2)\ny = '\ra'\r\nz = 3\n";
  ParseOptions options{ParseMode::Module, PythonVersion::Py312};
  options.line_starts = true;
  options.raw_carriage_returns = true;
  ParseResult parsed = parse(text, options);
  EXPECT_TRUE(parsed.errors.empty());
  auto noted = LineIndex::from_line_starts(text, std::move(parsed.line_starts), std::nullopt, true);
  EXPECT_EQ(noted->line_starts(), (std::vector<uint32_t>{0, 11, 21, 27}));
  EXPECT_EQ(noted->line_of(8), 0u);
  EXPECT_EQ(noted->line_of(17), 1u);
}

}  // namespace
}  // namespace tulo::python
