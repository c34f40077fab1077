// Source locations of syntax nodes, as CPython's syntax tree gives them.
#include "compiler/codegen/codegen.h"
#include "compiler/expression/expression.h"

namespace tulo::compiler::codegen {

int32_t Codegen::line_of(uint32_t offset) const { return static_cast<int32_t>(line_index_of(offset)) + 1; }

Location Codegen::loc_of_range_slow(python::TextRange range) const {
  // Nodes are met mostly in source order: the start lies on one of the few lines after the
  // last one looked up (the next statement, an argument on the next line), and the end of a
  // range over several lines a few lines after its start. Those lines are walked; a longer
  // way, or one backwards, asks the line index. A line start past a line that holds an offset
  // is never the sentinel's, so the walk never leaves the table.
  const uint32_t* starts = line_starts_;
  uint32_t line = line_hint_;
  if (range.start < starts[line]) {
    line = lines_->line_of(range.start);
  } else {
    uint32_t steps = 0;
    while (starts[line + 1] <= range.start) {
      if (++steps > kLinesWalked) {
        line = lines_->line_of(range.start);
        break;
      }
      ++line;
    }
  }
  line_hint_ = line;
  uint32_t end_line = line;
  for (uint32_t steps = 0; starts[end_line + 1] <= range.end; ++end_line) {
    if (++steps > kLinesWalked) {
      end_line = lines_->line_of(range.end);
      break;
    }
  }
  return Location{static_cast<int32_t>(line) + 1, static_cast<int32_t>(end_line) + 1,
                  static_cast<int32_t>(range.start - starts[line]), static_cast<int32_t>(range.end - starts[end_line])};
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
