/*
 * Answers two questions about an expression: which range an error on a generator expression gets,
 * and whether the expression counts as a constant for the target version.
 */
#include "compiler/syntax/validation.h"
#include "common/stack_guard.h"
#include "target/changes.h"

namespace tulo::compiler::syntax {

using namespace python;

TextRange generator_range(const GeneratorExp& genexp, const Call* call) {
  // In f(x for x in y) the generator has no parentheses of its own, so the range of the argument
  // list stands in.
  if (genexp.parenthesized || call == nullptr) return genexp.range;
  return call->arguments->range;
}

bool is_constant_expression(const Expr& expr, PythonVersion target) {
  check_stack();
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
      if (target::folds_constants_in_flow_graph(target)) return false;
      return is_constant_expression(*expr.as<UnaryOp>().operand, target);
    }
    case NodeKind::Tuple: {
      const auto& tuple = expr.as<Tuple>();
      // A tuple that is stored to or deleted is a target, so even an empty one is no constant.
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
