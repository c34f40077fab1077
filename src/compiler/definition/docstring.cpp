// Docstring clean-up: tabs expanded to stops of 8, then the common indentation of the lines
// after the first removed, and the first line's leading spaces.
#include "compiler/definition/docstring.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tulo::compiler::definition {

namespace {

std::string expand_tabs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  uint64_t column = 0;
  for (char ch : text) {
    if (ch == '\t') {
      uint64_t spaces = 8 - column % 8;
      out.append(spaces, ' ');
      column += spaces;
    } else if (ch == '\n' || ch == '\r') {
      out.push_back(ch);
      column = 0;
    } else {
      out.push_back(ch);
      // One column per character: UTF-8 continuation bytes do not count.
      if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++column;
    }
  }
  return out;
}

}  // namespace

std::string clean_docstring(std::string_view input) {
  std::string expanded;
  if (input.find('\t') != std::string_view::npos) {
    expanded = expand_tabs(input);
    input = expanded;
  }
  const size_t size = input.size();
  // The offset after the line break that ends the line at `from` (the text's end at the last).
  auto next_line = [&](size_t from) {
    const size_t newline = input.find('\n', from);
    return newline == std::string_view::npos ? size : newline + 1;
  };
  size_t p = next_line(0);
  size_t margin = std::numeric_limits<size_t>::max();
  while (p < size) {
    size_t line_start = p;
    while (p < size && input[p] == ' ') ++p;
    if (p < size && input[p] != '\n') margin = std::min(margin, p - line_start);
    p = next_line(p);
  }
  if (margin == std::numeric_limits<size_t>::max()) margin = 0;

  p = 0;
  while (p < size && input[p] == ' ') ++p;
  if (p == 0 && margin == 0) return std::string(input);
  std::string out;
  out.reserve(size - p);
  // Whole lines are appended at once (a docstring is copied once, not character by character).
  auto copy_line = [&] {
    const size_t end = next_line(p);
    out.append(input.substr(p, end - p));
    p = end;
  };
  copy_line();
  while (p < size) {
    for (size_t i = 0; i < margin && p < size && input[p] == ' '; ++i) ++p;
    copy_line();
  }
  return out;
}

}  // namespace tulo::compiler::definition
