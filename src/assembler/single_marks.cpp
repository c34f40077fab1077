// Operations that one statement or expression compiler calls at one point: closure tuples,
// restores after inlined comprehensions, branch markers, deferred constants, the location of
// the code after a body and the snapshots of the try compiler.
#include <algorithm>

#include "assembler/compiler.h"
#include "common/invariant.h"
#include "common/str_cat.h"
#include "compiler/constant/folding.h"
#include "target/opcodes.h"

namespace tulo::assembler {

namespace {

using compiler::CompileError;

constexpr std::string_view kNegativeDepth = "compiler produced a negative stack depth";

// Emits with the target's stack effect; the handle, or the negative-depth error.
compiler::CompileResult<EmittedInstruction> emit_checked(Compiler& c, Opcode opcode, uint32_t oparg) {
  // The depth is worked out in 64 bits and tested before anything is stored, so on the error path
  // neither the compiler's depths nor the stream has changed. At depth 2, an effect of 3 pops and
  // 1 push gives 0, which is accepted.
  target::StackEffect effect = target::stack_effect(c.assembler.target(), opcode, oparg);
  int64_t depth = int64_t{c.stack_depth} + static_cast<int64_t>(effect.pushes) - static_cast<int64_t>(effect.pops);
  if (depth < 0) return Err(CompileError::internal(std::string(kNegativeDepth)));
  c.stack_depth = static_cast<int32_t>(depth);
  c.max_stack_depth = std::max(c.max_stack_depth, static_cast<uint32_t>(depth));
  return c.assembler.push_instruction(opcode, Oparg::plain(oparg), static_cast<uint32_t>(depth), false, 0);
}

// A single step, first match wins: with pairs (1, 2) and (2, 3), id 1 gives 2, not 3. An id
// without a pair is returned as it is.
uint32_t aliased(uint32_t id, const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
  for (const auto& [from, to] : pairs) {
    if (from == id) return to;
  }
  return id;
}

// Decides whether a restoring store gets marked: its slot must lie below the local slot count, and
// its name, after one alias step, must not be among the exempt ids.
bool restore_rule(const Compiler& c, uint32_t name_id, uint32_t slot) {
  return slot < c.locals.local_slot_count && !c.locals.restore_exempt_ids.contains(aliased(name_id, c.locals.aliases));
}

// The mark sits in load_marks although the item is a store. Fusion is barred on both sides, so the
// marked store stays an instruction of its own.
void mark_restore(LinearItem& item) {
  item.load_marks |= ir::kLoadMaybeNullRestore;
  item.fusion_policy |= ir::kFusionNoFusionWithPrevious | ir::kFusionNoFusionWithNext;
}

}  // namespace

// Pushes one closure slot after another and packs them into a tuple, for a net effect of one stack
// entry. From depth 2, three slots rise to 5 and BUILD_TUPLE brings the depth to 3. An empty slot
// list still builds an empty tuple.
std::optional<CompileError> mark_post_analysis_closure_load(Compiler& c, std::span<const uint32_t> slots) {
  Assembler& a = c.assembler;
  for (uint32_t slot : slots) {
    // 3.12 has a separate LOAD_CLOSURE opcode, which tells these loads apart without a mark. Other
    // targets emit LOAD_FAST, where the mark is what separates a closure load from an ordinary
    // local load.
    if (a.target() == PythonVersion::Py312) {
      c.stack_depth += 1;
      c.max_stack_depth = std::max(c.max_stack_depth, static_cast<uint32_t>(c.stack_depth));
      a.push_instruction(Opcode::LOAD_CLOSURE, Oparg::plain(slot), static_cast<uint32_t>(c.stack_depth), false, 0);
      continue;
    }
    auto handle = emit_checked(c, Opcode::LOAD_FAST, slot);
    if (!handle) return std::move(handle).error();
    LinearItem& load = a.emitted_instruction_mut(handle.value(), "marking a post-analysis closure load");
    TULO_CHECK(load.opcode == Opcode::LOAD_FAST, "assertion failed: a closure load is LOAD_FAST");
    load.load_marks |= ir::kLoadPostAnalysisClosure;
    // Each load refuses its predecessor, so neighbouring closure loads do not pair with each
    // other, nor the first one with the code before it.
    a.emitted_instruction_mut(handle.value(), "preventing fusion with the previous instruction").fusion_policy |=
        ir::kFusionNoFusionWithPrevious;
  }
  if (slots.size() > 0xFFFFFFFFu) return CompileError::unsupported("collection element count exceeds CPython's u32 limit");
  // BUILD_TUPLE pops one entry per slot and pushes the tuple. The depth is updated by hand here
  // because a.emit is handed the resulting depth.
  int64_t depth = int64_t{c.stack_depth} - static_cast<int64_t>(slots.size()) + 1;
  if (depth < 0) return CompileError::internal(std::string(kNegativeDepth));
  c.stack_depth = static_cast<int32_t>(depth);
  c.max_stack_depth = std::max(c.max_stack_depth, static_cast<uint32_t>(depth));
  a.emit(Opcode::BUILD_TUPLE, static_cast<uint32_t>(slots.size()), static_cast<uint32_t>(depth), 0);
  return std::nullopt;
}

// Emits one restoring store straight away, unlike emit_pending_restores, which works through
// queued groups. The store is emitted in either case; restore_rule decides only about the marks.
std::optional<CompileError> mark_maybe_null_restore(Compiler& c, uint32_t name_id, uint32_t slot) {
  auto handle = emit_checked(c, Opcode::STORE_FAST, slot);
  if (!handle) return std::move(handle).error();
  LinearItem& store = c.assembler.emitted_instruction_mut(handle.value(), "marking a maybe-null restore");
  TULO_CHECK(store.opcode == Opcode::STORE_FAST, "marking a maybe-null restore requires STORE_FAST");
  if (restore_rule(c, name_id, slot)) mark_restore(store);
  return std::nullopt;
}

std::optional<CompileError> emit_pending_restores(Compiler& c) {
  Assembler& a = c.assembler;
  // The groups are taken out of the compiler first, so a second call finds nothing to emit, and an
  // error midway does not leave them queued.
  std::vector<RestoreGroup> groups = std::move(c.pending_restores);
  c.pending_restores.clear();
  std::optional<SourceLocation> remembered;
  // With exactly one group, the location of a directly preceding plain STORE_FAST is remembered,
  // to be attached to the group's last restore. A store that is itself a marked restore, or whose
  // slot this group restores, does not count.
  if (groups.size() == 1) {
    std::optional<size_t> last = a.last_instruction_index();
    if (last) {
      const LinearItem& item = a.linear_items()[*last];
      bool restored_slot = std::any_of(groups[0].pairs.begin(), groups[0].pairs.end(), [&](const auto& pair) {
        return item.is_value(pair.second);
      });
      if (item.is(Opcode::STORE_FAST) && !(item.load_marks & ir::kLoadMaybeNullRestore) && !restored_slot) {
        remembered = item.location;
      }
    }
  }
  for (const RestoreGroup& group : groups) {
    TULO_CHECK(!group.pairs.empty(), "pending restores should not be empty");
    std::vector<size_t> order;
    size_t n = group.pairs.size();
    if (n == 1) {
      order = {0};
    } else {
      // The last pair is stored last and the ones before it in reverse: four pairs give the order
      // 2, 1, 0, 3, two pairs give 0, 1. Each store pops the top of the stack, so this order must
      // match the one in which the saved values were pushed.
      for (size_t k = n - 1; k > 0; --k) order.push_back(k - 1);
      order.push_back(n - 1);
    }
    std::optional<EmittedInstruction> handle;
    for (size_t k : order) {
      auto [name_id, slot] = group.pairs[k];
      // Every store gets its own label, bound before the store is emitted so that it names that
      // store's position.
      Label label = a.new_label();
      a.records->fresh_tracked_labels.insert(label);
      a.bind_label(label);
      a.location = group.location;
      auto emitted = emit_checked(c, Opcode::STORE_FAST, slot);
      if (!emitted) return std::move(emitted).error();
      handle = emitted.value();
      LinearItem& store = a.emitted_instruction_mut(*handle, "marking a maybe-null restore");
      if (restore_rule(c, name_id, slot)) mark_restore(store);
      // Set for every store, since mark_restore does so only where restore_rule holds.
      a.emitted_instruction_mut(*handle, "preventing fusion with the previous instruction").fusion_policy |=
          ir::kFusionNoFusionWithPrevious;
    }
    LinearItem& last = a.emitted_instruction_mut(*handle, "recording hidden owner slots");
    // Counts up by one and saturates at 1023: 0 becomes 1, 1022 becomes 1023, and 1023 stays.
    last.set_hidden_owner_slots(static_cast<uint16_t>(std::min<uint16_t>(last.hidden_owner_slots(), 1022) + 1));
    a.emitted_instruction_mut(*handle, "preventing fusion with the next instruction").fusion_policy |=
        ir::kFusionNoFusionWithNext;
    // The handle is that of the group's last store. Since a location is remembered for a single
    // group only, the override is written at most once per call.
    if (remembered) a.location_override = LocationOverride{*handle, *remembered};
  }
  return std::nullopt;
}

// Targets before 3.14 have no NOT_TAKEN, so the call succeeds there without emitting. 3.14 gets
// the plain instruction, and 3.15 also the mark that it was authored.
std::optional<CompileError> mark_authored_branch_marker(Compiler& c) {
  if (!at_least(c.assembler.target(), PythonVersion::Py314)) return std::nullopt;
  auto handle = emit_checked(c, Opcode::NOT_TAKEN, 0);
  if (!handle) return std::move(handle).error();
  LinearItem& item = c.assembler.emitted_instruction_mut(handle.value(), "marking an authored branch marker");
  TULO_CHECK(item.opcode == Opcode::NOT_TAKEN, "assertion failed: a branch marker is NOT_TAKEN");
  if (c.assembler.target() == PythonVersion::Py315) item.jump_policy |= ir::kJumpAuthoredBranchMarker;
  return std::nullopt;
}

// Emits LOAD_CONST before its operand is known. The patch id and the value are queued together in
// deferred_constants, so the operand can be filled in later, while the stack depth already counts
// the pushed constant.
std::optional<CompileError> emit_with_pending_patch(Compiler& c, compiler::constant::ConstantValue value) {
  int64_t depth = int64_t{c.stack_depth} + 1;
  if (depth < 0) return CompileError::internal(std::string(kNegativeDepth));
  c.stack_depth = static_cast<int32_t>(depth);
  c.max_stack_depth = std::max(c.max_stack_depth, static_cast<uint32_t>(depth));
  OperandPatchId patch = c.assembler.emit_with_operand_patch(Opcode::LOAD_CONST, static_cast<uint32_t>(depth));
  c.deferred_constants.emplace_back(patch, std::move(value));
  return std::nullopt;
}

// Acts only when the body ends in an expression statement holding a boolean operation; otherwise
// it returns false and changes nothing. It works on the last emitted instruction, so that
// statement's code must already be in the stream.
bool prepare_loop_tail_discard(Compiler& c, python::StmtList statements) {
  Assembler& a = c.assembler;
  if (statements.empty()) return false;
  const auto* statement = statements.back()->if_is<python::ExprStmt>();
  if (statement == nullptr) return false;
  const auto* operation = statement->value->if_is<python::BoolOp>();
  if (operation == nullptr) return false;
  PythonVersion target = a.target();
  bool folded = compiler::constant::fold_boolean_operation(*statement->value, target).has_value();
  // A constant tail counts too, if the last operand is a nested operation with the other operator:
  // in `x or (1 and 2)` the inner part folds though the whole does not.
  if (!folded && !operation->values.empty()) {
    const auto* last = operation->values.back()->if_is<python::BoolOp>();
    folded = last != nullptr && last->op != operation->op &&
             compiler::constant::fold_boolean_operation(*operation->values.back(), target).has_value();
  }
  LinearItem& last = a.last_instruction_mut("preparing a loop-tail discard");
  // When folded, the labels before the last instruction are recorded as discarded and its location
  // stays. Otherwise that instruction loses its location. Both ways, code emitted next starts
  // without one.
  if (folded) {
    std::optional<size_t> index = a.last_instruction_index();
    for (Label label : a.labels_before(*index).second) a.discarded_tail_labels.insert(label);
  } else {
    last.location = SourceLocation::none();
  }
  a.location = SourceLocation::none();
  return true;
}

// Chooses the location for code that follows a body. The cases are tried from the most specific to
// the most general and the first match returns, so their order matters. If the list is empty and
// no case applies, the current location is left alone.
void set_statement_tail_location(Compiler& c, python::StmtList statements, uint64_t count_at_start,
                                 const StatementShapes& shapes) {
  Assembler& a = c.assembler;
  if (!statements.empty()) {
    const python::Stmt& last = *statements.back();
    if (const auto* assertion = last.if_is<python::Assert>()) {
      if (shapes.condition_jump_count(*assertion->test) > 1) {
        a.location = SourceLocation::none();
        return;
      }
    }
    if (last.is<python::Pass>()) {
      a.location = shapes.location_of(last.range);
      return;
    }
    if (const auto* branch = last.if_is<python::If>()) {
      auto never = [&](python::StmtList body) {
        // One statement that never falls through is enough, wherever it stands in the body; an
        // empty body does not qualify.
        return std::any_of(body.begin(), body.end(), [&](const python::Stmt* s) { return shapes.stmt_never_falls_through(*s); });
      };
      bool all = never(branch->body);
      for (const python::ElifElseClause* clause : branch->clauses) all = all && never(clause->body);
      if (all) {
        const python::Expr* test = branch->test;
        bool missing_test = false;
        // The last clause's test is the one used: for `if a: return` with `elif b: return` that is
        // b. A closing else has no test, so this case is passed over and the later ones decide.
        if (!branch->clauses.empty()) {
          test = branch->clauses.back()->test;
          missing_test = test == nullptr;
        }
        if (!missing_test) {
          if (auto range = shapes.condition_single_jump_range(*test)) {
            a.location = shapes.location_of(*range);
            return;
          }
        }
      }
    }
    if (const auto* assertion = last.if_is<python::Assert>()) {
      if (shapes.condition_is_single_jump(*assertion->test)) {
        a.location = shapes.location_of(assertion->test->range);
        return;
      }
    }
  }
  if (auto range = shapes.last_if_or_assert_never_falls_through(statements)) {
    a.location = shapes.location_of(*range);
    return;
  }
  // The last instruction is used only if the count has grown since count_at_start; otherwise it
  // would belong to code before the body.
  if (a.instruction_count > count_at_start) {
    if (auto index = a.last_instruction_index()) {
      a.location = a.effective_location(*index);
      return;
    }
  }
  if (!statements.empty()) a.location = shapes.location_of(statements.back()->range);
}

TryTailSnapshot try_tail_snapshot(const Compiler& c, bool certify, bool with_location, uint8_t flag_byte,
                                  uint32_t first_value, uint32_t second_value, bool any_handler_trailing_return) {
  const Assembler& a = c.assembler;
  TryTailSnapshot snapshot;
  // Without certify the slots are recorded as 0 and the tail is not examined.
  snapshot.slots = certify ? a.certify_tail_rotation(true, true).slots : 0;
  snapshot.instruction_count = a.instruction_count;
  if (with_location) {
    if (auto index = a.last_instruction_index()) snapshot.last_location = a.effective_location(*index);
  }
  // Keeps the lowest bit only: 3 is stored as 1, and 2 as 0.
  snapshot.flag = flag_byte & 1;
  snapshot.first_value = first_value;
  snapshot.second_value = second_value;
  snapshot.trailing_return = any_handler_trailing_return;
  return snapshot;
}

bool ends_at_single_await_call(const Compiler& c, int64_t signed_input, uint8_t flag_byte, uint64_t count,
                               const SourceLocation& range_location, bool single_await_call_body) {
  // Here the whole flag byte must be zero, not just its lowest bit as in try_tail_snapshot.
  if (signed_input < 0 || flag_byte != 0 || count != 0) return false;
  const Assembler& a = c.assembler;
  (void)a.linear_items();
  auto index = a.last_instruction_index();
  // An empty stream gives false. Otherwise the last instruction's effective location must equal
  // the given range exactly, and the caller must have found the body to be a single await call.
  return index && a.effective_location(*index) == range_location && single_await_call_body;
}

}  // namespace tulo::assembler
