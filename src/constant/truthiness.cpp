// The static truth of an expression, as the folding of `not` reads it.
#include "common/invariant.h"
#include "constant/folding.h"

namespace tulo::constant {

namespace {

using python::Expr;
using python::NodeKind;

// Turns a fact known about the source into a definite answer; Unknown never comes from here, so
// callers use it only once the value is settled.
StaticTruth truth_of(bool value) { return value ? StaticTruth::True : StaticTruth::False; }

bool is_debug_name(const Expr& e) {
  const auto* name = e.if_is<python::Name>();
  // Only a read of the name counts: the Load test keeps a store or delete of the same name from
  // matching.
  return name != nullptr && name->ctx == python::ExprContext::Load && name->id == "__debug__";
}

// The rows shared by the three truth queries: literals other than Ellipsis, and f-strings.
std::optional<StaticTruth> literal_truth(const Expr& e) {
  switch (e.kind) {
    case NodeKind::StringLiteral: {
      const auto& s = e.as<python::StringLiteral>();
      // The text may sit in either field, so the literal is False only when both are empty.
      return truth_of(!s.exact_value.empty() || !s.value.empty());
    }
    case NodeKind::BytesLiteral: return truth_of(!e.as<python::BytesLiteral>().value.empty());
    case NodeKind::NumberLiteral: {
      const auto& n = e.as<python::NumberLiteral>();
      switch (n.number_kind) {
        // A big integer is True by its flag alone, and int_value is not consulted for it.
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
      // An f-string has a known truth only if it folds to a string constant; otherwise the answer
      // is Unknown, which is final.
      if (!value || !(value->is(ConstantKind::Str) || value->is(ConstantKind::RawStr))) return StaticTruth::Unknown;
      return truth_of(!value->text().empty());
    }
    // Nullopt means "not a kind handled here" and lets expression_truthiness go on to names and
    // tuples, whereas Unknown would stop it at once.
    default: return std::nullopt;
  }
}

}  // namespace

StaticTruth expression_truthiness(const Expr& expression) {
  if (auto t = literal_truth(expression)) return *t;
  switch (expression.kind) {
    case NodeKind::Name: return is_debug_name(expression) ? StaticTruth::True : StaticTruth::Unknown;
    // Only the number of elements is read, so a tuple display such as (x, y) is True with x and y
    // left unexamined.
    case NodeKind::Tuple: return truth_of(!expression.as<python::Tuple>().elts.empty());
    default: return StaticTruth::Unknown;
  }
}

namespace {

bool is_not(const Expr& e) {
  const auto* u = e.if_is<python::UnaryOp>();
  return u != nullptr && u->op == python::UnaryOpKind::Not;
}

}  // namespace

// Peels the `not` operators off in a loop, then requires an Ellipsis underneath: `not not ...`
// gives 2, a bare `...` gives 0, and `not x` gives nullopt.
std::optional<uint64_t> not_chain_over_ellipsis(const Expr& expression) {
  uint64_t count = 0;
  const Expr* e = &expression;
  while (is_not(*e)) {
    ++count;
    e = e->as<python::UnaryOp>().operand;
  }
  if (!e->is<python::EllipsisLiteral>()) return std::nullopt;
  return count;
}

std::optional<uint64_t> short_not_chain_over_ellipsis(const Expr& expression) {
  auto count = not_chain_over_ellipsis(expression);
  // Leaves only counts 1 and 2: the bare `...` (0) and chains of three or more are turned away
  // like a chain over something else.
  if (!count || *count == 0 || *count > 2) return std::nullopt;
  return count;
}

}  // namespace tulo::constant
