// Assignment targets: names, attributes, subscripts and slices, and target lists unpacked with
// UNPACK_SEQUENCE or (with a starred target) UNPACK_EX; assignment expressions.
#include "common/stack_guard.h"
#include "common/str_cat.h"
#include "compiler/expression/expression.h"

namespace tulo::compiler::codegen::expressions {

namespace {

// The list must not be empty; the callers here have already found a starred element in it.
python::TextRange range_of(python::ExprList elements) {
  return python::TextRange{elements.front()->range.start, elements.back()->range.end};
}

}  // namespace

// Emits exactly one unpacking instruction on success. The loop goes on after UNPACK_EX is emitted
// only to catch a second star; without a star, UNPACK_SEQUENCE takes the plain element count.
CompileResult<void> unpack_helper(Codegen& c, const Location& location, python::ExprList elements) {
  const uint32_t n = elements.size();
  bool seen_star = false;
  for (uint32_t i = 0; i < n; ++i) {
    if (!elements[i]->is<python::Starred>()) continue;
    if (seen_star) {
      return Err(CompileError::invalid_syntax("multiple starred expressions in assignment", range_of(elements)));
    }
    const uint64_t after = n - i - 1;
    // The operand keeps the count before the star in its low byte and the count after it in the
    // bits above, so at most 255 targets may come before the star.
    if (i >= (1u << 8) || after >= (INT32_MAX >> 8)) {
      return Err(CompileError::invalid_syntax("too many expressions in star-unpacking assignment", range_of(elements)));
    }
    // For `a, *b, c, d` the star is at index 1 with two targets after it, giving 1 + (2 << 8) =
    // 513.
    c.addop_i(Opcode::UNPACK_EX, static_cast<int64_t>(i + (after << 8)), location);
    seen_star = true;
  }
  if (!seen_star) c.addop_i(Opcode::UNPACK_SEQUENCE, n, location);
  return Ok();
}

// Unpacking leaves the first item on top of the stack, so storing in source order consumes the
// items correctly. A starred target is stored through its inner expression, as UNPACK_EX has
// already gathered its list.
CompileResult<void> assignment_helper(Codegen& c, const Location& location, python::ExprList elements) {
  TULO_CHECK_OK(unpack_helper(c, location, elements));
  for (const python::Expr* element : elements) {
    const auto* starred = element->if_is<python::Starred>();
    TULO_CHECK_OK(compile_store(c, starred != nullptr ? *starred->value : *element));
  }
  return Ok();
}

// Expects the value to be assigned on top of the stack. Nested targets such as `(a, (b, c))`
// recurse through assignment_helper, hence the stack check.
CompileResult<void> compile_store(Codegen& c, const python::Expr& target) {
  check_stack();
  switch (target.kind) {
    case python::NodeKind::Name:
      return c.nameop(target.as<python::Name>(), python::ExprContext::Store, c.loc(target));
    case python::NodeKind::Attribute:
      return compile_attribute(c, target.as<python::Attribute>(), python::ExprContext::Store);
    case python::NodeKind::Subscript:
      return compile_subscript(c, target.as<python::Subscript>(), python::ExprContext::Store);
    case python::NodeKind::Tuple:
      return assignment_helper(c, c.loc(target), target.as<python::Tuple>().elts);
    case python::NodeKind::List:
      return assignment_helper(c, c.loc(target), target.as<python::List>().elts);
    // assignment_helper strips the star from list and tuple elements before calling here, so a
    // bare `*a = x` ends in this error.
    case python::NodeKind::Starred:
      return Err(syntax_error("starred assignment target must be in a list or tuple", target));
    default:
      return Err(CompileError::internal(str_cat("cannot assign to a ", python::node_kind_name(target.kind))));
  }
}

CompileResult<void> compile_named_expr(Codegen& c, const python::NamedExpr& e) {
  TULO_CHECK_OK(c.visit_expr(*e.value));
  // The store consumes one copy; the other stays on the stack as the value of the whole
  // expression.
  c.addop_i(Opcode::COPY, 1, c.loc(e));
  return compile_store(c, *e.target);
}

}  // namespace tulo::compiler::codegen::expressions

namespace tulo::compiler::codegen {

CompileResult<void> Codegen::visit_store_target(const python::Expr& target) {
  return expressions::compile_store(*this, target);
}

}  // namespace tulo::compiler::codegen
