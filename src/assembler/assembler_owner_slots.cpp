// Hidden owner-slot records and adjustments, and the expression-level records.
#include <algorithm>

#include "assembler/assembler.h"

namespace tulo::assembler {

// Handles two kinds of record on the last instruction. For n up to 3 it stores location, opcode
// and count, provided the instruction already carries exactly n hidden owner slots. For larger n
// it stores the instruction itself, and only for the two shapes tested below. Zero and anything
// from 1023 up are ignored before the stream is touched.
void Assembler::record_original_literal_fold(uint64_t n) {
  if (n == 0 || n >= 1023) return;
  std::string_view reason =
      n <= 3 ? "recording uniform fold owner slots" : "recording original literal fold";
  LinearItem& item = last_instruction_mut(reason);
  if (n <= 3) {
    if (item.hidden_owner_slots() == n) {
      records->original_literal_folds.push_back(
          {item.location, item.opcode, static_cast<uint16_t>(n)});
    }
    return;
  }
  bool extend = (item.opcode == Opcode::SET_UPDATE || item.opcode == Opcode::LIST_EXTEND) &&
                item.is_value(1);
  bool deferred_load = item.opcode == Opcode::LOAD_CONST &&
                       item.oparg_kind() == OpargKind::Deferred && n < 31;
  if (!extend && !deferred_load) return;
  uint8_t slots = item.slot_counter();
  // A slot counter of 4 suits both shapes, while 0 is accepted only for the deferred load. So
  // LIST_EXTEND 1 with n = 5, five hidden slots and counter 4 is recorded, but the same
  // instruction with counter 0 is not.
  if (item.metadata_kind() != 0 || !(slots == 4 || (slots == 0 && deferred_load)) ||
      item.hidden_owner_slots() != n) {
    return;
  }
  // The flag must be set before the push so that the recorded entry carries it too.
  item.jump_policy |= ir::kJumpRecordedUnchanged;
  records->fold_owner_slot_instructions.push_back(item);
}

// Takes one hidden owner slot from the instruction before a run of labels and gives it to the
// instruction after, so counts of 3 and 0 become 2 and 1. Every check comes before the first
// write, so a refused move leaves both instructions as they were.
void Assembler::move_hidden_owner_slot_across_label(Label label) {
  require_open();
  AssemblerRecords& recs = *records;
  // A label is entered in this set only after a successful move, so a refused one can be tried
  // again later.
  if (recs.moved_owner_slot_labels.contains(label)) return;
  std::optional<size_t> marker = first_marker_index(label);
  if (!marker) return;
  // Widen to the whole run of adjacent labels so that both neighbours are instructions. With I,
  // L1, L2, J and the marker at 2, the run is 1 to 3, p is item 0 and n is item 3.
  size_t run_start = *marker, run_end = *marker;
  while (run_start > 0 && items_[run_start - 1].is_label()) --run_start;
  while (run_end < items_.size() && items_[run_end].is_label()) ++run_end;
  if (run_start == 0 || run_end >= items_.size()) return;
  size_t p_index = run_start - 1, n_index = run_end;
  auto movable = [](const LinearItem& item) {
    return item.opcode != Opcode::NOP && item.opcode != Opcode::NOT_TAKEN &&
           item.has_value_operand() && !ir::is_scope_exit(item.opcode) && item.barrier() != 1;
  };
  LinearItem& p = items_[p_index];
  LinearItem& n = items_[n_index];
  // The giver needs at least one slot, and the receiver may hold at most 1022 so that adding one
  // cannot pass 1023.
  if (!movable(p) || !movable(n) || p.hidden_owner_slots() < 1 || p.hidden_owner_slots() > 1022 ||
      n.hidden_owner_slots() > 1022) {
    return;
  }
  LabelList labels;
  for (size_t i = run_start; i < run_end; ++i) labels.push_back(items_[i].label());
  // The slot crosses every label in the run, so one label with a recorded role is enough to block
  // the move.
  for (Label l : labels) {
    bool region_label = std::any_of(
        exception_regions.begin(), exception_regions.end(), [&](const ExceptionRegion& r) {
          return r.start == l || r.end == l || r.original_start == l || r.original_end == l ||
                 r.handler == l;
        });
    if (stream_start_labels.contains(l) || region_label || is_setup_marker_label(l) ||
        recs.fresh_tracked_labels.contains(l) || recs.region_exit_labels.contains(l) ||
        recs.join_labels.contains(l) || recs.original_join_labels.contains(l) ||
        recs.label_kinds.contains(l) || label_protection_map.contains(l) ||
        recs.label_locations.contains(l)) {
      return;
    }
  }
  // A boundary strictly after p and up to n lies between the two. With p at 4 and n at 7,
  // positions 5, 6 and 7 block the move.
  if (recs.pass_boundary && recs.pass_boundary->position > p_index &&
      recs.pass_boundary->position <= n_index) {
    return;
  }
  // A jump to one of these labels would reach n without passing p, so the two instructions would
  // no longer run as a pair.
  if (any_jump_to(labels)) return;
  // The flag marks an instruction as unchanged since it was recorded, which stops being true once
  // its slot count is edited.
  p.jump_policy &= ~ir::kJumpRecordedUnchanged;
  p.set_hidden_owner_slots(p.hidden_owner_slots() - 1);
  n.jump_policy &= ~ir::kJumpRecordedUnchanged;
  n.set_hidden_owner_slots(std::min<uint16_t>(n.hidden_owner_slots(), 1022) + 1);
  recs.moved_owner_slot_labels.insert(label);
}

// Adds to the first instruction at or after index, stepping over labels. An index equal to the
// item count is allowed, and if no instruction follows, nothing is changed.
void Assembler::add_hidden_owner_slots_at(size_t index, uint16_t n) {
  require_open();
  TULO_CHECK(index <= items_.size(), "slice index ", index, " beyond ", items_.size(), " items");
  for (size_t i = index; i < items_.size(); ++i) {
    LinearItem& item = items_[i];
    if (item.is_label()) continue;
    uint16_t sum = static_cast<uint16_t>(item.hidden_owner_slots() + n);
    item.set_hidden_owner_slots(std::min<uint16_t>(sum, ir::kMaxHiddenOwnerSlots));
    return;
  }
}

void Assembler::record_super_load_owner_slot() {
  LinearItem& item = last_instruction_mut("recording a super-load owner slot");
  if (item.opcode != Opcode::LOAD_SUPER_ATTR) return;
  if (!item.has_value_operand()) {
    item.oparg();
    return;
  }
  // Only a load whose source span stays on one line, with exactly one hidden slot and no metadata
  // or slot counter, is recorded.
  if (!item.has_line() || item.location.line != item.location.end_line ||
      item.metadata_kind() != 0 || item.hidden_owner_slots() != 1 || item.slot_counter() != 0) {
    return;
  }
  item.jump_policy |= ir::kJumpRecordedUnchanged;
  records->fold_owner_slot_instructions.push_back(item);
}

// Looks for a stream ending in POP_JUMP_IF_FALSE x, NOT_TAKEN, JUMP_FORWARD b, label a, POP_TOP,
// JUMP_FORWARD x, label b. A match only appends a record; the stream itself is not edited.
void Assembler::jump_forward_tail_check(Label a, Label b) {
  require_open();
  if (items_.empty() || !items_.back().is_label() || items_.back().label() != b) return;
  size_t b_index = items_.size() - 1;
  std::optional<size_t> a_index;
  for (size_t i = b_index; i-- > 0;) {
    if (items_[i].is_label() && items_[i].label() == a) {
      a_index = i;
      break;
    }
  }
  // Exactly two items must sit between the labels and at least three before a. With b at 9, a has
  // to be at 6.
  if (!a_index || b_index - *a_index - 1 != 2 || *a_index < 3) return;
  size_t i = *a_index;
  const LinearItem &condition = items_[i - 3], &not_taken = items_[i - 2], &exit = items_[i - 1],
                   &pop = items_[i + 1], &back = items_[i + 2];
  // A label could occupy any of these positions, so this is settled before opcodes and operands
  // are compared.
  for (const LinearItem* item : {&condition, &not_taken, &exit, &pop, &back}) {
    if (!item->is_instruction()) return;
  }
  if (condition.opcode != Opcode::POP_JUMP_IF_FALSE || not_taken.opcode != Opcode::NOT_TAKEN ||
      exit.opcode != Opcode::JUMP_FORWARD || exit.oparg() != Oparg::forward(b) ||
      pop.opcode != Opcode::POP_TOP || back.opcode != Opcode::JUMP_FORWARD ||
      back.oparg() != condition.oparg()) {
    return;
  }
  bool no_inlining = exit.jump_policy & ir::kJumpNoInlining;
  uint8_t retention = exit.nop_retention();
  if (!((no_inlining && (retention == 0 || retention == 3)) || (!no_inlining && retention == 1))) {
    return;
  }
  const LinearItem* earlier = nullptr;
  // Exactly one earlier POP_JUMP_IF_FALSE may target a; a second one abandons the match. The range
  // stops short of the condition, so that jump is never counted.
  for (size_t j = 0; j < i - 3; ++j) {
    const LinearItem& item = items_[j];
    if (item.is(Opcode::POP_JUMP_IF_FALSE) && item.oparg_kind() == OpargKind::Forward &&
        item.oparg().label() == a) {
      if (earlier != nullptr) return;
      earlier = &item;
    }
  }
  if (earlier == nullptr) return;
  records->comparison_chain_cleanups.push_back(
      {a, b, {*earlier, condition, not_taken, exit, pop, back}});
}

}  // namespace tulo::assembler
