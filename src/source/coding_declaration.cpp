#include <cstring>

#include "source/source.h"

namespace tulo::source {

namespace {

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// The line starting at `from`, including its line break: a "\n", a "\r\n" or a lone "\r", as
// the interpreter's tokenizer reads the lines after turning each break into "\n".
std::string_view line_at(std::string_view bytes, size_t from, bool carriage_returns) {
  // Two byte searches, each a word at a time, rather than one of either byte a byte at a time.
  const size_t newline = bytes.find('\n', from);
  const size_t limit = newline == std::string_view::npos ? bytes.size() : newline;
  const void* cr = carriage_returns ? std::memchr(bytes.data() + from, '\r', limit - from) : nullptr;
  if (cr == nullptr) return newline == std::string_view::npos ? bytes.substr(from) : bytes.substr(from, newline + 1 - from);
  size_t end = static_cast<size_t>(static_cast<const char*>(cr) - bytes.data());
  if (end + 1 < bytes.size() && bytes[end + 1] == '\n') ++end;
  return bytes.substr(from, end + 1 - from);
}

bool is_blank_or_comment(std::string_view line) {
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\f') continue;
    return c == '#' || c == '\n' || c == '\r';
  }
  return true;
}

}  // namespace

std::optional<std::string_view> find_coding_declaration_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\f')) ++i;
  if (i == line.size() || line[i] != '#') return std::nullopt;
  // "coding" needs room for the ":" or "=" after it.
  for (size_t at = line.find("coding", i + 1); at != std::string_view::npos && at + 7 <= line.size();
       at = line.find("coding", at + 1)) {
    char mark = line[at + 6];
    if (mark != ':' && mark != '=') continue;
    size_t start = at + 7;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    size_t end = start;
    while (end < line.size() && is_name_byte(line[end])) ++end;
    if (end > start) return line.substr(start, end - start);
  }
  return std::nullopt;
}

std::optional<std::string_view> find_coding_declaration(std::string_view bytes, bool carriage_returns) {
  std::string_view first = line_at(bytes, 0, carriage_returns);
  if (auto name = find_coding_declaration_line(first)) return name;
  if (first.size() == bytes.size() || !is_blank_or_comment(first)) return std::nullopt;
  return find_coding_declaration_line(line_at(bytes, first.size(), carriage_returns));
}

}  // namespace tulo::source
