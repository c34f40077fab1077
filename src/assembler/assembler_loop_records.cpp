// Loop back-edge, break and continue records, and the try and loop label records.
#include <algorithm>

#include "assembler/assembler.h"

namespace tulo::assembler {

void Assembler::record_original_loop_backedge() {
  constexpr std::string_view reason = "original loop backedge";
  require_open();
  TULO_CHECK(!items_.empty(), reason);
  TULO_CHECK(items_.back().is_instruction(), "original loop backedge must be the last instruction");
  const LinearItem& jump = items_.back();
  TULO_CHECK(jump.opcode == Opcode::JUMP_BACKWARD, "assertion `left == right` failed: ", reason,
             " (left: ", ir::opcode_name(jump.opcode), ", right: JUMP_BACKWARD)");
  for (Label label : labels_before(items_.size() - 1).second) {
    backedge_head_locations[label] = jump.location;
  }
}

void Assembler::record_surviving_break_entry(Label label) {
  auto it = label_entry_map.find(label);
  TULO_CHECK(it != label_entry_map.end(), "surviving break entry requires a loop exit marker");
  it.value().surviving_break = 1;
}

uint32_t Assembler::copied_finally_continue_head(EmittedInstruction handle, Label head,
                                                 const SourceLocation& location, size_t index) {
  const LinearItem& jump = emitted_jump_mut(handle, "recording a copied-finally continue head");
  if (jump.opcode != Opcode::JUMP_BACKWARD || jump.oparg_kind() != OpargKind::Backward ||
      jump.oparg().label() != head || !jump.location.is_none() || jump.slot_counter() != 0) {
    return 0;
  }
  if (items_.empty() || items_.back().is_label() || !items_.back().same_except_bool_sequence(jump)) {
    return 0;
  }
  size_t j = handle.index;
  LabelList labels = labels_before(j).second;
  if (index > j) return 0;
  std::optional<Label> found;
  for (size_t i = index; i < j; ++i) {
    const LinearItem& item = items_[i];
    bool candidate = item.is_instruction() &&
                     (item.opcode == Opcode::POP_JUMP_IF_FALSE ||
                      item.opcode == Opcode::POP_JUMP_IF_NONE ||
                      item.opcode == Opcode::POP_JUMP_IF_NOT_NONE) &&
                     item.location == location && item.oparg_kind() == OpargKind::Forward &&
                     std::find(labels.begin(), labels.end(), item.oparg().label()) != labels.end();
    if (!candidate) continue;
    if (found) return 0;
    found = item.oparg().label();
  }
  if (!found) return 0;
  size_t bound = 0;
  for (size_t i = 0; i < j; ++i) bound += items_[i].is_label() && items_[i].label() == *found;
  return bound == 1 ? found->raw() : 0;
}

bool Assembler::allow_copied_finally_continue_exit(EmittedInstruction handle, Label head,
                                                   const SourceLocation& location, size_t index) {
  uint32_t found = copied_finally_continue_head(handle, head, location, index);
  if (found == 0) return false;
  emitted_jump_mut(handle, "allowing a copied-finally continue exit").block_flags |=
      ir::kBlockInlineAllowed;
  return true;
}

uint32_t Assembler::record_copied_finally_continue_head(EmittedInstruction handle, Label head,
                                                        const SourceLocation& location,
                                                        size_t index) {
  uint32_t found = copied_finally_continue_head(handle, head, location, index);
  if (found != 0) backedge_head_locations[Label::from_raw(found)] = SourceLocation::none();
  return found;
}

void Assembler::record_located_pop_block_return() {
  require_open();
  std::optional<size_t> last = last_instruction_index();
  if (!last) return;
  const LinearItem& nop = items_[*last];
  if (!nop.is(Opcode::NOP) || !nop.is_converted_pop_block() ||
      nop.metadata_kind() != ir::kPseudoOpMarkerKind || !nop.has_line()) {
    return;
  }
  const AssemblerRecords& recs = *records;
  for (size_t i = *last; i-- > 0;) {
    if (items_[i].is_instruction()) return;
    Label label = items_[i].label();
    if (label.raw() == 0) return;
    if (recs.original_join_labels.contains(label) && recs.join_labels.contains(label)) {
      records->unlocated_pop_block_returns[label] = nop;
      return;
    }
  }
}

void Assembler::record_populated_try_else_exit(EmittedInstruction handle) {
  const LinearItem& jump = emitted_jump_mut(handle, "recording a populated try-else exit");
  if (jump.has_value_operand()) return;
  Oparg oparg = jump.oparg();
  if (oparg.kind != OpargKind::Forward) return;
  if (jump.opcode != Opcode::JUMP_FORWARD ||
      (jump.jump_policy & (ir::kJumpEmptyBorrowedLoadBlock | ir::kJumpNoBorrowedLoadThreading)) ||
      jump.block_flags >= 0x40) {
    return;
  }
  const AssemblerRecords& recs = *records;
  bool passed_instruction = false;
  for (size_t i = handle.index; i-- > 0;) {
    const LinearItem& item = items_[i];
    if (item.is_instruction()) {
      Opcode op = item.opcode;
      if (op == Opcode::NOP || op == Opcode::NOT_TAKEN || ir::is_scope_exit(op) ||
          (item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) || item.block_flags >= 0x40) {
        return;
      }
      if (!item.has_value_operand()) {
        item.oparg();
        return;
      }
      passed_instruction = true;
      continue;
    }
    Label label = item.label();
    if (recs.join_labels.contains(label)) {
      if (passed_instruction && recs.original_join_labels.contains(label)) {
        records->populated_try_else_exits.push_back({label, oparg.label()});
      }
      return;
    }
    if (label_protection_map.contains(label)) return;
  }
}

void Assembler::record_backedge_sources(uint32_t index, bool allowed, Opcode opcode) {
  if (backedge_candidate_labels.empty()) return;
  require_open();
  if (index >= items_.size() || !items_[index].is(opcode) || !allowed) return;
  const LinearItem& jump = items_[index];
  if (opcode == Opcode::JUMP_FORWARD && jump.nop_retention() != 3) return;
  if (jump.slot_counter() != 0 || jump.hidden_owner_slots() != 0 || jump.nop_retention() == 1) {
    return;
  }
  const AssemblerRecords& recs = *records;
  auto marked = [&](Label label) {
    return stream_start_labels.contains(label) || recs.label_kinds.contains(label) ||
           recs.label_locations.contains(label);
  };
  LabelList targets = labels_before(index).second;
  if (targets.empty() || std::none_of(targets.begin(), targets.end(), marked)) return;
  LabelList found;
  LabelList run;
  for (size_t i = 0; i < index; ++i) {
    const LinearItem& item = items_[i];
    if (item.is_label()) {
      run.push_back(item.label());
      continue;
    }
    bool source = item.opcode == Opcode::JUMP_FORWARD && item.location.is_none() &&
                  (item.block_flags & ir::kBlockNoLocationPreserved) &&
                  !(item.block_flags & ir::kBlockArtificialEvalBreak) &&
                  !(item.nop_retention() & 1) && item.slot_counter() == 0 &&
                  item.hidden_owner_slots() == 0 && !run.empty() &&
                  std::any_of(run.begin(), run.end(), marked) &&
                  item.oparg_kind() == OpargKind::Forward &&
                  std::find(targets.begin(), targets.end(), item.oparg().label()) != targets.end();
    if (source) {
      for (Label label : run) {
        if (backedge_candidate_labels.contains(label)) found.push_back(label);
      }
    }
    run.clear();
  }
  for (Label label : found) backedge_source_labels.insert(label);
}

}  // namespace tulo::assembler
