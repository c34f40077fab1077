// Reads tests/data/python/verdicts.txt (written by tools/pyast/gen_verdicts.py): small programs
// with CPython's verdict per target, for ast.parse and for compile().
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixture_file.h"

namespace tulo::testing {

// compile()'s result on one target.
struct CompileVerdict {
  bool accepted = false;
  std::string type;  // SyntaxError, UnicodeEncodeError, ...
  // 1-based line and column (columns in bytes), absent where CPython gives none.
  std::optional<long> line, column, end_line, end_column;
  std::string message;
};

struct VerdictCase {
  // ast.parse per target 3.12..3.15: 'a' accepted, 'r' rejected by the parser, 'l' rejected by
  // the checks of `__future__` imports that ast.parse makes from 3.14 on.
  std::string verdicts;
  std::string program;
  size_t line = 0;  // of its header in the fixture
  // compile()'s result, for each target whose letter is not 'r'.
  std::array<std::optional<CompileVerdict>, 4> compiled;
};

inline std::optional<long> position_field(const std::string& word) {
  if (word == "-") return std::nullopt;
  return std::stol(word);
}

// Each case is a record: "### VERDICTS LENGTH", the program (a text of LENGTH bytes), then one
// "@ VERSION a" or "@ VERSION TYPE LINE COL END_LINE END_COL MESSAGE" line per compiled target.
inline std::vector<VerdictCase> read_verdict_cases() {
  std::vector<VerdictCase> cases;
  for (const FixtureRecord& record : read_records("python/verdicts.txt", {.record = "###", .texts = {"###"}})) {
    VerdictCase c;
    c.verdicts = record.name;
    c.program = record.text;
    c.line = record.line;
    for (const FixtureEntry& entry : record.entries) {
      if (entry.key != "@") throw FixtureError(record.where(entry) + ": expected an `@` line");
      std::istringstream result(entry.rest);
      std::string version, type;
      result >> version >> type;
      size_t index = version == "3.12" ? 0 : version == "3.13" ? 1 : version == "3.14" ? 2 : 3;
      CompileVerdict v;
      if (type == "a") {
        v.accepted = true;
      } else {
        v.type = type;
        std::string l, c1, el, ec;
        result >> l >> c1 >> el >> ec;
        v.line = position_field(l);
        v.column = position_field(c1);
        v.end_line = position_field(el);
        v.end_column = position_field(ec);
        std::getline(result >> std::ws, v.message);
      }
      c.compiled[index] = std::move(v);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace tulo::testing
