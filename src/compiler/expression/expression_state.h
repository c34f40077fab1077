// The expression compilers' own state: per code unit and per module.
#pragma once

#include <cstdint>
#include <optional>

#include "common/hash_map.h"
#include "constant/constant_value.h"
#include "python/ast.h"
#include "python/text_range.h"

namespace tulo::compiler::codegen {

struct ExpressionUnitState {};

// The comparison a chain of `not`s reduces to, and whether its operator is negated.
struct NegatedComparison {
  const python::Compare* compare;
  bool negated;
};

struct ExpressionModuleState {
  // What the target's syntax-tree optimiser makes of each expression visited so far, by node id:
  // a constant, or nothing. Code generation asks again for the operands of an expression that
  // did not fold; the memo keeps that linear in the size of the tree. An operation on literals
  // only is not kept: its parent is kept, so it is folded again only when visited itself.
  FxHashMap<python::NodeId, std::optional<constant::ConstantValue>> folds;
  // Generator expressions that are the sole argument of a call without parentheses of their own
  // (`f(x for x in y)`), by node id: CPython places them at the call's parentheses.
  FxHashMap<python::NodeId, python::TextRange> bare_generator_ranges;
  // 3.12 and 3.13: what each `not` over a chain of `not`s ending in an `is`/`in` comparison
  // becomes (see negated_comparison), by node id.
  FxHashMap<python::NodeId, std::optional<NegatedComparison>> negated_comparisons;
  // 3.14+: set while a pattern's attribute lookup is compiled, where `__debug__` is a name.
  bool debug_is_name = false;
};

}  // namespace tulo::compiler::codegen
