// Try-statement window records and tail decisions.
#include <algorithm>

#include "assembler/assembler.h"

namespace tulo::assembler {

namespace {

bool contains(std::span<const Label> labels, Label label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Weight of an instruction in a short return tail: 2 for a LOAD_GLOBAL that pushes NULL.
uint64_t tail_weight(const LinearItem& item) {
  return (item.opcode == Opcode::LOAD_GLOBAL && item.has_value_operand() && (item.operand & 1))
             ? 2
             : 1;
}

}  // namespace

void Assembler::record_ownerless_compound_try_nop(Label a, Label b, EmittedInstruction handle) {
  const LinearItem& jump = emitted_jump_mut(handle, "recording an ownerless compound-try NOP");
  if (jump.opcode != Opcode::JUMP_FORWARD || jump.oparg_kind() != OpargKind::Forward ||
      jump.oparg().label() != b || jump.nop_retention() != 2 || jump.metadata_kind() != 0 ||
      !jump.has_line() || jump.slot_counter() != 0 || jump.hidden_owner_slots() != 0) {
    return;
  }
  const auto& pairs = records->call_exit_pairs;
  if (std::find(pairs.begin(), pairs.end(), LabelPair{a, b}) == pairs.end()) return;
  if (!contains(labels_before(handle.index).second, a)) return;
  records->ownerless_compound_try_nops.push_back({a, b, jump});
}

void Assembler::record_store_truth_test_window(size_t s, Label x, uint32_t y) {
  if (target_ != PythonVersion::Py314) return;
  require_open();
  if (s >= items_.size()) return;
  const AssemblerRecords& recs = *records;
  std::optional<size_t> p;
  for (size_t i = s; i-- > 0 && items_[i].is_label();) {
    if (recs.join_labels.contains(items_[i].label())) {
      p = i;
      break;
    }
  }
  if (!p) return;
  std::vector<size_t> w;
  for (size_t i = s; i < items_.size() && w.size() < 5; ++i) {
    if (items_[i].is_instruction()) w.push_back(i);
  }
  if (w.size() < 5) return;
  const LinearItem &store = items_[w[0]], &load = items_[w[1]], &to_bool = items_[w[2]],
                   &jump = items_[w[3]], &not_taken = items_[w[4]];
  if (!store.is(Opcode::STORE_FAST) || !store.has_stack_depth() || !load.is(Opcode::LOAD_FAST) ||
      !to_bool.is(Opcode::TO_BOOL) ||
      (jump.opcode != Opcode::POP_JUMP_IF_TRUE && jump.opcode != Opcode::POP_JUMP_IF_FALSE) ||
      jump.oparg_kind() != OpargKind::Forward || !not_taken.is(Opcode::NOT_TAKEN) ||
      !not_taken.is_value(0) || (not_taken.jump_policy & ir::kJumpAuthoredBranchMarker)) {
    return;
  }
  uint32_t d = store.stack_depth;
  if (load.stack_depth != d + 1 || to_bool.stack_depth != d + 1 || jump.stack_depth != d ||
      not_taken.stack_depth != d) {
    return;
  }
  for (size_t index : w) {
    const LinearItem& item = items_[index];
    if (item.location != store.location || item.metadata_kind() != 0 ||
        item.hidden_owner_slots() != 0 || item.slot_counter() != 0 ||
        (item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) || item.block_flags >= 0x40) {
      return;
    }
  }
  Label join = items_[*p].label();
  size_t x_markers = 0;
  for (size_t i = *p; i <= w[4]; ++i) {
    if (!items_[i].is_label()) continue;
    Label label = items_[i].label();
    if (label == x) {
      ++x_markers;
      continue;
    }
    if (label == join) continue;
    if (recs.join_labels.contains(label) || recs.original_join_labels.contains(label)) return;
  }
  if (x_markers != 1) return;
  size_t setups = 0;
  bool located = false;
  for (const SetupMarker& marker : recs.setup_markers) {
    if (marker.label != x) continue;
    ++setups;
    located |= marker.has_location != 0;
  }
  if (setups != 1 || located) return;
  records->store_truth_test_windows.push_back(
      {ItemList(items_.begin() + static_cast<ptrdiff_t>(*p),
                items_.begin() + static_cast<ptrdiff_t>(w[4] + 1)),
       join, x, y});
}

void Assembler::record_unlocated_pop_block_return(uint64_t n) {
  if (target_ != PythonVersion::Py314 && target_ != PythonVersion::Py315) return;
  std::optional<std::pair<size_t, LinearItem>> nth = nth_instruction(n);
  if (!nth) return;
  size_t index = nth->first;
  TULO_CHECK(items_[index].is_instruction(), "the instruction index only selects instructions");
  const LinearItem& marker = items_[index];
  if (!ir::is_converted_pop_block_nop(marker) || !marker.location.is_none() ||
      marker.slot_counter() != 0 || marker.hidden_owner_slots() != 0 ||
      (marker.block_flags & ir::kBlockNoLocationPreserved)) {
    return;
  }
  uint32_t d = marker.stack_depth;
  auto [run_start, labels] = labels_before(index);
  const AssemblerRecords& recs = *records;
  std::optional<Label> join;
  for (size_t k = labels.size(); k-- > 0;) {
    if (recs.original_join_labels.contains(labels[k]) && recs.join_labels.contains(labels[k])) {
      join = labels[k];
      break;
    }
  }
  if (!join) return;
  if (any_label_tracked(labels)) return;
  for (Label label : labels) {
    if (loop_exit_labels.contains(label) || loop_else_exit_labels.contains(label)) return;
  }
  if (run_start == 0 || !items_[run_start - 1].is_instruction()) return;
  const LinearItem& p = items_[run_start - 1];
  if (!p.has_line() || p.opcode == Opcode::NOP || p.opcode == Opcode::NOT_TAKEN ||
      ir::is_scope_exit(p.opcode) || !p.has_value_operand() || p.stack_depth != d ||
      p.slot_counter() != 0 || p.hidden_owner_slots() != 0 ||
      (p.block_flags & ir::kBlockNoLocationPreserved)) {
    return;
  }
  bool any_jump = false;
  for (const LinearItem& item : items_) {
    if (!item.is_instruction() || !item.has_label_operand() ||
        !contains(labels, item.oparg().label())) {
      continue;
    }
    if (item.opcode != Opcode::JUMP_FORWARD || item.oparg_kind() != OpargKind::Forward ||
        item.stack_depth != d || (item.jump_policy & ir::kJumpNoInlining)) {
      return;
    }
    any_jump = true;
  }
  if (!any_jump) return;
  // The tail: at most three instructions of total weight 4 ending in RETURN_VALUE; a NOP may
  // open it only as NOP, LOAD_CONST, RETURN_VALUE at one location.
  uint64_t weight = 1;
  size_t seen = 0;
  for (size_t i = index + 1; i < items_.size() && seen < 3; ++i) {
    const LinearItem& item = items_[i];
    if (item.is_label()) return;
    if (item.metadata_kind() != 0 || item.hidden_owner_slots() != 0 || !item.has_line() ||
        (item.block_flags & ir::kBlockNoLocationPreserved) || !item.has_value_operand() ||
        item.opcode == Opcode::NOT_TAKEN ||
        (ir::is_scope_exit(item.opcode) && item.opcode != Opcode::RETURN_VALUE)) {
      return;
    }
    if (item.opcode == Opcode::NOP) {
      if (seen != 0 || i + 2 >= items_.size()) return;
      const LinearItem& load = items_[i + 1];
      const LinearItem& ret = items_[i + 2];
      bool nop_ok = item.is_value(0) && item.stack_depth == d && item.load_marks == 0 &&
                    item.block_flags == 0 && item.block_flags_extra == 0 &&
                    item.jump_policy == 0 && item.fusion_marks() == 0 && item.slot_counter() == 0;
      bool load_ok = load.is(Opcode::LOAD_CONST) && load.location == item.location &&
                     load.stack_depth == d + 1 && load.metadata_kind() == 0 &&
                     load.load_marks == 0 && load.block_flags == 0 && load.jump_policy == 0 &&
                     load.fusion_marks() == 0 && load.slot_counter() == 0;
      bool ret_ok = ret.is(Opcode::RETURN_VALUE) && ret.location == item.location &&
                    ret.stack_depth == d && ret.metadata_kind() == 0;
      if (!nop_ok || !load_ok || !ret_ok) return;
    }
    weight += tail_weight(item);
    if (weight > 4) return;
    ++seen;
    if (item.opcode == Opcode::RETURN_VALUE) {
      records->unlocated_pop_block_returns[*join] = marker;
      return;
    }
  }
}

std::optional<SourceLocation> Assembler::trailing_join_location() const {
  require_open();
  auto [run_start, labels] = trailing_labels();
  if (labels.empty()) return std::nullopt;
  const AssemblerRecords& recs = *records;
  if (!any_label_in_both_sets(labels, recs.original_join_labels, recs.join_labels)) {
    return std::nullopt;
  }
  if (any_label_tracked(labels)) return std::nullopt;
  for (Label label : labels) {
    if (loop_exit_labels.contains(label) || loop_else_exit_labels.contains(label)) {
      return std::nullopt;
    }
  }
  if (any_jump_to(labels)) return std::nullopt;
  if (run_start == 0) return std::nullopt;
  const LinearItem& p = items_[run_start - 1];
  if (!p.has_line() || ir::is_scope_exit(p.opcode) || p.opcode == Opcode::NOP ||
      !p.has_value_operand() || p.slot_counter() != 0 || p.hidden_owner_slots() != 0 ||
      (p.block_flags & ir::kBlockNoLocationPreserved)) {
    return std::nullopt;
  }
  return p.location;
}

bool Assembler::trailing_labels_reached_by_conditions() const {
  require_open();
  if (items_.empty()) return false;
  auto [run_start, labels] = trailing_labels();
  if (std::none_of(labels.begin(), labels.end(),
                   [&](Label l) { return loop_exit_labels.contains(l); })) {
    return false;
  }
  if (run_start == 0 || !ir::is_unconditional_transfer(items_[run_start - 1].opcode)) return false;
  bool any = false;
  for (const LinearItem& item : items_) {
    if (!item.is_instruction() || !item.has_label_operand() ||
        !contains(labels, item.oparg().label())) {
      continue;
    }
    if (!ir::is_conditional_jump(item.opcode)) return false;
    any = true;
  }
  return any;
}

bool Assembler::trailing_label_run_matches_location(Label k,
                                                    const SourceLocation& location) const {
  require_open();
  const AssemblerRecords& recs = *records;
  if (!location.has_line() || recs.label_kinds.contains(k)) return false;
  bool k_met = false;
  size_t matches = 0;
  for (size_t i = items_.size(); i-- > 0 && items_[i].is_label();) {
    Label label = items_[i].label();
    if (!k_met) {
      if (label == k) {
        k_met = true;
        continue;
      }
      if (recs.label_kinds.contains(label)) return false;
      continue;
    }
    auto kind = recs.label_kinds.find(label);
    if (kind == recs.label_kinds.end()) continue;
    auto where = recs.label_locations.find(label);
    if (kind->second.kind != 1 || !stream_start_labels.contains(label) ||
        where == recs.label_locations.end() || where->second != location) {
      return false;
    }
    ++matches;
  }
  return k_met && matches > 0;
}

bool Assembler::block_before_trailing_labels_is_constant_pair_store() const {
  require_open();
  auto [run_start, labels] = trailing_labels();
  // The block starts at the first marker of the run of markers before its instructions.
  size_t instructions_start = run_start;
  while (instructions_start > 0 && items_[instructions_start - 1].is_instruction()) {
    --instructions_start;
  }
  if (instructions_start == 0) return false;
  std::vector<const LinearItem*> block;
  for (size_t i = instructions_start; i < run_start; ++i) block.push_back(&items_[i]);
  if (block.size() != 5) return false;
  return block[0]->is(Opcode::LOAD_CONST) && block[1]->is(Opcode::LOAD_CONST) &&
         block[2]->is(Opcode::SWAP) && block[3]->is(Opcode::STORE_FAST) &&
         block[4]->is(Opcode::STORE_FAST) && block[3]->oparg() != block[4]->oparg();
}

bool Assembler::constant_pair_store_tail(bool dropped_unreferenced_tail) const {
  if (!dropped_unreferenced_tail) return false;
  require_open();
  auto [run_start, labels] = trailing_labels();
  if (labels.empty() || !records->original_join_labels.contains(labels.front())) return false;
  for (Label label : labels) {
    if (label_protection_map.contains(label)) return false;
  }
  return block_before_trailing_labels_is_constant_pair_store();
}

}  // namespace tulo::assembler
