// The expression folder and its literal conversions.
#include "constant/folding.h"

#include "common/invariant.h"
#include "common/stack_guard.h"
#include "target/changes.h"

namespace tulo::constant {

namespace {

using python::Expr;
using python::NodeKind;

// Folds a Python expression tree bottom-up into one constant, or into nothing when some part has
// no compile-time value. fold tries the literals first, then fold_kind picks a helper by node
// kind, and the helpers for tuples and operators call fold again on their operands. A failed
// operand ends the folding of everything above it. The context travels unchanged through the
// recursion, so one call applies the same release rules at each level. Operator operands pass
// through plain_nan before arithmetic, and fold marks each result that is not a literal with the
// identity of its own source range.
struct FoldContext {
  PythonVersion mode;
  bool cfg_folding;
};

// Declared ahead because the helpers below recurse into fold, which is defined after them.
std::optional<ConstantValue> fold(const Expr& expression, const FoldContext& context);

// All or nothing: the first element without a constant discards the values gathered so far. An
// empty list succeeds with an empty vector, so `()` still folds.
std::optional<ConstantVector> fold_list(std::span<Expr* const> elements, const FoldContext& context) {
  ConstantVector values;
  values.reserve(elements.size());
  for (const Expr* element : elements) {
    auto value = fold(*element, context);
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  return values;
}

// f-string whose parts hold no interpolation: the concatenation of its literal texts.
std::optional<ConstantValue> fold_joined_string(const python::FString& fstring) {
  std::string text;
  // One flag for the whole string: a surrogate in a single part makes the entire result a RawStr.
  bool surrogates = false;
  for (const python::Node* part : fstring.parts) {
    if (const auto* plain = part->if_is<python::StringPart>()) {
      text.append(plain->exact_value);
      surrogates |= plain->has_surrogates;
      continue;
    }
    // The cast relies on each part being either a StringPart or an InterpolatedPart; a further
    // kind of part needs its own branch before this line.
    for (const python::InterpolatedElement* element : static_cast<const python::InterpolatedPart*>(part)->elements) {
      const auto* literal = element->if_is<python::InterpolatedLiteral>();
      // An interpolation is refused even when its expression is constant, so f"{1}" does not fold
      // here.
      if (literal == nullptr) return std::nullopt;
      text.append(literal->exact_value);
      surrogates |= literal->has_surrogates;
    }
  }
  return surrogates ? ConstantValue::raw_str(std::move(text)) : ConstantValue::str(std::move(text));
}

// Works from the operand's truth rather than its folded value. The Ellipsis chains must be tried
// before expression_truthiness, which reports Unknown for them.
std::optional<ConstantValue> fold_not(const python::UnaryOp& node, const FoldContext& context) {
  const Expr& operand = *node.operand;
  if (!context.cfg_folding) {
    // Ellipsis is true, so an even number of `not` gives True and an odd number False: `not ...`
    // counts 1 and folds to False, `not not ...` counts 2 and folds to True.
    if (auto count = not_chain_over_ellipsis(node)) return ConstantValue::boolean(*count % 2 == 0);
    // The fold serves only as a test that each element is constant; its value is dropped. Without
    // it `not (x,)` could fold on the truth of the tuple display alone.
    if (operand.is<python::Tuple>() && !fold(operand, context)) return std::nullopt;
    // The syntax-tree optimiser of 3.12 and 3.13 never folds an f-string operand of `not`.
    if (operand.is<python::FString>()) return std::nullopt;
  } else {
    // With flow-graph folding a tuple operand is refused outright, even when all its elements are
    // constants.
    if (operand.is<python::Tuple>()) return std::nullopt;
    // Three or more `not` over Ellipsis do not match the short form. They fall through to the
    // truth test, where the inner `not` is Unknown, and so stay unfolded.
    if (auto count = short_not_chain_over_ellipsis(node)) return ConstantValue::boolean(*count % 2 == 0);
  }
  StaticTruth truth = expression_truthiness(operand);
  if (truth == StaticTruth::Unknown) return std::nullopt;
  return ConstantValue::boolean(truth == StaticTruth::False);
}

std::optional<ConstantValue> fold_unary(const python::UnaryOp& node, const FoldContext& context) {
  // `not` branches off before the operand is folded, since its rules depend on the operand's
  // syntax.
  if (node.op == python::UnaryOpKind::Not) return fold_not(node, context);
  auto operand = fold(*node.operand, context);
  if (!operand) return std::nullopt;
  ConstantValue value = ConstantValue::plain_nan(std::move(*operand));
  switch (node.op) {
    case python::UnaryOpKind::USub: return negate_constant(std::move(value));
    case python::UnaryOpKind::UAdd:
      switch (value.kind()) {
        // Unary plus turns a Bool into an integer: `+True` is 1, not True.
        case ConstantKind::Bool: return ConstantValue::from_u64(value.as_bool() ? 1 : 0);
        case ConstantKind::SmallInt:
        case ConstantKind::NegativeInt:
        case ConstantKind::LargeInt:
        case ConstantKind::Float:
        case ConstantKind::Complex: return value;
        default: return std::nullopt;
      }
    case python::UnaryOpKind::Invert: {
      if (value.kind() == ConstantKind::Bool || !value.is_integer()) return std::nullopt;
      // The digits are kept and the sign flipped before adding -1: 5 becomes -5 and then -6, while
      // -6 becomes 6 and then 5.
      BigInt x = value.to_big_int();
      // ~x = -x - 1.
      return ConstantValue::integer(add_signed(BigInt::from_digits(std::move(x.digits), !x.negative),
                                               BigInt::from_i64(-1)));
    }
    case python::UnaryOpKind::Not: break;
  }
  return std::nullopt;
}

std::optional<ConstantValue> fold_binary(const python::BinOp& node, const FoldContext& context) {
  auto left = fold(*node.left, context);
  if (!left) return std::nullopt;
  auto right = fold(*node.right, context);
  if (!right) return std::nullopt;
  ConstantValue a = ConstantValue::plain_nan(std::move(*left));
  ConstantValue b = ConstantValue::plain_nan(std::move(*right));
  // int_operand accepts a Bool too, so `True + 1` takes the numeric path.
  bool numeric_a = int_operand(a).has_value() || a.is(ConstantKind::Float) || a.is(ConstantKind::Complex);
  bool numeric_b = int_operand(b).has_value() || b.is(ConstantKind::Float) || b.is(ConstantKind::Complex);
  if (numeric_a && numeric_b) return fold_numeric_binary(a, node.op, b, context.mode);
  // A Complex with any operand takes the complex rule, which refuses non-numbers.
  if (a.is(ConstantKind::Complex) || b.is(ConstantKind::Complex)) return std::nullopt;
  if (a.is_sequence() || b.is_sequence()) {
    if (node.op == python::Operator::Add) return concatenate_sequences(std::move(a), std::move(b));
    // The count may stand on either side, as in `3 * "ab"`. Other operators on sequences, such as
    // `%` formatting, give nothing.
    if (node.op == python::Operator::Mult) return repeat_sequence(a, b, context.cfg_folding);
  }
  return std::nullopt;
}

std::optional<ConstantValue> fold_kind(const Expr& expression, const FoldContext& context) {
  switch (expression.kind) {
    case NodeKind::Name: {
      const auto& name = expression.as<python::Name>();
      if (name.ctx == python::ExprContext::Load && name.id == "__debug__") return ConstantValue::boolean(true);
      return std::nullopt;
    }
    case NodeKind::FString: return fold_joined_string(expression.as<python::FString>());
    case NodeKind::Tuple: {
      const auto& tuple = expression.as<python::Tuple>();
      // A tuple that is stored to or deleted is a target, not a value.
      if (tuple.ctx != python::ExprContext::Load) return std::nullopt;
      auto values = fold_list(tuple.elts.span(), context);
      if (!values) return std::nullopt;
      return ConstantValue::tuple(std::move(*values));
    }
    case NodeKind::Slice: {
      // Bounds must be literals, not merely foldable: `-1` is a unary operation, so a slice with
      // that bound gives nothing.
      return slice_constant(expression.as<python::Slice>());
    }
    case NodeKind::UnaryOp: return fold_unary(expression.as<python::UnaryOp>(), context);
    case NodeKind::BinOp: return fold_binary(expression.as<python::BinOp>(), context);
    case NodeKind::Subscript: {
      return fold_subscript(expression.as<python::Subscript>(), context.mode, context.cfg_folding);
    }
    default: return std::nullopt;
  }
}

std::optional<ConstantValue> fold(const Expr& expression, const FoldContext& context) {
  // Recursion depth follows the nesting of the source, so the stack is checked at each level.
  check_stack();
  // Literals return without a NaN identity: a Python number literal can overflow to infinity but
  // is never NaN.
  if (auto literal = literal_constant(expression)) return literal;
  auto value = fold_kind(expression, context);
  if (!value) return std::nullopt;
  // `not` over the Ellipsis literal gives its Bool directly; every other result may be a NaN,
  // which becomes a constant of its own, identified by the expression's range.
  return ConstantValue::make_nan_distinct(std::move(*value), nan_identity_of(expression));
}

}  // namespace

std::optional<ConstantValue> fold_expression(const Expr& expression, PythonVersion mode, bool cfg_folding) {
  return fold(expression, FoldContext{mode, cfg_folding});
}

// Derives the folding stage from the target, so the release and the flag cannot disagree.
std::optional<ConstantValue> fold_expression_with_mode(const Expr& expression, PythonVersion target) {
  // The target's own arithmetic: a folded value may be kept as a constant.
  return fold_expression(expression, target, target::folds_constants_in_flow_graph(target));
}

// ---- literals ----

ConstantValue number_literal_constant(const python::NumberLiteral& literal) {
  switch (literal.number_kind) {
    case python::NumberKind::Int:
      // int_value is read only when the literal is not marked big; otherwise the value comes from
      // its text.
      if (literal.is_big_int) return big_int_from_literal(literal.int_text);
      return ConstantValue::from_u64(literal.int_value);
    case python::NumberKind::Float: return ConstantValue::float_value(literal.float_value);
    // The literal's float_value is the imaginary part: `2j` becomes 0.0 + 2j.
    case python::NumberKind::Complex: return ConstantValue::complex(0.0, literal.float_value);
  }
  invariant_failure("number literal of an unknown kind");
}

std::optional<ConstantValue> literal_constant(const Expr& expression) {
  switch (expression.kind) {
    case NodeKind::StringLiteral: {
      const auto& literal = expression.as<python::StringLiteral>();
      // The exact text: a lone surrogate stays a surrogate (a RawStr).
      if (literal.has_surrogates) return ConstantValue::raw_str(std::string(literal.exact_value));
      return ConstantValue::str(std::string(literal.value));
    }
    case NodeKind::BytesLiteral:
      return ConstantValue::bytes(std::string(expression.as<python::BytesLiteral>().value));
    case NodeKind::NumberLiteral: return number_literal_constant(expression.as<python::NumberLiteral>());
    case NodeKind::BooleanLiteral: return ConstantValue::boolean(expression.as<python::BooleanLiteral>().value);
    case NodeKind::NoneLiteral: return ConstantValue::none();
    case NodeKind::EllipsisLiteral: return ConstantValue::ellipsis();
    default: return std::nullopt;
  }
}

std::optional<ConstantValue> slice_constant(const python::Slice& slice) {
  // Absent bounds keep their default value, which stands for None: `1:` gives 1, None, None.
  ConstantValue bounds[3];
  python::Expr* parts[3] = {slice.lower, slice.upper, slice.step};
  for (int i = 0; i < 3; ++i) {
    if (parts[i] == nullptr) continue;
    auto value = literal_constant(*parts[i]);
    if (!value) return std::nullopt;
    bounds[i] = std::move(*value);
  }
  return ConstantValue::slice(std::move(bounds[0]), std::move(bounds[1]), std::move(bounds[2]));
}

}  // namespace tulo::constant
