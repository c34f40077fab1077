// Reads tests/data/python/verdicts.txt (written by tools/pyast/gen_verdicts.py): small programs
// with CPython's verdict per target, for ast.parse and for compile().
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

inline std::vector<VerdictCase> read_verdict_cases() {
  std::ifstream in(std::filesystem::path(TULO_TEST_DATA) / "python" / "verdicts.txt", std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string data = buffer.str();
  std::vector<VerdictCase> cases;
  size_t pos = 0;
  size_t line = 1;
  auto advance_to = [&](size_t end) {
    for (size_t i = pos; i < end && i < data.size(); ++i) line += data[i] == '\n';
    pos = end;
  };
  while (pos < data.size()) {
    size_t eol = data.find('\n', pos);
    if (eol == std::string::npos || data.compare(pos, 4, "### ") != 0) {
      ADD_FAILURE() << "bad header at line " << line;
      break;
    }
    VerdictCase c;
    std::istringstream header(data.substr(pos + 4, eol - pos - 4));
    size_t length = 0;
    header >> c.verdicts >> length;
    c.line = line;
    c.program = data.substr(eol + 1, length);
    advance_to(eol + 1 + length + 1);
    while (pos < data.size() && data.compare(pos, 2, "@ ") == 0) {
      size_t end = data.find('\n', pos);
      std::istringstream result(data.substr(pos + 2, end - pos - 2));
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
      advance_to(end + 1);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

}  // namespace tulo::testing
