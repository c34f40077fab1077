// Statement-tail checks: yes-or-no questions about how the stream ends, which choose
// CPython's block layout for the statement being compiled. None changes anything.
#include <algorithm>

#include "assembler/assembler.h"

namespace tulo::assembler {

namespace {

bool contains(std::span<const Label> labels, Label label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// A plain instruction with every mark field zero, metadata kind 0 and no slots.
bool unmarked_plain(const LinearItem& item) {
  return item.fold_record == 0 && item.load_marks == 0 && item.block_flags == 0 &&
         item.block_flags_extra == 0 && item.jump_policy == 0 && item.fusion_marks() == 0 &&
         item.metadata_kind() == 0 && item.slot_counter() == 0;
}

}  // namespace

bool Assembler::trailing_labels_need_jump() const {
  require_open();
  if (items_.empty() || items_.back().is_label()) return false;
  size_t store_index = items_.size() - 1;
  const LinearItem& store = items_[store_index];
  if ((store.opcode != Opcode::STORE_FAST && store.opcode != Opcode::STORE_DEREF) ||
      !store.has_value_operand() || store.stack_depth != 0 || !store.has_line() ||
      !unmarked_plain(store)) {
    return false;
  }
  auto [run_start, labels] = labels_before(store_index);
  if (labels.empty() || any_label_tracked(labels)) return false;
  const AssemblerRecords& recs = *records;
  if (!any_label_in_both_sets(labels, recs.join_labels, recs.original_join_labels)) return false;
  if (recs.pass_boundary && recs.pass_boundary->position >= run_start) return false;
  for (Label label : labels) {
    if (stream_start_labels.contains(label) || folded_source_labels.contains(label) ||
        folded_source_join_labels.contains(label) ||
        folded_condition_exit_targets.contains(label) || is_region_handler(label) ||
        is_setup_marker_label(label) || recs.label_locations.contains(label) ||
        recs.label_kinds.contains(label)) {
      return false;
    }
    for (const LabelPair& exit : recs.call_exits) {
      if (exit.first == label) return false;
    }
  }
  bool any = false;
  for (size_t i = 0; i < run_start; ++i) {
    const LinearItem& item = items_[i];
    if (!item.is_instruction() || !item.has_label_operand()) continue;
    Label target = item.oparg().label();
    if (!contains(labels, target)) continue;
    LinearItem plain_exit =
        LinearItem::instruction(Opcode::JUMP_FORWARD, Oparg::forward(target), item.location, 1);
    if (!(item == plain_exit)) return false;
    any = true;
  }
  return any;
}

bool Assembler::trailing_labels_reached_by_forward_jump() const {
  require_open();
  LabelList labels = trailing_labels().second;
  if (labels.empty() || any_label_tracked(labels)) return false;
  for (Label label : labels) {
    if (folded_source_labels.contains(label) || folded_source_join_labels.contains(label)) {
      return false;
    }
  }
  const AssemblerRecords& recs = *records;
  for (const LinearItem& item : items_) {
    if (!item.is(Opcode::JUMP_FORWARD) || !(item.fusion_policy & ir::kFusionAuthoredBreakJump) ||
        !item.has_line() || (item.jump_policy & ir::kJumpNoInlining) ||
        (item.block_flags & ir::kBlockNoLocationPreserved) || item.slot_counter() != 0 ||
        item.hidden_owner_slots() != 0 || item.oparg_kind() != OpargKind::Forward) {
      continue;
    }
    Label target = item.oparg().label();
    if (contains(labels, target) && recs.original_join_labels.contains(target) &&
        recs.join_labels.contains(target)) {
      return true;
    }
  }
  return false;
}

bool Assembler::tail_jumps_to_trailing_labels() const {
  require_open();
  auto [run_start, labels] = trailing_labels();
  if (run_start > 0) {
    const LinearItem& before = items_[run_start - 1];
    if (before.is_instruction() && before.opcode == Opcode::NOP && before.has_line() &&
        !before.is_converted_pop_block()) {
      return true;
    }
  }
  const AssemblerRecords& recs = *records;
  bool after_converted_nop = false;
  for (const LinearItem& item : items_) {
    if (item.is_label()) {
      if (recs.join_labels.contains(item.label()) || label_protection_map.contains(item.label())) {
        after_converted_nop = false;
      }
      continue;
    }
    if (item.opcode == Opcode::NOP) {
      after_converted_nop = item.is_converted_pop_block();
      continue;
    }
    if (item.opcode == Opcode::JUMP_FORWARD && after_converted_nop && item.has_line() &&
        item.slot_counter() != 0 && item.oparg_kind() == OpargKind::Forward &&
        contains(labels, item.oparg().label())) {
      return true;
    }
    after_converted_nop = false;
  }
  return false;
}

bool Assembler::trailing_labels_join_conditions(bool allow_hidden) const {
  require_open();
  auto [run_start, labels] = trailing_labels();
  if (labels.empty() || any_label_tracked(labels)) return false;
  for (Label label : labels) {
    if (folded_source_labels.contains(label) || folded_source_join_labels.contains(label)) {
      return false;
    }
  }
  if (tail_jumps_to_trailing_labels()) return false;
  if (run_start == 0 || !items_[run_start - 1].is_instruction()) return false;
  uint64_t fallthrough = ir::falls_through_opcode(items_[run_start - 1].opcode) ? 1 : 0;
  const AssemblerRecords& recs = *records;
  uint64_t count = 0;
  for (const LinearItem& jump : items_) {
    if (!jump.is_instruction() || !jump.has_label_operand()) continue;
    if (!contains(labels, jump.oparg().label())) continue;
    if (!ir::is_conditional_jump(jump.opcode) || jump.oparg_kind() != OpargKind::Forward ||
        !jump.has_line() || jump.slot_counter() != 0) {
      return false;
    }
    if (jump.hidden_owner_slots() != 0) {
      if (!allow_hidden ||
          (jump.opcode != Opcode::POP_JUMP_IF_NONE && jump.opcode != Opcode::POP_JUMP_IF_NOT_NONE) ||
          jump.hidden_owner_slots() != 3) {
        return false;
      }
      size_t records_with_jump = std::count_if(
          recs.condition_tail_records.begin(), recs.condition_tail_records.end(),
          [&](const ConditionTailRecord& r) { return r.last == jump; });
      if (records_with_jump != 1) return false;
    }
    Label target = jump.oparg().label();
    if (!recs.original_join_labels.contains(target) || !recs.join_labels.contains(target)) {
      return false;
    }
    ++count;
  }
  return count + fallthrough >= 2;
}

bool Assembler::trailing_labels_join_jumps(std::span<const Opcode> admitted,
                                           bool allow_unlocated) const {
  require_open();
  auto [run_start, labels] = trailing_labels();
  if (labels.empty() || any_label_tracked(labels)) return false;
  for (Label label : labels) {
    if (folded_source_labels.contains(label) || folded_source_join_labels.contains(label)) {
      return false;
    }
  }
  if (tail_jumps_to_trailing_labels()) return false;
  if (run_start == 0 || !items_[run_start - 1].is_instruction()) return false;
  const LinearItem& last = items_[run_start - 1];
  bool falls = ir::falls_through_opcode(last.opcode);
  const AssemblerRecords& recs = *records;

  size_t accepted = 0;
  bool any_unconditional = false;
  bool unlocated_accepted = false;
  const LinearItem* hidden = nullptr;
  const LinearItem* other = nullptr;
  for (size_t j = 0; j < items_.size(); ++j) {
    const LinearItem& jump = items_[j];
    if (!jump.is_instruction() || !jump.has_label_operand()) continue;
    Label target = jump.oparg().label();
    if (!contains(labels, target)) continue;
    bool unconditional = ir::is_unconditional_jump(jump.opcode);
    bool conditional = ir::is_conditional_jump(jump.opcode) &&
                       jump.oparg_kind() == OpargKind::Forward;
    if ((!unconditional && !conditional) || jump.oparg_kind() == OpargKind::Backward ||
        jump.slot_counter() != 0 || !recs.join_labels.contains(target) ||
        !recs.original_join_labels.contains(target)) {
      return false;
    }
    if (!jump.has_line()) {
      if (!allow_unlocated || unlocated_accepted || guarded_finalizer_cleanups.empty()) {
        return false;
      }
      size_t ending_here = 0;
      const GuardedFinalizerCleanup* entry = nullptr;
      for (const GuardedFinalizerCleanup& cleanup : guarded_finalizer_cleanups) {
        if (cleanup.start + cleanup.items.size() == j + 1) {
          ++ending_here;
          entry = &cleanup;
        }
      }
      if (ending_here != 1 || entry->start + entry->items.size() > items_.size()) return false;
      if (!std::equal(entry->items.begin(), entry->items.end(),
                      items_.begin() + static_cast<ptrdiff_t>(entry->start))) {
        return false;
      }
      unlocated_accepted = true;
    }
    if (jump.hidden_owner_slots() != 0) {
      bool admitted_opcode = (!admitted.empty() && jump.opcode == admitted[0]) ||
                             (admitted.size() > 1 && jump.opcode == admitted[1]);
      if (!admitted_opcode || hidden != nullptr || jump.hidden_owner_slots() != 3) return false;
      size_t records_with_jump = std::count_if(
          recs.condition_tail_records.begin(), recs.condition_tail_records.end(),
          [&](const ConditionTailRecord& r) { return r.last == jump; });
      if (records_with_jump != 1) return false;
      hidden = &jump;
    } else {
      other = &jump;
    }
    ++accepted;
    if (unconditional) any_unconditional = true;
  }
  if (hidden == nullptr) return accepted + (falls ? 1 : 0) >= 2 && any_unconditional;
  if (accepted != 2 || !falls || other == nullptr || !ir::is_unconditional_jump(other->opcode) ||
      other->oparg() == hidden->oparg() || !last.has_line() || !last.has_stack_depth() ||
      last.hidden_owner_slots() != 0) {
    return false;
  }
  for (const LinearItem* item : {hidden, other, &last}) {
    if (item->stack_depth != last.stack_depth || item->slot_counter() != 0 ||
        item->metadata_kind() != 0 || (item->block_flags & ir::kBlockNoLocationPreserved) ||
        (item->fusion_policy & ir::kFusionAuthoredBreakJump) ||
        (item->jump_policy & ir::kJumpNoInlining)) {
      return false;
    }
  }
  return true;
}

bool Assembler::check_handler_cleanup_tail(Label x, bool uncaptured_allowed) const {
  require_open();
  auto [run_start, labels] = trailing_labels();
  if (!contains(labels, x) || run_start < 3) return false;
  const LinearItem& copy = items_[run_start - 3];
  const LinearItem& pop = items_[run_start - 2];
  const LinearItem& reraise = items_[run_start - 1];
  if (!copy.is(Opcode::COPY) || !copy.is_value(3) || !pop.is(Opcode::POP_EXCEPT) ||
      !reraise.is(Opcode::RERAISE) || !reraise.is_value(1)) {
    return false;
  }
  if (ir::any_located_or_slotted(Items(items_).subspan(run_start - 3, 3))) return false;
  const AssemblerRecords& recs = *records;
  std::optional<Label> y;
  for (Label label : labels) {
    if (recs.join_labels.contains(label)) {
      if (y) return false;
      y = label;
    }
  }
  if (!y || !recs.original_join_labels.contains(*y)) return false;
  return uncaptured_allowed || recs.captured_handler_cleanup_labels.contains(*y);
}

bool Assembler::last_nop_shares_line() const {
  require_open();
  size_t n = items_.size();
  if (n < 2 || items_[n - 1].is_label() || items_[n - 2].is_label()) return false;
  const LinearItem& nop = items_[n - 1];
  const LinearItem& before = items_[n - 2];
  return nop.opcode == Opcode::NOP && nop.has_line() && before.location.line == nop.location.line &&
         before.opcode != Opcode::NOT_TAKEN && before.has_value_operand() &&
         ir::falls_through_opcode(before.opcode) && before.opcode != Opcode::RETURN_VALUE;
}

std::optional<SourceLocation> Assembler::condition_tail_location(bool condition_tail_shape) const {
  require_open();
  if (pending_trailing_label == 0) return std::nullopt;
  auto [run_start, labels] = trailing_labels();
  if (!contains(labels, Label::from_raw(pending_trailing_label)) || any_label_tracked(labels)) {
    return std::nullopt;
  }
  if (run_start == 0 || !items_[run_start - 1].is_instruction()) return std::nullopt;
  const LinearItem& p = items_[run_start - 1];

  auto jumps_into = [&](std::span<const Label> targets) {
    std::vector<const LinearItem*> jumps;
    for (const LinearItem& item : items_) {
      if (item.is_instruction() && item.has_label_operand() &&
          contains(targets, item.oparg().label())) {
        jumps.push_back(&item);
      }
    }
    return jumps;
  };

  if (ir::is_unconditional_transfer(p.opcode)) {
    std::vector<const LinearItem*> jumps = jumps_into(labels);
    if (jumps.size() != 1) return std::nullopt;
    const LinearItem& jump = *jumps[0];
    if (!ir::is_conditional_jump(jump.opcode) || jump.oparg_kind() != OpargKind::Forward ||
        !jump.has_line()) {
      return std::nullopt;
    }
    return jump.location;
  }
  if (p.opcode != Opcode::POP_TOP) return std::nullopt;
  auto [inner_start, inner_labels] = labels_before(run_start - 1);
  if (inner_labels.empty() || inner_start == 0 || !items_[inner_start - 1].is_instruction() ||
      !ir::is_scope_exit(items_[inner_start - 1].opcode) || any_label_tracked(inner_labels)) {
    return std::nullopt;
  }
  if (condition_tail_shape) return std::nullopt;
  if (!p.is_value(0) || !p.has_line() || p.slot_counter() != 0 || p.hidden_owner_slots() != 0 ||
      p.metadata_kind() != 0 || (p.block_flags & 0xE0) ||
      (p.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) || !p.has_stack_depth()) {
    return std::nullopt;
  }
  uint32_t d = p.stack_depth;
  auto all_good = [&](std::span<const Label> targets, uint32_t depth) {
    std::vector<const LinearItem*> jumps = jumps_into(targets);
    if (jumps.empty()) return false;
    return std::all_of(jumps.begin(), jumps.end(), [&](const LinearItem* j) {
      return j->opcode == Opcode::POP_JUMP_IF_FALSE && j->oparg_kind() == OpargKind::Forward &&
             j->stack_depth == depth && j->has_line() && j->slot_counter() == 0 &&
             j->hidden_owner_slots() == 0 && j->metadata_kind() == 0 &&
             !(j->jump_policy & (ir::kJumpNoInlining | ir::kJumpEmptyBorrowedLoadBlock)) &&
             !(j->block_flags & ir::kBlockNoLocationPreserved);
    });
  };
  if (!all_good(labels, d) || !all_good(inner_labels, d + 1)) return std::nullopt;
  return SourceLocation::none();
}

bool Assembler::pop_top_tail_joins_two_exits(const SourceLocation& location) const {
  require_open();
  auto [run_start, labels] = trailing_labels();
  if (labels.size() != 2 || !exception_regions.empty()) return false;
  if (any_label_tracked(labels)) return false;
  for (Label label : labels) {
    if (folded_source_labels.contains(label) || folded_source_join_labels.contains(label)) {
      return false;
    }
  }
  if (run_start == 0) return false;
  const LinearItem& pop = items_[run_start - 1];
  if (!pop.is(Opcode::POP_TOP) || !pop.has_line() || pop.stack_depth != 0 ||
      pop.slot_counter() != 0 || pop.hidden_owner_slots() != 0) {
    return false;
  }
  const AssemblerRecords& recs = *records;
  std::optional<Label> conditional_target, jump_target;
  for (const LinearItem& item : items_) {
    if (!item.is_instruction() || !item.has_label_operand()) continue;
    Label target = item.oparg().label();
    if (!contains(labels, target)) continue;
    if (item.oparg_kind() != OpargKind::Forward || !item.has_line() || item.stack_depth != 0 ||
        item.hidden_owner_slots() != 0 || (item.block_flags & ir::kBlockNoLocationPreserved)) {
      return false;
    }
    if (ir::is_conditional_jump(item.opcode) && item.slot_counter() == 0 &&
        item.location == location && recs.original_join_labels.contains(target) &&
        recs.join_labels.contains(target) && !conditional_target) {
      conditional_target = target;
    } else if (item.opcode == Opcode::JUMP_FORWARD &&
               (item.fusion_policy & ir::kFusionAuthoredBreakJump) &&
               (item.jump_policy & 0x7) == 2 && item.slot_counter() == 1 && !jump_target) {
      jump_target = target;
    } else {
      return false;
    }
  }
  return conditional_target && jump_target && *conditional_target != *jump_target;
}

}  // namespace tulo::assembler
