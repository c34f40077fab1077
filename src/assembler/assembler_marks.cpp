// Marking and recording operations: marks on emitted instructions and facts appended to the
// record tables, each with its own reason text.
#include <algorithm>

#include "assembler/assembler.h"

namespace tulo::assembler {

namespace {

uint16_t saturating_slots(uint64_t current, uint64_t add) {
  return static_cast<uint16_t>(std::min<uint64_t>(current + add, ir::kMaxHiddenOwnerSlots));
}

}  // namespace

void Assembler::preserve_explicit_nop() {
  constexpr std::string_view reason = "preserving an explicit NOP";
  LinearItem& item = last_instruction_mut(reason);
  TULO_CHECK(item.opcode == Opcode::NOP, reason, " requires a NOP instruction");
  item.jump_policy |= ir::kJumpPreservesExplicitNop;
}

void Assembler::preserve_explicit_nop_at(Label setup_label, Label closing_label,
                                         uint32_t linked_value, const SourceLocation& location,
                                         uint32_t stack_depth) {
  if (!location.has_line()) return;
  require_open();
  std::optional<size_t> nop_index = last_instruction_index();
  if (!nop_index) return;
  const LinearItem& nop = items_[*nop_index];
  if (nop.opcode != Opcode::NOP || !nop.is_value(0) || nop.stack_depth != stack_depth ||
      nop.location != location || nop.fold_record != 0 || nop.load_marks != 0 ||
      nop.block_flags != 0 || nop.block_flags_extra != 0 || nop.jump_policy != 0 ||
      nop.fusion_marks() != 0 || nop.metadata != ir::make_metadata(ir::kPseudoOpMarkerKind)) {
    return;
  }
  auto link = records->setup_marker_links.find(setup_label);
  if (link == records->setup_marker_links.end() || link->second != linked_value) return;
  bool marker_found = std::any_of(
      records->setup_markers.begin(), records->setup_markers.end(), [&](const SetupMarker& m) {
        return m.label == setup_label && m.has_location == 1 && m.location == location;
      });
  if (!marker_found) return;
  // Every item after the NOP is a marker, the last one E, and M among them.
  if (items_.back().is_instruction() || items_.back().label() != closing_label) return;
  bool setup_after = false;
  for (size_t i = *nop_index + 1; i < items_.size(); ++i) {
    if (items_[i].label() == setup_label) setup_after = true;
  }
  if (!setup_after) return;
  // The NOP sits between the two labels of a recorded region exit.
  if (*nop_index == 0 || !items_[*nop_index - 1].is_label()) return;
  Label before = items_[*nop_index - 1].label();
  Label after = items_[*nop_index + 1].label();
  bool exit_found = std::any_of(records->region_exits.begin(), records->region_exits.end(),
                                [&](const LabelPair& p) {
                                  return p.first == before && p.second == after;
                                });
  if (!exit_found) return;
  preserve_explicit_nop();
}

void Assembler::preserve_no_location_instruction() {
  last_instruction_mut("preserving a no-location instruction").block_flags |=
      ir::kBlockNoLocationPreserved;
}

void Assembler::preserve_no_location_emitted(EmittedInstruction handle) {
  LinearItem& item = emitted_instruction_mut(handle, "preserving a no-location instruction");
  item.block_flags |= ir::kBlockNoLocationPreserved;
  if (handle.index > 0 && items_[handle.index - 1].is_label()) {
    no_location_target_labels.insert(items_[handle.index - 1].label());
  }
}

void Assembler::prevent_fusion_with_next() {
  last_instruction_mut("preventing fusion with the next instruction").fusion_policy |=
      ir::kFusionNoFusionWithNext;
}

void Assembler::mark_converted_pop_block() {
  LinearItem& item = last_instruction_mut("marking a converted POP_BLOCK");
  item.fusion_policy |= ir::kFusionConvertedPopBlock;
  if (target_ == PythonVersion::Py312 || target_ == PythonVersion::Py313) {
    item.set_metadata_kind(ir::kPseudoOpMarkerKind);
  }
}

void Assembler::exclude_pseudo_op_marker() {
  last_instruction_mut("excluding a pseudo-op marker").set_metadata_kind(ir::kPseudoOpMarkerKind);
}

void Assembler::add_hidden_owner_slots(uint64_t n) {
  LinearItem& item = last_instruction_mut("recording hidden owner slots");
  item.set_hidden_owner_slots(
      saturating_slots(item.hidden_owner_slots(), std::min<uint64_t>(n, ir::kMaxHiddenOwnerSlots)));
}

void Assembler::record_original_block_slots(uint64_t n) {
  LinearItem& item = last_instruction_mut("recording original block slots");
  if (n > 0) item.add_original_block_slots(static_cast<uint8_t>(std::min<uint64_t>(n, 255)));
}

void Assembler::record_pre_fold_block_size(uint64_t n) {
  add_hidden_owner_slots(n);
  LinearItem& item = last_instruction_mut("recording pre-fold block size");
  if (n > 0) item.add_original_block_slots(static_cast<uint8_t>(std::min<uint64_t>(n, 4)));
}

void Assembler::record_folded_operations_on_successor(size_t index, uint64_t n) {
  require_open();
  TULO_CHECK(index <= items_.size(), "slice index ", index, " beyond ", items_.size(), " items");
  for (size_t i = index; i < items_.size(); ++i) {
    LinearItem& item = items_[i];
    if (item.is_label()) continue;
    item.set_hidden_owner_slots(saturating_slots(item.hidden_owner_slots(), n));
    if (n > 0) item.add_original_block_slots(static_cast<uint8_t>(std::min<uint64_t>(n, 4)));
    return;
  }
  invariant_failure("folded operations require a surviving successor");
}

void Assembler::record_inlined_jump_slot() {
  constexpr std::string_view reason = "recording an inlined jump slot";
  LinearItem& item = last_instruction_mut(reason);
  uint8_t counter = item.slot_counter();
  uint8_t updated = static_cast<uint8_t>(std::min<uint8_t>(counter, 3) + 1);
  if (updated != counter) item.add_original_block_slots(updated - counter);
  if (target_ != PythonVersion::Py312 && target_ != PythonVersion::Py313) return;
  // The older targets mark a block boundary in front of the instruction before the last.
  std::optional<size_t> last = last_instruction_index();
  std::optional<size_t> previous;
  for (size_t i = *last; i-- > 0;) {
    if (items_[i].is_instruction()) {
      previous = i;
      break;
    }
  }
  TULO_CHECK(previous.has_value(), "inlined exit contains a constant-return pair");
  Label label = new_label();
  insert_label_at(*previous, label);
  records->block_boundary_counts[label] = 1;
}

void Assembler::record_folded_constant_admissions() {
  LinearItem& item = last_instruction_mut("recording folded constant admissions");
  FoldRecordId id = FoldRecordId::from_position(fold_admissions.size());
  fold_admissions.emplace_back();
  item.fold_record = id.raw();
}

void Assembler::mark_jump_at_offset(uint64_t k) {
  std::optional<std::pair<size_t, LinearItem>> nth = nth_instruction(k);
  TULO_CHECK(nth.has_value(), "instruction offset should reference an emitted jump");
  items_[nth->first].jump_policy |= ir::kJumpEmptyBorrowedLoadBlock;
}

void Assembler::mark_folded_condition_exit(EmittedInstruction handle) {
  constexpr std::string_view reason = "marking a folded condition exit";
  LinearItem& jump = emitted_jump_mut(handle, reason);
  TULO_CHECK(jump.oparg_kind() == OpargKind::Forward,
             "a folded condition exit must have a forward target");
  jump.jump_policy |= ir::kJumpEmptyBorrowedLoadBlock;
  folded_condition_exit_targets.insert(jump.oparg().label());
}

void Assembler::retain_authored_pass_jump_nop(EmittedInstruction handle) {
  LinearItem& jump = emitted_jump_mut(handle, "retaining an authored Pass jump NOP");
  if (jump.nop_retention() != 1) {
    jump.jump_policy &= ~ir::kJumpAuthoredPass;
    jump.set_nop_retention(2);
  }
  jump.jump_policy |= ir::kJumpAuthoredPass;
}

LinearItem Assembler::retain_directly_inlined_jump_nop(EmittedInstruction handle) {
  constexpr std::string_view reason = "retaining a directly inlined jump NOP";
  LinearItem& jump = emitted_jump_mut(handle, reason);
  TULO_CHECK(jump.oparg_kind() == OpargKind::Forward, reason, " requires a forward jump");
  if (jump.nop_retention() != 1) jump.set_nop_retention(2);
  return jump;
}

bool Assembler::retain_original_empty_join(EmittedInstruction handle) {
  const LinearItem& jump_view = emitted_jump_mut(handle, "retaining an original empty join");
  size_t i = handle.index;
  TULO_CHECK(i <= items_.size(), "slice index ", i, " beyond ", items_.size(), " items");
  auto [run_start, labels] = labels_before(i);
  if (labels.empty()) return true;

  // C: conditional jumps into L (up to two); F: whether the instruction before L falls through.
  int conditionals = 0;
  for (size_t j = 0; j < i && conditionals < 2; ++j) {
    const LinearItem& item = items_[j];
    if (!item.is_instruction() || !ir::is_conditional_jump(item.opcode) ||
        !item.has_label_operand()) {
      continue;
    }
    Label target = item.oparg().label();
    if (std::find(labels.begin(), labels.end(), target) != labels.end()) ++conditionals;
  }
  std::optional<size_t> before;
  for (size_t j = run_start; j-- > 0;) {
    if (items_[j].is_instruction()) {
      before = j;
      break;
    }
  }
  bool falls = !before || ir::falls_through_opcode(items_[*before].opcode);

  const AssemblerRecords& recs = *records;
  bool match_mark = jump_view.jump_policy & ir::kJumpMatchOperand;
  bool qualifies = std::any_of(labels.begin(), labels.end(), [&](Label label) {
    if (jump_tracked_labels.contains(label)) return false;
    if (recs.original_join_labels.contains(label)) return true;
    if (conditionals == 1 && !falls && copied_finally_break_heads.contains(label)) return true;
    return match_mark && recs.match_join_labels.contains(label);
  });
  if (!qualifies) return true;

  auto close_check_passes = [&]() {
    if (match_mark) return false;
    for (Label label : labels) {
      if (recs.label_locations.contains(label) || recs.label_kinds.contains(label)) return false;
    }
    if (!before) return false;
    const LinearItem& p = items_[*before];
    const LinearItem& jump = items_[i];
    return p.opcode != Opcode::NOP && p.opcode != Opcode::NOT_TAKEN &&
           (p.location == jump.location || !jump.has_line()) && p.slot_counter() == 0 &&
           !p.is_converted_pop_block() && !(p.fusion_policy & ir::kFusionAuthoredBreakJump);
  };

  if (conditionals == 0 || (conditionals == 1 && !falls)) {
    emitted_jump_mut(handle, "retaining an original empty join").jump_policy |=
        ir::kJumpOriginalEmptyJoin;
    return true;
  }
  if (conditionals == 1) return !close_check_passes();
  bool passed = falls && close_check_passes();
  emitted_jump_mut(handle, "recording an original shared empty join").jump_policy |=
      ir::kJumpOriginalSharedEmptyJoin;
  return !passed;
}

void Assembler::retain_folded_nested_if_exit(EmittedInstruction handle) {
  uint16_t remembered = emitted_jump_mut(handle, "inspecting a folded nested-if exit").jump_policy;
  retain_original_empty_join(handle);
  LinearItem& jump = emitted_jump_mut(handle, "retaining a folded nested-if exit");
  bool joined = jump.jump_policy & ir::kJumpOriginalEmptyJoin;
  jump.jump_policy = remembered;
  if (joined) {
    jump.jump_policy |= ir::kJumpDefersRedundantRemoval | ir::kJumpPreservesNopAfterThreading;
  }
}

void Assembler::retain_located_normal_borrow_join(EmittedInstruction handle) {
  const LinearItem& jump = emitted_jump_mut(handle, "retaining a located normal borrow join");
  if (!jump.has_line() || (jump.jump_policy & 0x0043) != 0x0042) return;
  retain_folded_nested_if_exit(handle);
}

void Assembler::record_normal_finally_borrow_exit(EmittedInstruction handle) {
  const LinearItem& jump = emitted_jump_mut(handle, "recording a normal-finally borrow exit");
  normal_finally_borrow_exits.push_back({handle, jump});
}

void Assembler::record_pending_borrow_barrier(EmittedInstruction handle) {
  const LinearItem& jump = emitted_jump_mut(handle, "recording a pending borrow barrier");
  pending_borrow_barriers.push_back({handle, jump});
}

size_t Assembler::record_setup_marker(Label label, bool with_location) {
  if (with_location) {
    require_open();
    std::optional<size_t> last = last_instruction_index();
    TULO_CHECK(last.has_value(), "setup NOP should precede its region");
    SourceLocation where = items_[*last].location;
    if (location_override && location_override->handle.index == *last) {
      where = location_override->location;
    }
    records->setup_markers.push_back({label, 1, where});
  } else {
    records->setup_markers.push_back({label, 0, SourceLocation{}});
  }
  return records->setup_markers.size();
}

void Assembler::record_region_exit(Label start, Label end) {
  require_open();
  // The last three instructions, markers skipped.
  std::array<size_t, 3> last{};
  size_t found = 0;
  for (size_t i = items_.size(); i-- > 0 && found < 3;) {
    if (items_[i].is_instruction()) last[found++] = i;
  }
  if (found == 3 && items_[last[0]].opcode == Opcode::NOP &&
      items_[last[1]].opcode == Opcode::NOT_TAKEN) {
    const LinearItem& third = items_[last[2]];
    const ItemList& boundaries = records->original_condition_boundaries;
    if (std::any_of(boundaries.begin(), boundaries.end(),
                    [&](const LinearItem& b) { return b == third; })) {
      records->condition_region_exit_labels.insert(start);
    }
  }
  records->region_exit_labels.insert(start);
  records->region_exit_labels.insert(end);
  records->region_exits.push_back({start, end});
}

namespace {

struct CallExitShapeMatch {
  LinearItem call;
  LinearItem pop_top;
};

}  // namespace

// The shared check of the call-exit recorders: CALL/CALL_KW, POP_TOP, JUMP_FORWARD exit at the
// location; the pair form also wants the jump located there and equal depths.
static std::optional<CallExitShape> match_call_exit(Items items, Label exit,
                                                    const SourceLocation& location,
                                                    bool pair_form) {
  std::array<size_t, 3> last{};
  size_t found = 0;
  for (size_t i = items.size(); i-- > 0 && found < 3;) {
    if (items[i].is_instruction()) last[found++] = i;
  }
  if (found < 3) return std::nullopt;
  const LinearItem& jump = items[last[0]];
  const LinearItem& pop = items[last[1]];
  const LinearItem& call = items[last[2]];
  if (jump.opcode != Opcode::JUMP_FORWARD || jump.oparg_kind() != OpargKind::Forward ||
      jump.oparg().label() != exit) {
    return std::nullopt;
  }
  if (pop.opcode != Opcode::POP_TOP) return std::nullopt;
  if (call.opcode != Opcode::CALL && call.opcode != Opcode::CALL_KW) return std::nullopt;
  if (pop.location != location || call.location != location) return std::nullopt;
  if (pair_form && (jump.location != location || call.stack_depth != pop.stack_depth)) {
    return std::nullopt;
  }
  return CallExitShape{call, pop};
}

void Assembler::record_call_exit(Label label, Label exit, std::optional<SourceLocation> location) {
  records->call_exits.push_back({label, exit});
  if (!location) return;
  require_open();
  if (auto shape = match_call_exit(items_, exit, *location, false)) {
    records->call_exit_shapes[label] = *shape;
  }
}

void Assembler::record_call_exit_pair(Label label, Label exit,
                                      std::optional<SourceLocation> location) {
  records->call_exit_pairs.push_back({label, exit});
  if (!location) return;
  require_open();
  if (auto shape = match_call_exit(items_, exit, *location, true)) {
    records->call_exit_pair_shapes[label] = *shape;
  }
}

void Assembler::record_guarded_try_else_exit(EmittedInstruction handle) {
  const LinearItem& jump = emitted_jump_mut(handle, "recording a guarded try-else exit");
  size_t i = handle.index;
  TULO_CHECK(i <= items_.size(), "slice index ", i, " beyond ", items_.size(), " items");
  if (jump.opcode != Opcode::JUMP_FORWARD || jump.oparg_kind() != OpargKind::Forward ||
      !(jump.jump_policy & ir::kJumpOriginalEmptyJoin) ||
      (jump.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) || !jump.has_line() ||
      jump.slot_counter() != 0 || jump.hidden_owner_slots() != 0 || jump.metadata_kind() != 0) {
    return;
  }
  Label exit = jump.oparg().label();
  auto [run_start, labels] = labels_before(i);
  if (labels.empty()) return;
  for (Label label : labels) {
    if (label_protection_map.contains(label) || jump_tracked_labels.contains(label) ||
        stream_start_labels.contains(label)) {
      return;
    }
  }
  if (run_start == 0) return;
  const LinearItem& raise = items_[run_start - 1];
  if (!raise.is(Opcode::RAISE_VARARGS) || raise.stack_depth != jump.stack_depth) return;
  const LinearItem* conditional = nullptr;
  for (size_t j = 0; j < i; ++j) {
    const LinearItem& item = items_[j];
    if (!item.is_instruction() || !item.has_label_operand()) continue;
    Label target = item.oparg().label();
    if (std::find(labels.begin(), labels.end(), target) == labels.end()) continue;
    if (conditional != nullptr) return;
    conditional = &item;
  }
  if (conditional == nullptr || !ir::is_conditional_jump(conditional->opcode) ||
      conditional->oparg_kind() != OpargKind::Forward ||
      conditional->location != jump.location || conditional->stack_depth != jump.stack_depth) {
    return;
  }
  Label c = conditional->oparg().label();
  if (!records->join_labels.contains(c) || !records->original_join_labels.contains(c)) return;
  records->guarded_try_else_exits.push_back({c, exit});
}

void Assembler::record_copied_finally_break_head(EmittedInstruction handle, Label break_label,
                                                 size_t start, bool allow_several) {
  const LinearItem& jump = emitted_jump_mut(handle, "recording a copied-finally break head");
  size_t j = handle.index;
  if (jump.opcode != Opcode::JUMP_FORWARD || jump.oparg_kind() != OpargKind::Forward ||
      jump.oparg().label() != break_label || !jump.location.is_none() ||
      jump.slot_counter() != 0 || j + 1 != items_.size() || j < start) {
    return;
  }
  auto [run_start, all_labels] = labels_before(j);
  LabelList labels;
  for (size_t i = std::max(run_start, start); i < j; ++i) labels.push_back(items_[i].label());
  auto in_labels = [&](Label l) { return std::find(labels.begin(), labels.end(), l) != labels.end(); };

  std::optional<size_t> first;
  std::optional<Label> c;
  size_t count = 0;
  for (size_t i = start; i < j; ++i) {
    const LinearItem& item = items_[i];
    if (!item.is_instruction() || !ir::is_conditional_jump(item.opcode) ||
        item.oparg_kind() != OpargKind::Forward || !in_labels(item.oparg().label())) {
      continue;
    }
    if (!first) {
      first = i;
      c = item.oparg().label();
    }
    ++count;
  }
  if (!first) return;
  if (count > 1 && !allow_several) return;
  const AssemblerRecords& recs = *records;
  if (!recs.join_labels.contains(*c) || !recs.original_join_labels.contains(*c) ||
      jump_tracked_labels.contains(*c) || stream_start_labels.contains(*c)) {
    return;
  }
  if (count > 1) {
    for (size_t i = start; i < j; ++i) {
      const LinearItem& item = items_[i];
      if (i == *first || !item.is_instruction() || !item.has_label_operand() ||
          !in_labels(item.oparg().label())) {
        continue;
      }
      bool ok = ir::is_conditional_jump(item.opcode) && item.oparg_kind() == OpargKind::Forward &&
                item.oparg().label() == *c && i > *first;
      if (!ok) return;
    }
  }
  copied_finally_break_heads[*c] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
}

void Assembler::record_normal_pop_block_boundary(Label label) {
  if (target_ != PythonVersion::Py313) return;
  std::optional<size_t> marker = first_marker_index(label);
  TULO_CHECK(marker.has_value(), "normal POP_BLOCK boundary is emitted");
  for (size_t i = *marker + 1; i < items_.size(); ++i) {
    if (items_[i].is_label()) continue;
    if (items_[i].is_converted_pop_block()) return;
    break;
  }
  ++records->block_boundary_counts[label];
}

void Assembler::record_small_exit_entry(Label label) {
  auto it = label_entry_map.find(label);
  TULO_CHECK(it != label_entry_map.end(), "small exit entry requires a loop exit marker");
  it.value().has_small_exit_entry = 1;
}

void Assembler::retain_marked_nop_for_label(Label label) {
  require_open();
  if (items_.empty() || items_.back().is_label()) return;
  const LinearItem& nop = items_.back();
  if (nop.opcode != Opcode::NOP || !nop.is_converted_pop_block() || !nop.preserves_explicit_nop() ||
      nop.metadata_kind() != ir::kPseudoOpMarkerKind || !label_protection_map.contains(label)) {
    return;
  }
  LabelList labels = labels_before(items_.size() - 1).second;
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) return;
  retained_nop_label_runs[label] = std::move(labels);
}

void Assembler::record_folded_source_marker(uint32_t key, Label label) {
  constexpr std::string_view reason = "recording a folded source marker";
  if (!folded_source_labels.contains(label) && !folded_source_join_labels.contains(label)) return;
  const LinearItem& last = last_instruction_mut(reason);
  folded_source_markers.push_back({key, label, last.location});
}

void Assembler::note_distinct_location(const SourceLocation& location) {
  if (std::find(noted_locations.begin(), noted_locations.end(), location) ==
      noted_locations.end()) {
    noted_locations.push_back(location);
  }
}

}  // namespace tulo::assembler
