// Where a parse error stands: tests/data/python/error_positions.txt holds programs whose first
// error tulo places as CPython does (tools/error_positions/programs.py, in groups CPython places
// alike), with the line and column each target's release gives (tools/error_positions/measure.py
// --write). The front end (decoding, the bracket-depth check, the parse) must refuse each where
// CPython does: the start of the first error's range on CPython's line and column.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/python_version.h"
#include "python/bracket_depth.h"
#include "python/parser.h"
#include "source/source.h"
#include "support/fixture_file.h"

namespace tulo::python {
namespace {

// The first error's start as CPython counts it: 1-based line, 1-based column in characters of
// the decoded text; {0, 0} where the front end accepts the program.
std::pair<long, long> first_error_position(const std::string& bytes, PythonVersion target) {
  auto decoded = source::decode_source(bytes);
  if (!decoded) return {-1, -1};
  std::string_view text = decoded.value().text();
  if (bracket_depth::needs_bracket_check(text) && bracket_depth::check_bracket_depth(text, target)) return {-1, -1};
  ParseResult result = parse_module(text, target);
  if (result.errors.empty()) return {0, 0};
  const uint32_t offset = result.errors.front().range.start;
  long line = 1;
  long column = 1;
  for (uint32_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;  // the first byte of a character
    }
  }
  return {line, column};
}

TEST(ErrorPositions, ParseErrorsStandWhereCPythonPlacesThem) {
  const std::vector<testing::FixtureRecord> records =
      testing::read_records("python/error_positions.txt", {.record = "program", .texts = {"source"}});
  size_t checked = 0;
  for (const testing::FixtureRecord& record : records) {
    const std::string& program = record.text_of("source");
    for (const testing::FixtureEntry& entry : record.entries) {
      if (entry.key == "source") continue;
      std::optional<PythonVersion> target = parse_python_version(entry.key);
      ASSERT_TRUE(target) << record.where(entry);
      std::istringstream rest(entry.rest);
      std::string first;
      rest >> first;
      std::pair<long, long> expected{0, 0};
      if (first != "accepted") {
        expected.first = std::stol(first);
        rest >> expected.second;
        // CPython's column 0 (a dedented line without indentation) lies before the line's first
        // byte, where no range can start: tulo gives the line's first column.
        if (expected.second == 0) expected.second = 1;
      }
      EXPECT_EQ(first_error_position(program, *target), expected)
          << record.where(entry) << ": " << entry.rest << "\n" << program.substr(0, 200);
      ++checked;
    }
  }
  // One row per target of every program: a truncated fixture proves little.
  EXPECT_GE(checked, 4u * 150u);
}

}  // namespace
}  // namespace tulo::python
