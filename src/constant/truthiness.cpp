// Static truth of conditions and the structural queries the statement compilers ask with it.
#include "common/invariant.h"
#include "constant/folding.h"

namespace tulo::constant {

namespace {

using python::Expr;
using python::NodeKind;

StaticTruth truth_of(bool value) { return value ? StaticTruth::True : StaticTruth::False; }

bool is_debug_name(const Expr& e) {
  const auto* name = e.if_is<python::Name>();
  return name != nullptr && name->ctx == python::ExprContext::Load && name->id == "__debug__";
}

// The rows shared by the three truth queries: literals other than Ellipsis, and f-strings.
std::optional<StaticTruth> literal_truth(const Expr& e) {
  switch (e.kind) {
    case NodeKind::StringLiteral: {
      const auto& s = e.as<python::StringLiteral>();
      return truth_of(!s.exact_value.empty() || !s.value.empty());
    }
    case NodeKind::BytesLiteral: return truth_of(!e.as<python::BytesLiteral>().value.empty());
    case NodeKind::NumberLiteral: {
      const auto& n = e.as<python::NumberLiteral>();
      switch (n.number_kind) {
        case python::NumberKind::Int: return truth_of(n.is_big_int || n.int_value != 0);
        case python::NumberKind::Float:
        case python::NumberKind::Complex: return truth_of(n.float_value != 0.0);
      }
      return StaticTruth::Unknown;
    }
    case NodeKind::BooleanLiteral: return truth_of(e.as<python::BooleanLiteral>().value);
    case NodeKind::NoneLiteral: return StaticTruth::False;
    case NodeKind::FString: {
      auto value = fold_expression(e, PythonVersion::Py314, false);
      if (!value || !(value->is(ConstantKind::Str) || value->is(ConstantKind::RawStr))) return StaticTruth::Unknown;
      return truth_of(!value->text().empty());
    }
    default: return std::nullopt;
  }
}

}  // namespace

StaticTruth expression_truthiness(const Expr& expression) {
  if (auto t = literal_truth(expression)) return *t;
  switch (expression.kind) {
    case NodeKind::Name: return is_debug_name(expression) ? StaticTruth::True : StaticTruth::Unknown;
    case NodeKind::Tuple: return truth_of(!expression.as<python::Tuple>().elts.empty());
    default: return StaticTruth::Unknown;
  }
}

StaticTruth condition_truthiness(const Expr& expression) {
  if (auto t = literal_truth(expression)) return *t;
  if (expression.is<python::EllipsisLiteral>()) return StaticTruth::True;
  if (is_debug_name(expression)) return StaticTruth::True;
  return StaticTruth::Unknown;
}

StaticTruth negated_condition_truthiness(const Expr& expression) {
  if (expression.is<python::Tuple>()) return StaticTruth::Unknown;
  const auto* op = expression.if_is<python::UnaryOp>();
  if (op != nullptr && op->op == python::UnaryOpKind::Not) {
    const Expr& x = *op->operand;
    if (x.is<python::EllipsisLiteral>() || is_debug_name(x)) return StaticTruth::False;
    if (literal_truth(x)) {
      StaticTruth t = expression_truthiness(x);
      if (t == StaticTruth::Unknown) return t;
      return t == StaticTruth::True ? StaticTruth::False : StaticTruth::True;
    }
    return StaticTruth::Unknown;
  }
  return expression_truthiness(expression);
}

bool condition_chain_truthiness(const python::If& statement, bool deep,
                                const std::function<bool(python::StmtList)>& straight_line) {
  auto trailing_if = [](python::StmtList body) -> const python::If* {
    if (body.empty()) return nullptr;
    return body.back()->if_is<python::If>();
  };
  auto test_known = [](const Expr& test) {
    return !test.is<python::Tuple>() && expression_truthiness(test) != StaticTruth::Unknown;
  };
  auto examine = [&](const python::If* n) {
    if (n == nullptr || n->clauses.empty()) return false;
    if (test_known(*n->test)) return false;
    if (straight_line(n->body)) return true;
    for (uint32_t i = 0; i + 1 < n->clauses.size(); ++i) {
      if (straight_line(n->clauses[i]->body)) return true;
    }
    return false;
  };
  auto reach = [&](const python::If* n) -> const python::If* {
    if (!deep) return n;
    while (n != nullptr && n->clauses.empty()) {
      if (test_known(*n->test)) return nullptr;
      n = trailing_if(n->body);
    }
    return n;
  };
  if (const auto* t = trailing_if(statement.body); t != nullptr && examine(reach(t))) return true;
  for (const python::ElifElseClause* clause : statement.clauses) {
    if (clause->test == nullptr) continue;
    if (const auto* t = trailing_if(clause->body); t != nullptr && examine(reach(t))) return true;
  }
  return false;
}

python::TextRange first_foldable_subexpression(const Expr& expression, PythonVersion target) {
  const Expr* e = &expression;
  for (;;) {
    switch (e->kind) {
      case NodeKind::BinOp:
      case NodeKind::UnaryOp:
      case NodeKind::Name:
      case NodeKind::Tuple:
        if (fold_expression_with_mode(*e, target)) return e->range;
        break;
      default: break;
    }
    switch (e->kind) {
      case NodeKind::BoolOp: {
        const auto& values = e->as<python::BoolOp>().values;
        if (values.empty()) return e->range;
        e = values[0];
        break;
      }
      case NodeKind::NamedExpr: e = e->as<python::NamedExpr>().value; break;
      case NodeKind::BinOp: e = e->as<python::BinOp>().left; break;
      case NodeKind::UnaryOp: e = e->as<python::UnaryOp>().operand; break;
      case NodeKind::IfExp: e = e->as<python::IfExp>().test; break;
      case NodeKind::Compare: e = e->as<python::Compare>().left; break;
      case NodeKind::Call: e = e->as<python::Call>().func; break;
      case NodeKind::Attribute: e = e->as<python::Attribute>().value; break;
      case NodeKind::Subscript: e = e->as<python::Subscript>().value; break;
      default: return e->range;
    }
  }
}

uint64_t expression_fold_weight(const Expr& expression, PythonVersion target) {
  switch (expression.kind) {
    case NodeKind::BinOp: {
      const auto& b = expression.as<python::BinOp>();
      return expression_fold_weight(*b.left, target) + 2 + expression_fold_weight(*b.right, target);
    }
    case NodeKind::Subscript: {
      const auto& s = expression.as<python::Subscript>();
      return expression_fold_weight(*s.value, target) + 2 + expression_fold_weight(*s.slice, target);
    }
    case NodeKind::UnaryOp: {
      const auto& u = expression.as<python::UnaryOp>();
      if (u.op == python::UnaryOpKind::Not && u.operand->is<python::Tuple>()) {
        if (!fold_expression_with_mode(*u.operand, target)) return 1;
        return expression_fold_weight(*u.operand, target) + 1;
      }
      return expression_fold_weight(*u.operand, target) + 1;
    }
    case NodeKind::Tuple: {
      const auto& t = expression.as<python::Tuple>();
      uint64_t weight = t.elts.size();
      for (const Expr* e : t.elts) weight += expression_fold_weight(*e, target);
      return weight;
    }
    default: return 0;
  }
}

}  // namespace tulo::constant
