#include "source/source.h"

namespace tulo::source {

namespace {

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// The line starting at `from`, including its "\n" (a lone "\r" does not end a line here).
std::string_view line_at(std::string_view bytes, size_t from) {
  size_t newline = bytes.find('\n', from);
  if (newline == std::string_view::npos) return bytes.substr(from);
  return bytes.substr(from, newline + 1 - from);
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
  for (size_t at = i + 1; at + 7 <= line.size(); ++at) {
    if (line.compare(at, 6, "coding") != 0) continue;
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

std::optional<std::string_view> find_coding_declaration(std::string_view bytes) {
  std::string_view first = line_at(bytes, 0);
  if (auto name = find_coding_declaration_line(first)) return name;
  if (first.size() == bytes.size() || !is_blank_or_comment(first)) return std::nullopt;
  return find_coding_declaration_line(line_at(bytes, first.size()));
}

}  // namespace tulo::source
