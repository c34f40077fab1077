// Jump retention marks and the condition-jump label checks.
#include <algorithm>

#include "assembler/assembler.h"

namespace tulo::assembler {

namespace {

bool contains(std::span<const Label> labels, Label label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace

LinearItem Assembler::retain_redundant_jump_nop_after_threading(EmittedInstruction handle) {
  constexpr std::string_view reason = "retaining a redundant jump NOP after threading";
  emitted_jump_mut(handle, reason);
  // L: the jump directly follows an END_FOR / POP_ITER pair at one location.
  bool loop_cleanup = false;
  size_t j = handle.index;
  std::optional<size_t> a;
  for (size_t i = j; i-- > 0;) {
    if (items_[i].is_instruction()) {
      a = i;
      break;
    }
  }
  if (a && *a > 0 && items_[*a - 1].is_instruction()) {
    const LinearItem& pop = items_[*a];
    const LinearItem& end_for = items_[*a - 1];
    loop_cleanup = end_for.opcode == Opcode::END_FOR && pop.opcode == Opcode::POP_ITER &&
                   end_for.has_line() && pop.location == end_for.location;
  }
  bool retained = retain_original_empty_join(handle);
  LinearItem& jump = emitted_jump_mut(handle, reason);
  jump.jump_policy |= ir::kJumpDefersRedundantRemoval;
  if (loop_cleanup || retained) jump.jump_policy |= ir::kJumpPreservesNopAfterThreading;
  return jump;
}

std::optional<LinearItem> Assembler::retain_empty_join_and_inlined_jump_nop(
    EmittedInstruction handle) {
  if (!retain_original_empty_join(handle)) return std::nullopt;
  return retain_directly_inlined_jump_nop(handle);
}

LinearItem Assembler::mark_unretained_empty_block(EmittedInstruction handle) {
  LinearItem& jump = emitted_jump_mut(handle, "marking an unretained empty block");
  uint8_t f = jump.nop_retention();
  bool protected_nop =
      jump.jump_policy & (ir::kJumpPreservesExplicitNop | ir::kJumpPreservesNopAfterThreading);
  bool eligible = f == 0 || f == 3 || (f == 2 && jump.oparg_kind() == OpargKind::Backward);
  if (eligible && !protected_nop) jump.jump_policy |= ir::kJumpEmptyBorrowedLoadBlock;
  return jump;
}

bool Assembler::check_original_call_exit_join(EmittedInstruction handle) {
  constexpr std::string_view inspecting = "inspecting a redundant call exit";
  const LinearItem& jump = emitted_jump_mut(handle, inspecting);
  if (jump.opcode != Opcode::JUMP_FORWARD || !jump.has_line()) return false;
  auto clean = [](const LinearItem& item) {
    return item.slot_counter() == 0 && item.hidden_owner_slots() == 0 &&
           !(item.block_flags & ir::kBlockNoLocationPreserved) &&
           !(item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock);
  };
  Opcode wanted = Opcode::POP_TOP;
  bool found_call = false;
  for (size_t i = handle.index; i-- > 0;) {
    const LinearItem& item = items_[i];
    if (item.is_label()) {
      if (jump_tracked_labels.contains(item.label())) return false;
      continue;
    }
    if (item.opcode != wanted || item.location != jump.location || !clean(item)) return false;
    if (wanted == Opcode::CALL) {
      found_call = true;
      break;
    }
    wanted = Opcode::CALL;
  }
  if (!found_call) return false;
  retain_original_empty_join(handle);
  if (emitted_jump_mut(handle, "checking an original call-exit join").jump_policy &
      ir::kJumpOriginalEmptyJoin) {
    return false;
  }
  emitted_jump_mut(handle, inspecting).jump_policy |= ir::kJumpDefersRedundantRemoval;
  return true;
}

size_t Assembler::record_synthetic_manager_join(EmittedInstruction handle, uint32_t value) {
  emitted_jump_mut(handle, "deferring redundant jump removal").jump_policy |=
      ir::kJumpDefersRedundantRemoval;
  retain_original_empty_join(handle);
  const LinearItem& jump = emitted_jump_mut(handle, "recording a synthetic manager join");
  records->synthetic_manager_joins.push_back({value, jump});
  return records->synthetic_manager_joins.size();
}

LinearItem Assembler::mark_initialized_load(EmittedInstruction handle) {
  LinearItem& load = emitted_instruction_mut(handle, "marking an initialized load");
  TULO_CHECK(load.opcode == Opcode::LOAD_FAST, "marking an initialized load requires LOAD_FAST");
  load.load_marks |= ir::kLoadInitialized;
  return load;
}

LinearItem Assembler::allow_unlocated_terminal_block_inlining() {
  LinearItem& item = last_instruction_mut("allowing an unlocated terminal block to be inlined");
  item.block_flags |= ir::kBlockInlineAllowed;
  return item;
}

LinearItem Assembler::mark_borrow_fallthrough_barrier() {
  require_open();
  std::optional<size_t> last = last_instruction_index();
  TULO_CHECK(last.has_value(), "borrow fallthrough barrier requires a preceding instruction");
  items_[*last].set_barrier(1);
  return items_[*last];
}

// --- condition-jump label checks

void Assembler::register_single_jump_label(Label label) {
  require_open();
  LabelSet bound;
  for (const LinearItem& item : items_) {
    if (item.is_label() && item.location.line != 0) bound.insert(item.label());
  }
  if (bound.contains(label)) return;
  size_t jumps = 0;
  LabelList waiting;
  for (const LinearItem& item : items_) {
    if (!item.is_instruction() || !item.has_label_operand()) continue;
    Label target = item.oparg().label();
    if (target == label) {
      ++jumps;
    } else if (!bound.contains(target)) {
      waiting.push_back(target);
    }
  }
  if (jumps != 1) return;
  if (!waiting.empty()) {
    pending_condition_targets.push_back({std::move(waiting), label});
    return;
  }
  exit_join_labels.insert(label);
  single_jump_labels.insert(label);
}

bool Assembler::prologue_setup_condition_shape() const {
  require_open();
  if (!exception_regions.empty() || items_.empty() || !items_.back().is_instruction() ||
      !ir::is_conditional_jump(items_.back().opcode)) {
    return false;
  }
  const AssemblerRecords& recs = *records;
  bool resumed = false;
  size_t setups = 0;
  // The NOP whose setup is still to be matched, and the location of the NOP directly before
  // the current label run.
  constexpr size_t kNone = SIZE_MAX;
  size_t open_nop = kNone;
  size_t nop_before_run = kNone;
  bool after_nop_labels = false;       // inside the label run after a NOP
  std::optional<uint32_t> nop_line;    // the line the instruction after the run must leave
  const LinearItem* previous = nullptr;
  size_t last_index = items_.size() - 1;
  for (size_t i = 0; i < items_.size(); ++i) {
    const LinearItem& item = items_[i];
    if (item.is_label()) {
      Label label = item.label();
      if (label_protection_map.contains(label) || recs.join_labels.contains(label)) return false;
      const SetupMarker* marker = nullptr;
      for (const SetupMarker& m : recs.setup_markers) {
        if (m.label == label) {
          marker = &m;
          break;
        }
      }
      if (marker != nullptr) {
        if (nop_before_run == kNone || marker->location != items_[nop_before_run].location) {
          return false;
        }
        ++setups;
        if (open_nop == nop_before_run) open_nop = kNone;
      } else if (!recs.region_exit_labels.contains(label) &&
                 !recs.fresh_tracked_labels.contains(label)) {
        return false;
      }
      continue;
    }
    if (item.is_converted_pop_block() || item.hidden_owner_slots() != 0 ||
        item.slot_counter() != 0) {
      return false;
    }
    Opcode op = item.opcode;
    if (!resumed) {
      if (op == Opcode::COPY_FREE_VARS || op == Opcode::MAKE_CELL) {
        previous = &item;
        continue;
      }
      if (op != Opcode::RESUME || !item.is_value(0)) return false;
      resumed = true;
      previous = &item;
      continue;
    }
    if (op == Opcode::COPY_FREE_VARS || op == Opcode::MAKE_CELL || op == Opcode::RESUME) {
      return false;
    }
    if (i != last_index) {
      if (!item.has_value_operand() || ir::is_conditional_jump(op) || ir::is_scope_exit(op) ||
          op == Opcode::NOT_TAKEN || op == Opcode::POP_EXCEPT || op == Opcode::PUSH_EXC_INFO ||
          op == Opcode::FOR_ITER) {
        return false;
      }
    }
    // The instruction after a NOP's label run is located on another line than the NOP.
    if (after_nop_labels) {
      if (!item.has_line() || item.location.line == *nop_line) return false;
      after_nop_labels = false;
    }
    nop_before_run = kNone;
    if (op == Opcode::NOP) {
      if (!item.has_line() || (previous != nullptr && previous->location.line == item.location.line)) {
        return false;
      }
      if (i + 1 >= items_.size() || !items_[i + 1].is_label()) return false;
      if (open_nop != kNone) return false;
      open_nop = i;
      nop_before_run = i;
      after_nop_labels = true;
      nop_line = item.location.line;
    }
    previous = &item;
  }
  return resumed && open_nop == kNone && setups >= 2;
}

bool Assembler::return_tail_check(const SourceLocation& location) const {
  require_open();
  auto [run_start, labels] = trailing_labels();
  if (labels.empty() || any_label_tracked(labels)) return false;
  for (Label label : labels) {
    if (loop_exit_labels.contains(label) || loop_else_exit_labels.contains(label)) return false;
  }
  if (run_start == 0 || !items_[run_start - 1].is(Opcode::RETURN_VALUE)) return false;
  const LinearItem& ret = items_[run_start - 1];
  const LinearItem* jump = nullptr;
  for (const LinearItem& item : items_) {
    if (!item.is_instruction() || !item.has_label_operand() ||
        !contains(labels, item.oparg().label())) {
      continue;
    }
    if (jump != nullptr) return false;
    jump = &item;
  }
  if (jump == nullptr || jump->opcode != Opcode::POP_JUMP_IF_FALSE || !location.has_line() ||
      jump->location != location || jump->stack_depth != ret.stack_depth ||
      jump->oparg_kind() != OpargKind::Forward) {
    return false;
  }
  Label target = jump->oparg().label();
  const AssemblerRecords& recs = *records;
  if (!recs.original_join_labels.contains(target) || !recs.join_labels.contains(target)) {
    return false;
  }
  for (const LinearItem* item : {jump, &ret}) {
    if (item->slot_counter() != 0 || item->hidden_owner_slots() != 0 ||
        (item->block_flags & ir::kBlockNoLocationPreserved)) {
      return false;
    }
  }
  return true;
}

uint64_t Assembler::count_instructions_since(uint64_t n) const {
  require_open();
  if (n >= instruction_count) return 0;
  uint64_t remaining = instruction_count - n;
  uint64_t weight = 0;
  for (size_t i = items_.size(); i-- > 0 && remaining > 0;) {
    const LinearItem& item = items_[i];
    if (item.is_label()) continue;
    weight += 1 + item.slot_counter();
    if (item.opcode == Opcode::LOAD_GLOBAL && item.has_value_operand() && (item.operand & 1)) {
      ++weight;
    }
    --remaining;
  }
  return weight;
}

}  // namespace tulo::assembler
