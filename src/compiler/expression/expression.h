// The expression compilers' helpers: what the visitors of one expression family offer the
// others (and the statement and definition compilers). Each mirrors a function of CPython's code
// generator for the target; the Codegen members `visit_expr`, `jump_if`, `visit_store_target`
// and `call_helper` are built from them.
#pragma once

#include <optional>

#include "compiler/codegen/codegen.h"
#include "target/changes.h"

namespace tulo::compiler::codegen::expressions {

// CPython's limit on the stack items an expression pushes before it builds in steps instead.
inline constexpr int kStackUseGuideline = 30;

// ---- constants (constants.cpp) ----

// The constant CPython's code generator sees in place of the expression: a literal, or what the
// target's syntax-tree optimiser folds it to (3.12 and 3.13: operators, subscripts and tuples
// of constants, `__debug__`; 3.14 on: `__debug__` only). Nothing for any other expression.
std::optional<ConstantValue> folded_constant(Codegen& c, const python::Expr& expression);
// Whether folded_constant may find a constant for the expression, from its kind alone (it
// finds none when this is false).
inline bool may_fold(const Codegen& c, const python::Expr& expression) {
  switch (expression.kind) {
    case python::NodeKind::StringLiteral:
    case python::NodeKind::BytesLiteral:
    case python::NodeKind::NumberLiteral:
    case python::NodeKind::BooleanLiteral:
    case python::NodeKind::NoneLiteral:
    case python::NodeKind::EllipsisLiteral:
      return true;
    case python::NodeKind::Name:
      return expression.as<python::Name>().id == "__debug__";
    case python::NodeKind::UnaryOp:
    case python::NodeKind::BinOp:
    case python::NodeKind::Tuple:
    case python::NodeKind::Subscript: return !target::folds_constants_in_flow_graph(c.target());
    default:
      return false;
  }
}
inline bool is_constant(Codegen& c, const python::Expr& expression) {
  if (python::is_literal_kind(expression.kind)) return true;
  return may_fold(c, expression) && folded_constant(c, expression).has_value();
}
// 3.12 and 3.13: the comparison that `not (a is b)`, `not (a in b)` (and `not` chains over
// them) become before code generation, and whether its operator is negated; nothing when the
// expression is not such a chain or the target keeps it.
std::optional<NegatedComparison> negated_comparison(Codegen& c, const python::Expr& expression);

// ---- warnings (warnings.cpp) ----

// Whether CPython's code generator warns of the construct, which it checks before it compiles
// any part of it (only whether it warns matters: see Codegen::note_warning). As the target's
// syntax tree has it (3.13: after its optimiser's folding):
// - a comparison with `is` or `is not` of which an operand is a constant other than None, True,
//   False and the Ellipsis (from 3.14 also a tuple display of constants);
// - a call of a constant, a display, a comprehension, a generator expression, an f-string or a
//   t-string;
// - a subscript (to load) of a constant None, Ellipsis, number or frozenset, a set, a generator
//   expression, a lambda or a t-string; or of a constant string, bytes or tuple, a tuple or
//   list display, a list comprehension or an f-string by an index whose type is known and is
//   neither an integer nor a slice;
// - an assertion of a tuple display or constant that is not empty.
// Each asks `c.watches_warnings()` first, and passes over the common forms that never warn
// (comparisons without `is`, names, attributes and calls) without a call.
bool compare_warns_of(Codegen& c, const python::Compare& expression);
bool call_warns_of(Codegen& c, const python::Expr& func);
bool subscript_warns_of(Codegen& c, const python::Subscript& expression);
bool assert_warns_of(Codegen& c, const python::Expr& test);

// A name, attribute or call, which is no constant of the tree (`__debug__` is one).
inline bool never_literal(const python::Expr& e) {
  return e.kind == python::NodeKind::Attribute || e.kind == python::NodeKind::Call ||
         (e.kind == python::NodeKind::Name && e.as<python::Name>().id != "__debug__");
}
inline bool compare_warns(Codegen& c, const python::Compare& e) {
  if (!c.watches_warnings()) return false;
  for (python::CmpOp op : e.ops) {
    if (op == python::CmpOp::Is || op == python::CmpOp::IsNot) return compare_warns_of(c, e);
  }
  return false;
}
inline bool call_warns(Codegen& c, const python::Expr& func) {
  return c.watches_warnings() && !never_literal(func) && call_warns_of(c, func);
}
inline bool subscript_warns(Codegen& c, const python::Subscript& e) {
  return c.watches_warnings() && !never_literal(*e.value) && subscript_warns_of(c, e);
}
inline bool assert_warns(Codegen& c, const python::Expr& test) {
  return c.watches_warnings() && !never_literal(test) && assert_warns_of(c, test);
}

// ---- operators (operators.cpp) ----

// BINARY_OP's operand for an operator (in-place forms for augmented assignments).
int binary_op_arg(python::Operator op, bool inplace);
// COMPARE_OP, IS_OP or CONTAINS_OP for one comparison operator.
void add_compare(Codegen& c, python::CmpOp op, const Location& location);
CompileResult<void> compile_unary(Codegen& c, const python::UnaryOp& expression);
CompileResult<void> compile_binary(Codegen& c, const python::BinOp& expression);
CompileResult<void> compile_compare(Codegen& c, const python::Compare& expression, const Location& location,
                                    std::optional<python::CmpOp> first_op);
CompileResult<void> compile_boolop(Codegen& c, const python::BoolOp& expression);
CompileResult<void> compile_ifexp(Codegen& c, const python::IfExp& expression);

// ---- names and attributes (names.cpp) ----

// The location CPython gives an attribute's own instructions: when the attribute name is on a
// later line than the expression starts, from the name's start (CPython's
// update_start_location_to_match_attr).
Location attribute_location(Codegen& c, const python::Attribute& attribute, Location location);
// The same with the attribute's own location already computed.
Location attribute_location(const python::Attribute& attribute, const Location& own, Location location);
CompileResult<void> compile_attribute(Codegen& c, const python::Attribute& expression, python::ExprContext context);
// Whether `super().name` / `super(a, b).name` loads through LOAD_SUPER_ATTR.
bool can_optimize_super_call(Codegen& c, const python::Attribute& attribute);
// super, __class__ and the first argument (or the two explicit arguments).
CompileResult<void> load_args_for_super(Codegen& c, const python::Call& call);
// 3.13+: records `self.name = ...` in the enclosing class's static attributes.
void note_static_attribute(Codegen& c, const python::Attribute& attribute);

// ---- calls (calls.cpp) ----

// A name loaded as one more positional argument after the written ones (a generic class passes
// its `.generic_base` this way). Before 3.14 it is an argument like the others, at its own
// location; from 3.14 the call helper loads it at the call's location.
struct InjectedName {
  std::string_view name;
  Location location;
};

CompileResult<void> compile_call(Codegen& c, const python::Call& expression);
// Records the location CPython gives a generator expression that is the sole argument of a call
// (or class definition) without parentheses of its own: the call's parentheses.
void note_bare_generator(Codegen& c, const python::Arguments& arguments);
// The location of an expression as CPython gives it (a bare generator argument: see above).
Location expression_location(Codegen& c, const python::Expr& expression);
// CPython's call helper, with an injected last positional argument (null for none).
CompileResult<void> call_helper_with(Codegen& c, const Location& location, int already_pushed,
                                     const InjectedName* injected, python::ExprList args,
                                     python::NodeList<python::Keyword*> keywords);

// ---- subscripts and slices (subscripts.cpp) ----

CompileResult<void> compile_subscript(Codegen& c, const python::Subscript& expression, python::ExprContext context);
// The bounds of a slice (None for a missing one) and the step; returns the BUILD_SLICE count.
CompileResult<int> compile_slice_parts(Codegen& c, const python::Slice& slice);
CompileResult<void> compile_slice(Codegen& c, const python::Slice& slice);
// Whether a subscript with this slice loads through BINARY_SLICE / stores through STORE_SLICE.
bool is_two_element_slice(Codegen& c, const python::Expr& slice);

// ---- assignment targets (targets.cpp) ----

CompileResult<void> compile_store(Codegen& c, const python::Expr& target);
// UNPACK_SEQUENCE or UNPACK_EX for a target list, then the stores of its elements.
CompileResult<void> assignment_helper(Codegen& c, const Location& location, python::ExprList elements);
CompileResult<void> unpack_helper(Codegen& c, const Location& location, python::ExprList elements);
CompileResult<void> compile_named_expr(Codegen& c, const python::NamedExpr& expression);

// ---- displays (displays.cpp) ----

// CPython's starunpack_helper: builds a list, set or tuple of `elements` (Starred ones
// unpacked) on top of `pushed` items already on the stack.
enum class SequenceKind { List, Set, Tuple };
CompileResult<void> starunpack_helper(Codegen& c, const Location& location, python::ExprList elements,
                                      const InjectedName* injected, int pushed, SequenceKind kind);
CompileResult<void> compile_tuple(Codegen& c, const python::Tuple& expression);
CompileResult<void> compile_list(Codegen& c, const python::List& expression);
CompileResult<void> compile_set(Codegen& c, const python::Set& expression);
CompileResult<void> compile_dict(Codegen& c, const python::Dict& expression);
// An iterable the target's optimiser rewrites before code generation (3.12 and 3.13: a list
// display becomes a tuple, a set display of constants a frozenset): a `for` loop's and a
// comprehension's iterable, the right operand of `in`.
CompileResult<void> visit_iterable(Codegen& c, const python::Expr& expression);

// ---- strings (strings.cpp) ----

CompileResult<void> compile_fstring(Codegen& c, const python::FString& expression);
CompileResult<void> compile_tstring(Codegen& c, const python::TString& expression);
// `'...' % (a, b)` compiled as an f-string when the target rewrites it; false when it does not.
CompileResult<bool> try_percent_format(Codegen& c, const python::BinOp& expression);

// ---- comprehensions (comprehensions.cpp) ----

CompileResult<void> compile_comprehension(Codegen& c, const python::Expr& expression);

// ---- suspension points (await.cpp) ----

// CPython's ADD_YIELD_FROM: the SEND loop of `yield from` and `await` (`await`: RESUME 3).
// Returns the label of its SEND (3.14's END_ASYNC_FOR names it).
LabelId add_yield_from(Codegen& c, const Location& location, bool await);
// YIELD_VALUE with what precedes and follows it (async generators wrap the value first).
void add_yield(Codegen& c, const Location& location);
CompileResult<void> compile_yield(Codegen& c, const python::Yield& expression);
CompileResult<void> compile_yield_from(Codegen& c, const python::YieldFrom& expression);
CompileResult<void> compile_await(Codegen& c, const python::Await& expression);

// ---- errors ----

CompileError syntax_error(std::string_view message, const python::Node& node);

}  // namespace tulo::compiler::codegen::expressions
