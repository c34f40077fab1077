// Constants in expression code: the literal values, and the folding the target's syntax-tree
// optimiser does before code generation (3.12 and 3.13 fold operators, subscripts and tuples of
// constants; from 3.14 the flow graph folds instead and only `__debug__` is replaced early).
#include <algorithm>

#include "common/stack_guard.h"
#include "compiler/expression/expression.h"
#include "constant/arithmetic.h"
#include "constant/folding.h"
#include "target/changes.h"

namespace tulo::compiler::codegen::expressions {

using constant::ConstantKind;
using python::NodeKind;

namespace {

std::optional<ConstantValue> fold_unary_constant(python::UnaryOpKind op, ConstantValue value) {
  switch (op) {
    case python::UnaryOpKind::Not:
      return ConstantValue::boolean(!value.truthiness());
    case python::UnaryOpKind::USub:
      return constant::negate_constant(std::move(value));
    case python::UnaryOpKind::UAdd:
      switch (value.kind()) {
        case ConstantKind::Bool:
          return ConstantValue::from_u64(value.as_bool() ? 1 : 0);
        case ConstantKind::SmallInt:
        case ConstantKind::NegativeInt:
        case ConstantKind::LargeInt:
        case ConstantKind::Float:
        case ConstantKind::Complex:
        case ConstantKind::DistinctNan:
          return value;
        default:
          return std::nullopt;
      }
    case python::UnaryOpKind::Invert: {
      // ~x == -x - 1 for integers and Booleans (3.12 and 3.13 fold `~True` with a warning).
      std::optional<constant::BigInt> x = constant::int_operand(value);
      if (!x) return std::nullopt;
      auto negated = constant::negate_constant(constant::ConstantValue::integer(std::move(*x)));
      if (!negated) return std::nullopt;
      return constant::fold_numeric_binary(*negated, python::Operator::Sub, ConstantValue::from_u64(1),
                                           PythonVersion::Py312);
    }
  }
  return std::nullopt;
}

std::optional<ConstantValue> fold_binary_constants(ConstantValue left, python::Operator op, ConstantValue right,
                                                   PythonVersion target) {
  ConstantValue a = ConstantValue::plain_nan(std::move(left));
  ConstantValue b = ConstantValue::plain_nan(std::move(right));
  // Integers, Booleans, floats and complex numbers (told by their kinds, without converting).
  const auto numeric = [](const ConstantValue& v) {
    return v.is_integer() || v.is(ConstantKind::Bool) || v.is(ConstantKind::Float) || v.is(ConstantKind::Complex);
  };
  const bool numeric_a = numeric(a);
  const bool numeric_b = numeric(b);
  if (numeric_a && numeric_b) return constant::fold_numeric_binary(a, op, b, target);
  if (a.is_sequence() || b.is_sequence()) {
    // `%` of a string or bytes would format: the optimiser leaves it alone.
    if (op == python::Operator::Add) return constant::concatenate_sequences(std::move(a), std::move(b));
    if (op == python::Operator::Mult) return constant::repeat_sequence(a, b, false);
  }
  return std::nullopt;
}

// The syntax-tree optimiser of 3.12 and 3.13 on one node whose operands it has folded already.
std::optional<ConstantValue> fold_node(Codegen& c, const python::Expr& e) {
  switch (e.kind) {
    case NodeKind::UnaryOp: {
      const auto& u = e.as<python::UnaryOp>();
      std::optional<ConstantValue> operand = folded_constant(c, *u.operand);
      if (!operand) return std::nullopt;
      return fold_unary_constant(u.op, std::move(*operand));
    }
    case NodeKind::BinOp: {
      const auto& b = e.as<python::BinOp>();
      std::optional<ConstantValue> left = folded_constant(c, *b.left);
      if (!left) return std::nullopt;
      std::optional<ConstantValue> right = folded_constant(c, *b.right);
      if (!right) return std::nullopt;
      return fold_binary_constants(std::move(*left), b.op, std::move(*right), c.target());
    }
    case NodeKind::Tuple: {
      const auto& t = e.as<python::Tuple>();
      if (t.ctx != python::ExprContext::Load) return std::nullopt;
      constant::ConstantVector values;
      values.reserve(t.elts.size());
      for (const python::Expr* element : t.elts) {
        std::optional<ConstantValue> value = folded_constant(c, *element);
        if (!value) return std::nullopt;
        values.push_back(std::move(*value));
      }
      return ConstantValue::tuple(std::move(values));
    }
    case NodeKind::Subscript: {
      const auto& s = e.as<python::Subscript>();
      if (s.ctx != python::ExprContext::Load) return std::nullopt;
      std::optional<ConstantValue> value = folded_constant(c, *s.value);
      if (!value) return std::nullopt;
      std::optional<ConstantValue> index = folded_constant(c, *s.slice);
      if (!index) return std::nullopt;
      return constant::index_sequence(ConstantValue::plain_nan(std::move(*value)),
                                      ConstantValue::plain_nan(std::move(*index)));
    }
    default:
      return std::nullopt;
  }
}

// Whether the expression cannot fold by its kind alone: neither a literal, `__debug__` nor an
// operation the optimiser folds.
bool never_folds(const python::Expr& e) {
  if (python::is_literal_kind(e.kind)) return false;
  switch (e.kind) {
    case NodeKind::UnaryOp:
    case NodeKind::BinOp:
    case NodeKind::Tuple:
    case NodeKind::Subscript:
      return false;
    case NodeKind::Name:
      return e.as<python::Name>().id != "__debug__";
    default:
      return true;
  }
}

// Whether an operand of the operation cannot fold by its kind: the operation then folds to
// nothing, known without the memo (most subscripts, operations and tuples hold a name).
bool has_operand_that_never_folds(const python::Expr& e) {
  switch (e.kind) {
    case NodeKind::UnaryOp: return never_folds(*e.as<python::UnaryOp>().operand);
    case NodeKind::BinOp: {
      const auto& b = e.as<python::BinOp>();
      return never_folds(*b.left) || never_folds(*b.right);
    }
    case NodeKind::Tuple: {
      const auto& t = e.as<python::Tuple>();
      if (t.ctx != python::ExprContext::Load) return true;
      for (const python::Expr* element : t.elts) {
        if (never_folds(*element)) return true;
      }
      return false;
    }
    case NodeKind::Subscript: {
      const auto& s = e.as<python::Subscript>();
      return s.ctx != python::ExprContext::Load || never_folds(*s.value) || never_folds(*s.slice);
    }
    default: return false;
  }
}

// Whether every operand of the operation is a literal: its folding then costs no more than a
// look-up and copy of a memo entry would, and it is not kept.
bool folds_from_literals(const python::Expr& e) {
  switch (e.kind) {
    case NodeKind::UnaryOp: return python::is_literal_kind(e.as<python::UnaryOp>().operand->kind);
    case NodeKind::BinOp: {
      const auto& b = e.as<python::BinOp>();
      return python::is_literal_kind(b.left->kind) && python::is_literal_kind(b.right->kind);
    }
    case NodeKind::Tuple:
      return std::all_of(e.as<python::Tuple>().elts.begin(), e.as<python::Tuple>().elts.end(),
                         [](const python::Expr* element) { return python::is_literal_kind(element->kind); });
    case NodeKind::Subscript: {
      const auto& s = e.as<python::Subscript>();
      return python::is_literal_kind(s.value->kind) && python::is_literal_kind(s.slice->kind);
    }
    default: return false;
  }
}

}  // namespace

Location expression_location(Codegen& c, const python::Expr& e) {
  if (e.is<python::GeneratorExp>()) {
    const auto& ranges = c.expression_module_state.bare_generator_ranges;
    if (auto it = ranges.find(e.node_id); it != ranges.end()) return c.loc_of_range(it->second);
  }
  return c.loc(e);
}

CompileError syntax_error(std::string_view message, const python::Node& node) {
  return CompileError::invalid_syntax(message, node.range);
}

std::optional<ConstantValue> folded_constant(Codegen& c, const python::Expr& e) {
  check_stack();
  switch (e.kind) {
    case NodeKind::StringLiteral:
    case NodeKind::BytesLiteral:
    case NodeKind::NumberLiteral:
    case NodeKind::BooleanLiteral:
    case NodeKind::NoneLiteral:
    case NodeKind::EllipsisLiteral:
      return constant::literal_constant(e);
    case NodeKind::Name: {
      const auto& name = e.as<python::Name>();
      if (name.ctx == python::ExprContext::Load && name.id == "__debug__" && !c.expression_module_state.debug_is_name) {
        return ConstantValue::boolean(c.options().optimize == 0);
      }
      return std::nullopt;
    }
    case NodeKind::UnaryOp:
    case NodeKind::BinOp:
    case NodeKind::Tuple:
    case NodeKind::Subscript:
      break;
    default:
      return std::nullopt;
  }
  if (target::folds_constants_in_flow_graph(c.target()) || has_operand_that_never_folds(e)) return std::nullopt;
  // Each folded NaN is an object of its own, told apart by where it was folded.
  const auto fold = [&] {
    std::optional<ConstantValue> value = fold_node(c, e);
    if (value) value = ConstantValue::make_nan_distinct(std::move(*value), constant::nan_identity_of(e));
    return value;
  };
  if (folds_from_literals(e)) return fold();
  auto& memo = c.expression_module_state.folds;
  const python::NodeId id = e.node_id;
  if (auto it = memo.find(id); it != memo.end()) return it->second;
  std::optional<ConstantValue> value = fold();
  memo.emplace(id, value);
  return value;
}

std::optional<NegatedComparison> negated_comparison(Codegen& c, const python::Expr& e) {
  if (target::folds_constants_in_flow_graph(c.target()) || !e.is<python::UnaryOp>()) return std::nullopt;
  auto& memo = c.expression_module_state.negated_comparisons;
  if (auto it = memo.find(e.node_id); it != memo.end()) return it->second;
  // One walk down the chain answers for every `not` in it.
  std::vector<const python::Expr*> chain;
  const python::Expr* operand = &e;
  while (const auto* u = operand->if_is<python::UnaryOp>()) {
    if (u->op != python::UnaryOpKind::Not) break;
    chain.push_back(operand);
    operand = u->operand;
  }
  const auto* compare = operand->if_is<python::Compare>();
  bool eligible = compare != nullptr && compare->ops.size() == 1;
  if (eligible) {
    switch (compare->ops[0]) {
      case python::CmpOp::Is:
      case python::CmpOp::IsNot:
      case python::CmpOp::In:
      case python::CmpOp::NotIn:
        break;
      default:
        eligible = false;
    }
  }
  // Each `not` of the chain negates the comparison once more.
  for (size_t i = 0; i < chain.size(); ++i) {
    std::optional<NegatedComparison> answer;
    if (eligible) answer = NegatedComparison{compare, (chain.size() - i) % 2 == 1};
    memo.emplace(chain[i]->node_id, answer);
  }
  if (chain.empty() || chain.front() != &e) return std::nullopt;
  return memo.find(e.node_id)->second;
}

}  // namespace tulo::compiler::codegen::expressions
