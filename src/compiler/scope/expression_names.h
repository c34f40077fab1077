// Names of single expressions, for the code generator when it needs them without going back
// to the module analysis: the names an expression reads, the targets it binds, the names its
// nested scopes (lambdas, generator expressions) take from outside them.
//
// The nested-scope questions are answered by CPython's own scope rules: the expression is
// analysed as the body of a parameterless function nested in a function that binds every
// name, so that a name a nested scope needs and does not bind shows as one of its free
// variables. Names are returned as written, sorted by text.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash_map.h"
#include "common/python_version.h"
#include "python/ast.h"

namespace tulo::compiler::scope {

using NameTextSet = std::set<std::string, std::less<>>;

// The names an assignment target binds, in order: through starred, list and tuple targets;
// attributes and subscripts bind none.
void push_target_names(const python::Expr& target, std::vector<std::string_view>& out);

// The targets of the list, set and dict comprehensions in an expression (an outer one's
// before its inner ones); generator expressions are searched in their first iterable only,
// lambdas in their defaults only.
void collect_inlined_comprehension_targets(const python::Expr& e, std::vector<std::string_view>& out);

// The names an expression reads (load context; `super` also reads "__class__"). Lambdas give
// their defaults only; the two flags stop at the first iterable of generator expressions and
// of list, set and dict comprehensions.
struct UsedNameCollector {
  FxHashSet<std::string> used;
  bool generator_first_iterable_only = false;
  bool comprehension_first_iterable_only = false;
};
void collect_used_names(UsedNameCollector& state, const python::Expr& e);

// Loaded names, aborting on a construct that branches or opens a scope (boolean operation,
// conditional expression, lambda, comprehension, generator expression, chained comparison).
struct LoadedNames {
  FxHashSet<std::string_view> names;
  bool aborted = false;
};
void collect_loaded_names(LoadedNames& state, const python::Expr& e);
std::optional<FxHashSet<std::string_view>> loaded_names_if_branch_free(const python::Expr& e);

// For every comprehension in the expression (lambdas and generator expressions not entered),
// per clause, the target names that the clause's own iterable also reads.
void collect_comprehension_target_reads(std::vector<std::string>& out, const python::Expr& e);

// The names of the assignment expressions in a comprehension's element, iterables and
// conditions (its targets excluded); lambdas give their defaults only.
FxHashSet<std::string> collect_walrus_targets(const python::Expr& comprehension);

// The names the lambdas and generator expressions nested in the expression take from outside
// themselves.
NameTextSet run_nested_collector(const python::Expr& e, PythonVersion target);
// Every name the expression refers to, directly (as collect_used_names with no restriction)
// or through the scopes nested in it.
NameTextSet collect_referenced_names(const python::Expr& e, PythonVersion target);
// The names the scopes nested in the expression, and its inlined comprehensions, take from
// outside the expression.
NameTextSet collect_captured_names(const python::Expr& e, PythonVersion target);
// The names the bounds and defaults of a type-parameter list refer to.
NameTextSet collect_type_param_bound_names(const python::TypeParams& type_params, PythonVersion target);
// The free variables of a lambda (what it takes from the scopes around it).
NameTextSet lambda_free_names(const python::Lambda& lambda, PythonVersion target);
// The free variables of a generator expression; its first iterable is not part of it.
NameTextSet generator_free_names(const python::GeneratorExp& generator, PythonVersion target);

}  // namespace tulo::compiler::scope
