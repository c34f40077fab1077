// The warnings CPython's code generator issues (its compiler_warn), told from the syntax tree as
// the target's code generator sees it: from 3.13 on the first warning imports the interpreter's
// warnings machinery, whose names the code objects built after it find interned. Only whether
// a warning comes matters, never its text.
#include "compiler/expression/expression.h"

namespace tulo::compiler::codegen::expressions {

using constant::ConstantKind;
using python::NodeKind;

namespace {

// The type CPython's code generator infers for an expression (its infer_type): a constant's
// own, or that of a display, comprehension, lambda or f-string; Unknown for anything else.
enum class InferredType : uint8_t {
  Unknown,
  Int,  // int or bool
  Float,
  Complex,
  Str,
  Bytes,
  Tuple,
  FrozenSet,
  None,
  Ellipsis,
  Slice,
  List,
  Dict,
  Set,
  Generator,
  Function,
  Template,
};

InferredType type_of_constant(const ConstantValue& value) {
  switch (value.kind()) {
    case ConstantKind::None: return InferredType::None;
    case ConstantKind::Bool:
    case ConstantKind::SmallInt:
    case ConstantKind::NegativeInt:
    case ConstantKind::LargeInt: return InferredType::Int;
    case ConstantKind::Float:
    case ConstantKind::DistinctNan: return InferredType::Float;
    case ConstantKind::Complex: return InferredType::Complex;
    case ConstantKind::Ellipsis: return InferredType::Ellipsis;
    case ConstantKind::Str:
    case ConstantKind::RawStr: return InferredType::Str;
    case ConstantKind::Bytes: return InferredType::Bytes;
    case ConstantKind::Tuple: return InferredType::Tuple;
    case ConstantKind::FrozenSet: return InferredType::FrozenSet;
    case ConstantKind::Slice: return InferredType::Slice;
    case ConstantKind::Code: return InferredType::Unknown;
  }
  return InferredType::Unknown;
}

// The type of the constant the expression is in the target's syntax tree (a literal, or what
// 3.13's optimiser folds it to); nothing where the tree holds no constant there.
std::optional<InferredType> constant_type(Codegen& c, const python::Expr& e) {
  switch (e.kind) {
    case NodeKind::StringLiteral: return InferredType::Str;
    case NodeKind::BytesLiteral: return InferredType::Bytes;
    case NodeKind::NumberLiteral:
      switch (e.as<python::NumberLiteral>().number_kind) {
        case python::NumberKind::Int: return InferredType::Int;
        case python::NumberKind::Float: return InferredType::Float;
        case python::NumberKind::Complex: return InferredType::Complex;
      }
      return InferredType::Unknown;
    case NodeKind::BooleanLiteral: return InferredType::Int;
    case NodeKind::NoneLiteral: return InferredType::None;
    case NodeKind::EllipsisLiteral: return InferredType::Ellipsis;
    default:
      break;
  }
  if (!may_fold(c, e)) return std::nullopt;
  std::optional<ConstantValue> value = folded_constant(c, e);
  if (!value) return std::nullopt;
  return type_of_constant(*value);
}

InferredType inferred_type(Codegen& c, const python::Expr& e) {
  if (std::optional<InferredType> type = constant_type(c, e)) return *type;
  switch (e.kind) {
    case NodeKind::Tuple: return InferredType::Tuple;
    case NodeKind::List:
    case NodeKind::ListComp: return InferredType::List;
    case NodeKind::Dict:
    case NodeKind::DictComp: return InferredType::Dict;
    case NodeKind::Set:
    case NodeKind::SetComp: return InferredType::Set;
    case NodeKind::GeneratorExp: return InferredType::Generator;
    case NodeKind::Lambda: return InferredType::Function;
    case NodeKind::FString: return InferredType::Str;
    case NodeKind::TString: return InferredType::Template;
    default: return InferredType::Unknown;
  }
}

// An operand of `is` that CPython warns of: a constant other than None, True, False and the
// Ellipsis (after 3.13's folding), and from 3.14, where the tree folds nothing, a tuple display
// whose elements are all constants.
bool is_literal_operand(Codegen& c, const python::Expr& e) {
  if (!target::folds_constants_in_flow_graph(c.target()) || !e.is<python::Tuple>()) {
    if (e.is<python::NoneLiteral>() || e.is<python::BooleanLiteral>() || e.is<python::EllipsisLiteral>()) return false;
    std::optional<InferredType> type = constant_type(c, e);
    if (!type) return false;
    if (*type == InferredType::None || *type == InferredType::Ellipsis) return false;
    // A folded True or False (`not 1`, `__debug__`) is the singleton too.
    if (!python::is_literal_kind(e.kind) && *type == InferredType::Int) {
      std::optional<ConstantValue> value = folded_constant(c, e);
      return !value->is(ConstantKind::Bool);
    }
    return true;
  }
  for (const python::Expr* element : e.as<python::Tuple>().elts) {
    if (!constant_type(c, *element)) return false;
  }
  return true;
}

}  // namespace

bool compare_warns_of(Codegen& c, const python::Compare& e) {
  for (uint32_t i = 0; i < e.ops.size(); ++i) {
    if (e.ops[i] != python::CmpOp::Is && e.ops[i] != python::CmpOp::IsNot) continue;
    const python::Expr& left = *e.operand(i);
    const python::Expr& right = *e.operand(i + 1);
    if ((!never_literal(left) && is_literal_operand(c, left)) || (!never_literal(right) && is_literal_operand(c, right))) {
      return true;
    }
  }
  return false;
}

bool call_warns_of(Codegen& c, const python::Expr& func) {
  switch (func.kind) {
    case NodeKind::Tuple:
    case NodeKind::List:
    case NodeKind::ListComp:
    case NodeKind::Dict:
    case NodeKind::DictComp:
    case NodeKind::Set:
    case NodeKind::SetComp:
    case NodeKind::GeneratorExp:
    case NodeKind::FString:
    case NodeKind::TString:
      return true;
    default:
      return constant_type(c, func).has_value();
  }
}

bool subscript_warns_of(Codegen& c, const python::Subscript& e) {
  const python::Expr& value = *e.value;
  // An index of a type a sequence is never indexed by.
  const auto wrong_index = [&] {
    const InferredType index = inferred_type(c, *e.slice);
    return index != InferredType::Unknown && index != InferredType::Int && index != InferredType::Slice;
  };
  switch (value.kind) {
    case NodeKind::Set:
    case NodeKind::SetComp:
    case NodeKind::GeneratorExp:
    case NodeKind::Lambda:
    case NodeKind::TString:
      return true;  // what cannot be subscripted
    case NodeKind::Tuple:  // (a tuple of constants too, folded or not)
    case NodeKind::List:
    case NodeKind::ListComp:
    case NodeKind::FString:
      return wrong_index();
    default:
      break;
  }
  const std::optional<InferredType> value_type = constant_type(c, value);
  if (!value_type) return false;
  switch (*value_type) {
    case InferredType::None:
    case InferredType::Ellipsis:
    case InferredType::Int:
    case InferredType::Float:
    case InferredType::Complex:
    case InferredType::FrozenSet:
      return true;
    case InferredType::Str:
    case InferredType::Bytes:
    case InferredType::Tuple:
      return wrong_index();
    default:
      return false;
  }
}

bool assert_warns_of(Codegen& c, const python::Expr& test) {
  if (const auto* tuple = test.if_is<python::Tuple>()) {
    if (!tuple->elts.empty()) return true;
  }
  if (!may_fold(c, test) || python::is_literal_kind(test.kind)) return false;
  std::optional<ConstantValue> value = folded_constant(c, test);
  return value && value->is(ConstantKind::Tuple) && !value->elements().empty();
}

}  // namespace tulo::compiler::codegen::expressions
