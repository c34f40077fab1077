// The `match` statement, the failure paths and captures shared by every pattern, and the
// pattern kinds that test a single value: value, singleton, capture (`as`), star and
// or-patterns. Sequence, mapping and class patterns are in patterns_structure.cpp.
#include "compiler/expression/patterns.h"

#include <algorithm>

#include "assembler/assemble.h"
#include "common/stack_guard.h"
#include "common/str_cat.h"
#include "constant/folding.h"
#include "target/changes.h"

namespace tulo::compiler::codegen {

using python::CmpOp;

bool is_wildcard(const python::Pattern& pattern) {
  const auto* as = pattern.if_is<python::MatchAs>();
  return as != nullptr && as->pattern == nullptr && !as->name.present();
}

bool is_wildcard_star(const python::Pattern& pattern) {
  const auto* star = pattern.if_is<python::MatchStar>();
  return star != nullptr && !star->name.present();
}

CompileResult<void> Codegen::compile_match(const python::Match& statement) {
  return PatternCompiler(*this).compile_match(statement);
}

// ---- the statement ----

CompileResult<void> PatternCompiler::compile_match(const python::Match& statement) {
  TULO_CHECK_OK(cg_.visit_expr(*statement.subject));
  const LabelId end = cg_.new_label();
  const python::NodeList<python::MatchCase*>& cases = statement.cases;
  const size_t count = cases.size();
  TULO_CHECK(count > 0, "match statement without cases");
  // A trailing `case _:` needs no copy of the subject: the last case before it consumes it.
  const bool has_default = count > 1 && is_wildcard(*cases[count - 1]->pattern);
  const size_t looped = count - (has_default ? 1 : 0);
  for (size_t i = 0; i < looped; ++i) {
    const python::MatchCase& m = *cases[i];
    const Location pattern_location = cg_.loc(*m.pattern);
    const bool copied = i != looped - 1;
    if (copied) cg_.addop_i(Opcode::COPY, 1, pattern_location);
    PatternContext pc;
    // Irrefutable cases must be guarded, last, or both (`count`, not `looped`: an irrefutable
    // case before a trailing `case _:` is an error too).
    pc.allow_irrefutable = m.guard != nullptr || i == count - 1;
    TULO_CHECK_OK(compile_pattern(*m.pattern, pc));
    TULO_CHECK(pc.on_top == 0, "pattern left ", pc.on_top, " values above its captures");
    // A match: the captured values are on the stack, the first one's on top.
    for (std::string_view name : pc.stores) {
      TULO_CHECK_OK(cg_.nameop(name, python::ExprContext::Store, pattern_location));
    }
    if (m.guard != nullptr) {
      ensure_fail_pop(pc, 0);
      TULO_CHECK_OK(cg_.jump_if(pattern_location, *m.guard, pc.fail_pop[0], false));
    }
    if (copied) {
      // 3.14 gives the pop the location of what follows, for better branch events.
      cg_.addop_pop_top(target::pattern_pops_at_next_location(cg_.target()) ? assembler::assemble::kNextLocation
                                                                            : pattern_location);
    }
    TULO_CHECK_OK(cg_.visit_stmts(m.body));
    cg_.addop_jump(Opcode::JUMP, end, Location::none());
    // A failed pattern's clean-up belongs to the pattern, not to the last line of the body.
    emit_and_reset_fail_pop(pattern_location, pc);
  }
  if (has_default) {
    const python::MatchCase& m = *cases[count - 1];
    const Location pattern_location = cg_.loc(*m.pattern);
    // The default case emits nothing of its own; the NOP shows its line as covered.
    cg_.addop(Opcode::NOP, pattern_location);
    if (m.guard != nullptr) TULO_CHECK_OK(cg_.jump_if(pattern_location, *m.guard, end, false));
    TULO_CHECK_OK(cg_.visit_stmts(m.body));
  }
  cg_.use_label(end);
  return Ok();
}

// ---- failure paths and captures ----

void PatternCompiler::ensure_fail_pop(PatternContext& pc, size_t n) {
  while (pc.fail_pop.size() <= n) pc.fail_pop.push_back(cg_.new_label());
}

void PatternCompiler::jump_to_fail_pop(const Location& location, PatternContext& pc, Opcode opcode) {
  // Pop what lies on top, plus every value that was going to be captured on success.
  const size_t pops = pc.on_top + pc.stores.size();
  ensure_fail_pop(pc, pops);
  cg_.addop_jump(opcode, pc.fail_pop[pops], location);
}

void PatternCompiler::emit_and_reset_fail_pop(const Location& location, PatternContext& pc) {
  if (pc.fail_pop.empty()) return;
  for (size_t k = pc.fail_pop.size() - 1; k > 0; --k) {
    cg_.use_label(pc.fail_pop[k]);
    cg_.addop_pop_top(location);
  }
  cg_.use_label(pc.fail_pop[0]);
  pc.fail_pop.clear();
}

void PatternCompiler::rotate(const Location& location, size_t count) {
  for (; count > 1; --count) cg_.addop_i(Opcode::SWAP, static_cast<int64_t>(count), location);
}

CompileResult<void> PatternCompiler::store_name(const Location& location, const python::Identifier& name,
                                                const python::Node& node, PatternContext& pc) {
  if (!name.present()) {
    cg_.addop_pop_top(location);
    return Ok();
  }
  if (name.text == "__debug__") return Err(CompileError::invalid_syntax("cannot assign to __debug__", node.range));
  if (std::find(pc.stores.begin(), pc.stores.end(), name.text) != pc.stores.end()) {
    return Err(CompileError::invalid_pattern(str_cat("multiple assignments to name '", name.text, "' in pattern"),
                                             node.range));
  }
  // Move the value below everything that must be kept on top of it.
  rotate(location, pc.on_top + pc.stores.size() + 1);
  pc.stores.push_back(name.text);
  return Ok();
}

void PatternCompiler::compare(const Location& location, CmpOp op) {
  // CPython's comparison operand: the operator in the high bits, the mask of the outcomes
  // that make it true (less 2, greater 4, equal 8) in the low ones; 3.13 made room for the
  // bit that converts the result to bool.
  int64_t cmp = 0;
  int64_t mask = 0;
  switch (op) {
    case CmpOp::Eq:
      cmp = 2;
      mask = 8;
      break;
    case CmpOp::GtE:
      cmp = 5;
      mask = 4 | 8;
      break;
    default:
      TULO_CHECK(false, "patterns compare with == and >= only");
  }
  const int shift = target::compare_oparg_shifted_by_five(cg_.target()) ? 5 : 4;
  cg_.addop_i(Opcode::COMPARE_OP, (cmp << shift) | mask, location);
}

// ---- dispatch ----

CompileResult<void> PatternCompiler::compile_subpattern(const python::Pattern& pattern, PatternContext& pc) {
  const bool allow_irrefutable = pc.allow_irrefutable;
  pc.allow_irrefutable = true;
  TULO_CHECK_OK(compile_pattern(pattern, pc));
  pc.allow_irrefutable = allow_irrefutable;
  return Ok();
}

CompileResult<void> PatternCompiler::compile_pattern(const python::Pattern& pattern, PatternContext& pc) {
  check_stack();
  using python::NodeKind;
  switch (pattern.kind) {
    case NodeKind::MatchValue:
      return value_pattern(pattern.as<python::MatchValue>(), pc);
    case NodeKind::MatchSingleton:
      return singleton_pattern(pattern.as<python::MatchSingleton>(), pc);
    case NodeKind::MatchSequence:
      return sequence_pattern(pattern.as<python::MatchSequence>(), pc);
    case NodeKind::MatchMapping:
      return mapping_pattern(pattern.as<python::MatchMapping>(), pc);
    case NodeKind::MatchClass:
      return class_pattern(pattern.as<python::MatchClass>(), pc);
    case NodeKind::MatchStar:
      return store_name(cg_.loc(pattern), pattern.as<python::MatchStar>().name, pattern, pc);
    case NodeKind::MatchAs:
      return as_pattern(pattern.as<python::MatchAs>(), pc);
    case NodeKind::MatchOr:
      return or_pattern(pattern.as<python::MatchOr>(), pc);
    default:
      break;
  }
  TULO_CHECK(false, "not a pattern: ", python::node_kind_name(pattern.kind));
  return Ok();
}

// ---- single-value patterns ----

std::optional<ConstantValue> PatternCompiler::fold_literal(const python::Expr& expression) const {
  using python::NodeKind;
  switch (expression.kind) {
    case NodeKind::StringLiteral:
    case NodeKind::BytesLiteral:
    case NodeKind::NumberLiteral:
    case NodeKind::BooleanLiteral:
    case NodeKind::NoneLiteral:
    case NodeKind::UnaryOp:
    case NodeKind::BinOp:
      // 3.12 and 3.13 fold the whole tree before code generation; 3.14 and later keep doing
      // so for the numbers of patterns.
      return constant::fold_expression(expression, cg_.target(), target::folds_constants_in_flow_graph(cg_.target()));
    default:
      return std::nullopt;
  }
}

CompileResult<void> PatternCompiler::compile_lookup(const python::Expr& lookup) {
  bool& keep = cg_.expression_module_state.debug_is_name;
  keep = target::debug_is_a_name_in_patterns(cg_.target());
  CompileResult<void> result = cg_.visit_expr(lookup);
  keep = false;
  return result;
}

CompileResult<void> PatternCompiler::value_pattern(const python::MatchValue& pattern, PatternContext& pc) {
  const Location location = cg_.loc(pattern);
  const python::Expr& value = *pattern.value;
  if (std::optional<ConstantValue> folded = fold_literal(value)) {
    TULO_CHECK_OK(cg_.addop_load_const(std::move(*folded), cg_.loc(value)));
  } else if (value.is<python::Attribute>()) {
    TULO_CHECK_OK(compile_lookup(value));
  } else {
    return Err(CompileError::invalid_pattern("patterns may only match literals and attribute lookups", pattern.range));
  }
  compare(location, CmpOp::Eq);
  if (target::emits_to_bool(cg_.target())) cg_.addop(Opcode::TO_BOOL, location);
  jump_to_fail_pop(location, pc, Opcode::POP_JUMP_IF_FALSE);
  return Ok();
}

CompileResult<void> PatternCompiler::singleton_pattern(const python::MatchSingleton& pattern, PatternContext& pc) {
  const Location location = cg_.loc(pattern);
  ConstantValue value = pattern.value == python::Singleton::None ? ConstantValue::none()
                        : ConstantValue::boolean(pattern.value == python::Singleton::True);
  TULO_CHECK_OK(cg_.addop_load_const(std::move(value), location));
  cg_.addop_i(Opcode::IS_OP, 0, location);
  jump_to_fail_pop(location, pc, Opcode::POP_JUMP_IF_FALSE);
  return Ok();
}

CompileResult<void> PatternCompiler::as_pattern(const python::MatchAs& pattern, PatternContext& pc) {
  const Location location = cg_.loc(pattern);
  if (pattern.pattern == nullptr) {
    if (!pc.allow_irrefutable) {
      if (pattern.name.present()) {
        return Err(CompileError::invalid_pattern(
            str_cat("name capture '", pattern.name.text, "' makes remaining patterns unreachable"), pattern.range));
      }
      return Err(CompileError::invalid_pattern("wildcard makes remaining patterns unreachable", pattern.range));
    }
    return store_name(location, pattern.name, pattern, pc);
  }
  // Keep a copy to capture once the sub-pattern has matched.
  ++pc.on_top;
  cg_.addop_i(Opcode::COPY, 1, location);
  TULO_CHECK_OK(compile_pattern(*pattern.pattern, pc));
  --pc.on_top;
  return store_name(location, pattern.name, pattern, pc);
}

CompileResult<void> PatternCompiler::or_pattern(const python::MatchOr& pattern, PatternContext& pc) {
  const Location location = cg_.loc(pattern);
  const LabelId end = cg_.new_label();
  const python::PatternList& alternatives = pattern.patterns;
  TULO_CHECK(alternatives.size() > 1, "or-pattern with fewer than two alternatives");
  auto different_names = [&] {
    return Err(CompileError::invalid_pattern("alternative patterns bind different names", pattern.range));
  };
  // The names the first alternative binds: every other one must bind the same, and its
  // captures are reordered on the stack to match.
  std::vector<std::string_view> control;
  for (size_t i = 0; i < alternatives.size(); ++i) {
    const python::Pattern& alternative = *alternatives[i];
    const Location alternative_location = cg_.loc(alternative);
    PatternContext sub;
    // An irrefutable alternative must be the last, if it is allowed at all.
    sub.allow_irrefutable = i == alternatives.size() - 1 && pc.allow_irrefutable;
    cg_.addop_i(Opcode::COPY, 1, alternative_location);
    TULO_CHECK_OK(compile_pattern(alternative, sub));
    std::vector<std::string_view>& stores = sub.stores;
    if (i == 0) {
      control = stores;
    } else if (stores.size() != control.size()) {
      return different_names();
    } else {
      for (size_t icontrol = control.size(); icontrol-- > 0;) {
        const auto found = std::find(stores.begin(), stores.end(), control[icontrol]);
        if (found == stores.end()) return different_names();
        const auto istores = static_cast<size_t>(found - stores.begin());
        if (istores == icontrol) continue;
        // Move the first istores + 1 captures to position icontrol - istores, in the names and
        // (one rotation at a time) on the stack.
        TULO_CHECK(istores < icontrol, "or-pattern capture order out of step");
        const size_t rotations = istores + 1;
        std::vector<std::string_view> rotated(stores.begin(), stores.begin() + static_cast<ptrdiff_t>(rotations));
        stores.erase(stores.begin(), stores.begin() + static_cast<ptrdiff_t>(rotations));
        stores.insert(stores.begin() + static_cast<ptrdiff_t>(icontrol - istores), rotated.begin(), rotated.end());
        for (size_t r = 0; r < rotations; ++r) rotate(alternative_location, icontrol + 1);
      }
    }
    cg_.addop_jump(Opcode::JUMP, end, alternative_location);
    emit_and_reset_fail_pop(alternative_location, sub);
  }
  // No alternative matched: pop the remaining copy of the subject and fail.
  cg_.addop_pop_top(location);
  jump_to_fail_pop(location, pc, Opcode::JUMP);
  cg_.use_label(end);
  // Between the new captures and their places lie the other new captures, the copy of the
  // subject, whatever must stay on top and the captures made before.
  const size_t rotations = control.size() + 1 + pc.on_top + pc.stores.size();
  for (std::string_view name : control) {
    rotate(location, rotations);
    if (std::find(pc.stores.begin(), pc.stores.end(), name) != pc.stores.end()) {
      return Err(CompileError::invalid_pattern(str_cat("multiple assignments to name '", name, "' in pattern"),
                                               pattern.range));
    }
    pc.stores.push_back(name);
  }
  // Pop the copy of the subject.
  cg_.addop_pop_top(location);
  return Ok();
}

}  // namespace tulo::compiler::codegen
