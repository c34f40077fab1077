// Source locations of syntax nodes, as CPython's syntax tree gives them.
#include "compiler/codegen/codegen.h"
#include "compiler/expression/expression.h"

namespace tulo::compiler::codegen {

int32_t Codegen::line_of(uint32_t offset) const { return static_cast<int32_t>(line_index_of(offset)) + 1; }

Location Codegen::loc_of_range_slow(python::TextRange range) const {
  const uint32_t start_line = line_index_of(range.start);
  // The end lies on the start's line, or the next, or the line index finds it (a line start
  // past the start's line is never the sentinel's).
  uint32_t end_line = start_line;
  if (line_starts_[start_line + 1] <= range.end) {
    end_line = range.end < line_starts_[start_line + 2] ? start_line + 1 : lines_->line_of(range.end);
  }
  return Location{static_cast<int32_t>(start_line) + 1, static_cast<int32_t>(end_line) + 1,
                  static_cast<int32_t>(range.start - line_starts_[start_line]),
                  static_cast<int32_t>(range.end - line_starts_[end_line])};
}

namespace {

// The offset of the first token at or after `offset`: blanks, line breaks, comments and line
// continuations skipped.
uint32_t next_token_start(std::string_view source, uint32_t offset) {
  while (offset < source.size()) {
    const char c = source[offset];
    if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r') {
      ++offset;
    } else if (c == '#') {
      while (offset < source.size() && source[offset] != '\n' && source[offset] != '\r') ++offset;
    } else if (c == '\\') {
      ++offset;
    } else {
      break;
    }
  }
  return offset;
}

}  // namespace

Location Codegen::stmt_loc(const python::Stmt& statement) const {
  const python::NodeList<python::Decorator*>* decorators = nullptr;
  if (const auto* f = statement.if_is<python::FunctionDef>()) decorators = &f->decorator_list;
  if (const auto* c = statement.if_is<python::ClassDef>()) decorators = &c->decorator_list;
  if (decorators == nullptr || decorators->empty()) return loc_of_range(statement.range);
  // CPython starts a decorated definition at its `def`, `async` or `class` keyword.
  const uint32_t start = next_token_start(source_, decorators->back()->range.end);
  return loc_of_range(python::TextRange{start, statement.range.end});
}

Location Codegen::unary_loc(const python::Node& node) {
  if (auto rewritten = expressions::negated_comparison(*this, node.as<python::UnaryOp>())) {
    return loc_of_range(rewritten->compare->range);
  }
  return loc_of_range(node.range);
}

}  // namespace tulo::compiler::codegen
