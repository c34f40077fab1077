#include "compiler/syntax/validation.h"

namespace tulo::compiler::syntax {

using namespace python;

TextRange statement_range(const Stmt& stmt, std::string_view source) {
  const NodeList<Decorator*>* decorators = nullptr;
  if (const auto* def = stmt.if_is<FunctionDef>()) decorators = &def->decorator_list;
  if (const auto* cls = stmt.if_is<ClassDef>()) decorators = &cls->decorator_list;
  if (decorators == nullptr || decorators->empty()) return stmt.range;
  // Between the last decorator and the keyword there is only white space, line breaks,
  // comments and line continuations.
  uint32_t pos = decorators->back()->range.end;
  while (pos < stmt.range.end) {
    char c = source[pos];
    if (c == '#') {
      while (pos < stmt.range.end && source[pos] != '\n' && source[pos] != '\r') ++pos;
    } else if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r' || c == '\\') {
      ++pos;
    } else {
      break;
    }
  }
  return TextRange{pos, stmt.range.end};
}

TextRange generator_range(const GeneratorExp& genexp, const Call* call) {
  if (genexp.parenthesized || call == nullptr) return genexp.range;
  return call->arguments->range;
}

bool is_constant_expression(const Expr& expr, PythonVersion target) {
  switch (expr.kind) {
    case NodeKind::StringLiteral:
    case NodeKind::BytesLiteral:
    case NodeKind::NumberLiteral:
    case NodeKind::BooleanLiteral:
    case NodeKind::NoneLiteral:
    case NodeKind::EllipsisLiteral:
      return true;
    case NodeKind::UnaryOp: {
      // 3.12 and 3.13 fold operators on constants in the tree.
      if (at_least(target, PythonVersion::Py314)) return false;
      return is_constant_expression(*expr.as<UnaryOp>().operand, target);
    }
    case NodeKind::Tuple: {
      const auto& tuple = expr.as<Tuple>();
      if (tuple.ctx != ExprContext::Load) return false;
      for (const Expr* elt : tuple.elts) {
        if (!is_constant_expression(*elt, target)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace tulo::compiler::syntax
