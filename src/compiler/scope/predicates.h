// Questions about the shape of statements and expressions that the statement and expression
// compilers ask when they choose between CPython's block layouts: does an expression branch,
// contain a comprehension, an `await`, a `yield`, a chained comparison; does a body contain a
// loop, a `return`, a `try`; which range stands for a statement; is a call one of the builtin
// calls over a generator expression that 3.14+ compiles inline.
//
// Every search takes a caller-owned `found` flag that starts false and is only ever set; it
// is tested before each node, so a search stops descending at its first hit. None allocates
// or changes the tree. Each names which nested scopes it looks into.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "common/hash_map.h"
#include "common/python_version.h"
#include "compiler/scope/name_interner.h"
#include "compiler/scope/name_set.h"
#include "python/ast.h"

namespace tulo::compiler::scope {

// ---- expression shapes ----

// 3.12/3.13: an f-string or a slice anywhere; 3.14+: `not` applied to a tuple display.
void expr_vetoes_folding(bool& found, PythonVersion target, const python::Expr& e);
// A list, set or dict comprehension outside lambdas and generator expressions.
void expr_contains_comprehension(bool& found, const python::Expr& e);
// A generator expression outside lambdas.
void expr_contains_generator_expression(bool& found, const python::Expr& e);

namespace contains_branching {
// A boolean operation, conditional expression, comprehension, generator expression or chained
// comparison; of a lambda only the parameters are looked at.
void visit_expr(bool& found, const python::Expr& e);
void visit_parameters(bool& found, const python::Parameters& parameters);
}  // namespace contains_branching

// A boolean operation, conditional expression or chained comparison, outside lambdas,
// comprehensions and generator expressions.
void expr_contains_branching_kinds(bool& found, const python::Expr& e);
void expr_contains_branching_kinds_parameters(bool& found, const python::Parameters& parameters);
void expr_contains_branching_kinds_arguments(bool& found, const python::Arguments& arguments);

// An `await` or `yield from` (outside lambda bodies and generator expressions).
void expr_contains_await_or_yield_from(bool& found, const python::Expr& e);
void expr_contains_await_or_yield_from_parameters(bool& found, const python::Parameters& parameters);
// A comparison with two or more operators, anywhere.
void expr_contains_chained_compare(bool& found, const python::Expr& e);
// An `await`, `yield` or `yield from`, anywhere.
void expr_has_suspension_operand(bool& found, const python::Expr& e);
// Any node that is not a name, constant, attribute, subscript, call or f-string.
void expr_contains_complex_operand(bool& found, const python::Expr& e);

// ---- await, yield and builtin calls ----

// Can evaluating the expression suspend the current frame (an `await`, or an asynchronous
// list, set or dict comprehension)? Lambda bodies and generator expressions past their first
// iterable are not looked at.
void expression_contains_await(bool& found, const python::Expr& e);
// Is the generator expression asynchronous?
bool comprehension_contains_await(const python::GeneratorExp& generator);

struct YieldSearch {
  bool found = false;
  bool search_lambda_defaults = false;
};
void expression_contains_yield(YieldSearch& state, const python::Expr& e);

// "all", "any", "tuple" (3.14+), "list", "set" (3.15+): the builtin a call over a generator
// expression names when the target compiles it inline; nullopt otherwise.
std::optional<std::string_view> optimizable_builtin_call(const python::Call& call, PythonVersion target);

// ---- statement shapes ----

void body_contains_loop(bool& found, const python::StmtList& body);
void body_contains_return(bool& found, const python::StmtList& body);
void body_contains_async_for(bool& found, const python::StmtList& body);
void body_contains_exit(bool& found, const python::StmtList& body);
void body_contains_try(bool& found, const python::StmtList& body);
void body_contains_jump_out(bool& found, const python::StmtList& body);
void body_contains_try_twin(bool& found, const python::Stmt& statement);
void body_contains_branching(bool& found, const python::Stmt& statement);
void body_contains_await(bool& found, const python::Stmt& statement);
void body_contains_return_outside_try_with(bool& found, bool& stopped, const python::Stmt& statement);
void body_ends_with_busy_handler(bool& found, const python::Stmt& statement);
// The list rule of `body_ends_with_busy_handler`, for a caller starting from a list.
void list_ends_with_busy_handler(bool& found, const python::StmtList& body);

// ---- statement ranges ----

// The neighbouring code-generation services the statement range needs.
class StatementRangeServices {
 public:
  virtual ~StatementRangeServices() = default;
  virtual PythonVersion target() const = 0;
  // The innermost expression carrying the one conditional jump of a condition, or null.
  virtual const python::Expr* condition_is_single_jump(const python::Expr& condition, bool negate) const = 0;
  virtual python::TextRange string_parts_summary(const python::FString& fstring) const = 0;
  virtual bool is_compile_time_constant(const python::Expr& e) const = 0;
  virtual python::TextRange node_location_pair(const python::Attribute& attribute) const = 0;
};

// The source range that stands for a statement when an implicit return or a NOP takes its
// location.
python::TextRange statement_range_query(const StatementRangeServices& services, const python::Stmt& statement);

// ---- loop tails and guard clauses ----

// A `yield` or `yield from` in the part of the expression the current frame evaluates.
void loop_tail_contains_yield(bool& found, const python::Expr& e);
// A name, an attribute chain on a name, an argument-less call of such a chain, or a
// subscript of one by a literal or a name.
bool is_simple_reference(const python::Expr& e);
// One step of the guard-clause scan of a statement list (`earlier_exit` starts false for each
// list): the statement's range when it is a guard clause.
std::optional<python::TextRange> guard_clause_step(bool& earlier_exit, const python::Stmt& statement,
                                                   const std::function<bool(const python::Stmt&)>& never_falls_through);

// ---- reachable tuple calls ----

// A `tuple(<generator expression>)` call that 3.14 compiles inline, in code of the current
// unit that is not statically dead.
void body_constant_scan(bool& found, const python::StmtList& body);
void expr_constant_call_scan(bool& found, const python::Expr& e);

// ---- calls of global names ----

// What the global-call walkers read of the current unit's scope plan.
struct UnitNameView {
  const NameInterner* interner = nullptr;
  bool function_like = false;
  const NameSet* global_names = nullptr;
  const FxHashMap<NameId, uint32_t>* local_slots = nullptr;
  const FxHashMap<NameId, uint32_t>* closure_slots = nullptr;
  bool has_class_dict_cell = false;
  const NameSet* active_temporaries = nullptr;
};

// A call whose callee is a plain name the unit loads as a global.
void expr_calls_global_name(bool& found, const UnitNameView& unit, const python::Expr& e);
// The same, never in a unit that reads through a class namespace, nor for a name held in a
// compiler temporary.
void expr_calls_global_name_strict(bool& found, const UnitNameView& unit, const python::Expr& e);

// ---- annotated assignments ----

// An annotated assignment in the statement bodies nested in `statement` (function and class
// definitions nested in them are not entered; the statement itself does not count).
void find_annotated_assignment(bool& found, const python::Stmt& statement);
// Whether a class body holds an annotated assignment, at its top level or nested.
bool class_body_has_annotations(const python::StmtList& body);

}  // namespace tulo::compiler::scope
