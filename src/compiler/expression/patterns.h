// Pattern matching: the `match` statement and the code of each pattern kind, as CPython's code
// generator emits them (its compiler_match and compiler_pattern_* functions).
//
// The stack discipline. When a pattern starts, the value it tests (its subject) is on top.
// Below it lie `on_top` values that enclosing patterns still need, and below those the values
// captured so far, one per entry of `stores`: the first capture's value uppermost, each later
// one below the earlier ones. A pattern that matches consumes its subject and leaves each name
// it captured below the `on_top` values and the earlier captures. One that fails jumps to
// `fail_pop[k]`, k being the number of values (`on_top` plus the captures) that the failure
// path must pop; the failure path of a case pops them one by one through the chain of labels.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "compiler/codegen/codegen.h"

namespace tulo::compiler::codegen {

// What the pattern compilers keep while one case's pattern (or one alternative of an
// or-pattern) is compiled (CPython's pattern_context).
struct PatternContext {
  // The names captured so far, in capture order (unmangled: the stores mangle them).
  std::vector<std::string_view> stores;
  // Whether an irrefutable pattern (a capture or the wildcard) may stand here.
  bool allow_irrefutable = false;
  // Entry k: where the failure path starts when k values must be popped. Grown on demand.
  std::vector<LabelId> fail_pop;
  // The number of values above the captures that the current sub-pattern must leave in place.
  size_t on_top = 0;
};

class PatternCompiler {
 public:
  explicit PatternCompiler(Codegen& codegen) : cg_(codegen) {}

  CompileResult<void> compile_match(const python::Match& statement);

  // One pattern under the stack discipline above.
  CompileResult<void> compile_pattern(const python::Pattern& pattern, PatternContext& pc);
  // A sub-pattern, where an irrefutable pattern is always allowed.
  CompileResult<void> compile_subpattern(const python::Pattern& pattern, PatternContext& pc);

 private:
  // ---- failure paths and captures (patterns.cpp) ----
  void ensure_fail_pop(PatternContext& pc, size_t n);
  void jump_to_fail_pop(const Location& location, PatternContext& pc, Opcode opcode);
  // Binds the failure labels, popping one value between each two, and forgets them.
  void emit_and_reset_fail_pop(const Location& location, PatternContext& pc);
  // SWAP count, SWAP count - 1, ..., SWAP 2: the top value goes `count - 1` places down.
  void rotate(const Location& location, size_t count);
  // Captures the top value into `name` (an absent name pops it).
  CompileResult<void> store_name(const Location& location, const python::Identifier& name,
                                 const python::Node& node, PatternContext& pc);
  // COMPARE_OP with the target's operand encoding.
  void compare(const Location& location, python::CmpOp op);

  // ---- the pattern kinds ----
  CompileResult<void> value_pattern(const python::MatchValue& pattern, PatternContext& pc);
  CompileResult<void> singleton_pattern(const python::MatchSingleton& pattern, PatternContext& pc);
  CompileResult<void> as_pattern(const python::MatchAs& pattern, PatternContext& pc);
  CompileResult<void> or_pattern(const python::MatchOr& pattern, PatternContext& pc);
  // patterns_structure.cpp
  CompileResult<void> sequence_pattern(const python::MatchSequence& pattern, PatternContext& pc);
  CompileResult<void> sequence_unpack(const python::MatchSequence& pattern, PatternContext& pc);
  CompileResult<void> sequence_subscript(const python::MatchSequence& pattern, size_t star, PatternContext& pc);
  CompileResult<void> mapping_pattern(const python::MatchMapping& pattern, PatternContext& pc);
  CompileResult<void> class_pattern(const python::MatchClass& pattern, PatternContext& pc);

  // The value of a literal (a value pattern's or a mapping key's) as CPython's code generator
  // sees it: the syntax-tree optimiser of every target has folded signed and complex numbers.
  std::optional<ConstantValue> fold_literal(const python::Expr& expression) const;
  // The attribute lookup of a value pattern or a mapping key. From 3.14 on, the syntax-tree pass
  // that turns `__debug__` into a constant does not enter patterns: `__debug__.x` loads the name.
  CompileResult<void> compile_lookup(const python::Expr& lookup);

  Codegen& cg_;
};

// `_`: a capture pattern with neither a sub-pattern nor a name.
bool is_wildcard(const python::Pattern& pattern);
// `*_`.
bool is_wildcard_star(const python::Pattern& pattern);

}  // namespace tulo::compiler::codegen
