// Docstring clean-up: tabs expanded to stops of 8, then the common indentation of the lines
// after the first removed, and the first line's leading spaces.
#include "compiler/definition/docstring.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdint>
#include <limits>
#include <vector>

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

namespace {

// The number of spaces that start `text` (eight bytes compared at a time).
size_t leading_spaces(std::string_view text) {
  constexpr uint64_t kSpaces = 0x2020202020202020;
  size_t n = 0;
  while (n + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + n, 8);
    if (const uint64_t other = word ^ kSpaces; other != 0) return n + static_cast<size_t>(std::countr_zero(other)) / 8;
    n += 8;
  }
  while (n < text.size() && text[n] == ' ') ++n;
  return n;
}

// A line after the first: where it starts and how many spaces open it.
struct LineStart {
  size_t offset;
  size_t spaces;
};

}  // namespace

std::string clean_docstring(std::string_view input) {
  std::string expanded;
  if (input.find('\t') != std::string_view::npos) {
    expanded = expand_tabs(input);
    input = expanded;
  }
  const size_t size = input.size();
  const char* const data = input.data();
  // The offset after the line break that ends the line at `from` (the text's end at the last).
  auto next_line = [&](size_t from) {
    const void* newline = std::memchr(data + from, '\n', size - from);
    return newline == nullptr ? size : static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
  };
  // The lines after the first, found once: the margin is their least indentation (lines of
  // blanks alone do not count), and the copy below strips it from each.
  thread_local std::vector<LineStart> lines;
  lines.clear();
  size_t margin = std::numeric_limits<size_t>::max();
  for (size_t p = next_line(0); p < size;) {
    const size_t spaces = leading_spaces(input.substr(p));
    lines.push_back(LineStart{p, spaces});
    const size_t after = p + spaces;
    if (after < size && data[after] != '\n') margin = std::min(margin, spaces);
    p = after < size && data[after] == '\n' ? after + 1 : next_line(after);
  }
  if (margin == std::numeric_limits<size_t>::max()) margin = 0;

  const size_t first = leading_spaces(input);
  if (first == 0 && margin == 0) return std::string(input);
  // Every line is copied whole at once into a buffer of the largest size the result can have.
  std::string out(size - first, '\0');
  char* write = out.data();
  const size_t first_end = lines.empty() ? size : lines.front().offset;
  std::memcpy(write, data + first, first_end - first);
  write += first_end - first;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t from = lines[i].offset + std::min(margin, lines[i].spaces);
    const size_t end = i + 1 < lines.size() ? lines[i + 1].offset : size;
    std::memcpy(write, data + from, end - from);
    write += end - from;
  }
  out.resize(static_cast<size_t>(write - out.data()));
  // The line list of a long docstring is not kept.
  if (lines.capacity() > 4096) lines = std::vector<LineStart>();
  return out;
}

}  // namespace tulo::compiler::definition
