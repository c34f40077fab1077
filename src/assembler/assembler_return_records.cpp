// Statement-tail queries, return-path tail recorders and handler-name clean-up recorders.
#include <algorithm>

#include "assembler/assembler.h"

namespace tulo::assembler {

namespace {

bool contains(std::span<const Label> labels, Label label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

bool clean_marks(const LinearItem& item) {
  return item.slot_counter() == 0 && item.barrier() == 0 &&
         !(item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock);
}

}  // namespace

// --- statement-tail queries

bool Assembler::ends_with_transfer_after(bool trailing_labels_dropped) const {
  require_open();
  if (!trailing_labels_dropped) return false;
  std::optional<size_t> last = last_instruction_index();
  return last && ir::is_unconditional_transfer(items_[*last].opcode);
}

bool Assembler::ends_with_two_swaps() const {
  require_open();
  size_t n = items_.size();
  return n >= 2 && items_[n - 1].is(Opcode::SWAP) && items_[n - 2].is(Opcode::SWAP);
}

bool Assembler::trailing_labels_at_location(const SourceLocation& location) const {
  if (!location.has_line()) return false;
  require_open();
  if (items_.empty() || stream_start_labels.empty()) return false;
  const AssemblerRecords& recs = *records;
  bool any_label = false, join = false;
  for (size_t i = items_.size(); i-- > 0 && items_[i].is_label();) {
    Label label = items_[i].label();
    any_label = true;
    auto kind = recs.label_kinds.find(label);
    auto where = recs.label_locations.find(label);
    if (!stream_start_labels.contains(label) || kind == recs.label_kinds.end() ||
        kind->second.kind != 1 || where == recs.label_locations.end() ||
        where->second != location) {
      return false;
    }
    join |= recs.original_join_labels.contains(label) && recs.join_labels.contains(label);
  }
  return any_label && join;
}

bool Assembler::raise_guard_tail_check(const SourceLocation& test_location,
                                       const SourceLocation& raise_location) const {
  require_open();
  auto [run_start, labels] = trailing_labels();
  if (labels.empty() || any_label_tracked(labels)) return false;
  for (Label label : labels) {
    if (loop_exit_labels.contains(label) || loop_else_exit_labels.contains(label)) return false;
  }
  if (run_start == 0) return false;
  const LinearItem& raise = items_[run_start - 1];
  if (!raise.is(Opcode::RAISE_VARARGS)) return false;
  if (!raise.has_value_operand()) {
    raise.oparg();
    return false;
  }
  if (!raise.is_value(1) || raise.location != raise_location) return false;
  const LinearItem* guard = nullptr;
  for (const LinearItem& item : items_) {
    if (!item.is_instruction() || !item.has_label_operand() ||
        !contains(labels, item.oparg().label())) {
      continue;
    }
    if (guard != nullptr) return false;
    guard = &item;
  }
  if (guard == nullptr || !guard->is(Opcode::POP_JUMP_IF_FALSE) ||
      guard->location != test_location || !test_location.has_line() ||
      !guard->has_stack_depth() || guard->stack_depth != raise.stack_depth ||
      (guard->jump_policy & ir::kJumpNoInlining) || guard->oparg_kind() != OpargKind::Forward) {
    return false;
  }
  Label target = guard->oparg().label();
  const AssemblerRecords& recs = *records;
  if (!recs.original_join_labels.contains(target) || !recs.join_labels.contains(target)) {
    return false;
  }
  for (const LinearItem* item : {guard, &raise}) {
    if (item->slot_counter() != 0 || item->hidden_owner_slots() != 0 ||
        item->metadata_kind() != 0 || (item->block_flags & ir::kBlockNoLocationPreserved) ||
        (item->fusion_policy & ir::kFusionAuthoredBreakJump)) {
      return false;
    }
  }
  return true;
}

// --- return-path tail recorders

void Assembler::record_handler_exit_before_none_test(size_t a, size_t b) {
  require_open();
  TULO_CHECK(a <= items_.size() && b <= items_.size(), "slice index beyond ", items_.size(),
             " items");
  // The window ends after the fourth instruction from b.
  size_t counted = 0, e = 0;
  for (size_t i = b; i < items_.size(); ++i) {
    if (items_[i].is_label()) continue;
    if (++counted == 4) {
      e = i + 1;
      break;
    }
  }
  if (counted < 4 || e < a) return;
  std::vector<size_t> w;
  for (size_t i = a; i < e; ++i) {
    if (items_[i].is_instruction()) w.push_back(i);
  }
  if (w.size() != 9) return;
  auto at = [&](size_t k) -> const LinearItem& { return items_[w[k]]; };
  if (!at(0).is(Opcode::SWAP) || !at(0).is_value(2) || !at(1).is(Opcode::POP_EXCEPT) ||
      !at(1).is_value(0) || !at(2).is(Opcode::LOAD_CONST) || !at(3).is(Opcode::STORE_FAST) ||
      !at(4).is(Opcode::DELETE_FAST) || at(4).oparg() != at(3).oparg() ||
      !ir::is_converted_pop_block_nop(at(5)) || !at(6).is(Opcode::LOAD_FAST) ||
      (at(7).opcode != Opcode::POP_JUMP_IF_NONE && at(7).opcode != Opcode::POP_JUMP_IF_NOT_NONE) ||
      at(7).oparg_kind() != OpargKind::Forward || !at(8).is(Opcode::NOT_TAKEN)) {
    return;
  }
  if (!items_[b].is_instruction() || !(items_[b] == at(5))) return;
  const LinearItem &w0 = at(0), &w6 = at(6), &w7 = at(7), &w8 = at(8);
  if (w8.location != w7.location || !w7.has_line() || w6.location.line != w7.location.line ||
      w6.location.end_line != w7.location.end_line || w6.location.column != w7.location.column ||
      w6.location.end_column > w7.location.end_column || !w0.has_line()) {
    return;
  }
  for (size_t k = 1; k <= 4; ++k) {
    if (at(k).location != w0.location) return;
  }
  if (!w0.has_stack_depth()) return;
  uint32_t d = w0.stack_depth;
  uint32_t lower = d == 0 ? ir::kNoStackDepth : d - 1;
  if (d == 0 && at(1).has_stack_depth()) return;
  for (size_t k : {1, 3, 4, 5, 7, 8}) {
    if (at(k).stack_depth != lower) return;
  }
  for (size_t k : {2, 6}) {
    if (at(k).stack_depth != d) return;
  }
  for (size_t k = 0; k < 9; ++k) {
    const LinearItem& item = at(k);
    uint8_t kind = k == 5 ? 8 : k == 8 ? 1 : 0;
    uint16_t hidden = k == 7 ? 3 : 0;
    if (item.metadata_kind() != kind || item.hidden_owner_slots() != hidden || !clean_marks(item)) {
      return;
    }
  }
  std::optional<size_t> l;
  const AssemblerRecords& recs = *records;
  for (size_t i = a; i-- > 0;) {
    if (items_[i].is_label() && recs.join_labels.contains(items_[i].label()) &&
        recs.original_join_labels.contains(items_[i].label())) {
      l = i;
      break;
    }
  }
  if (!l) return;
  uint64_t plain = 0;
  for (size_t i = *l + 1; i < a; ++i) {
    const LinearItem& item = items_[i];
    if (item.is_label()) continue;
    if (item.metadata_kind() != 0 || item.hidden_owner_slots() != 0 || !clean_marks(item) ||
        !item.has_value_operand() || item.opcode == Opcode::NOP || ir::is_scope_exit(item.opcode)) {
      return;
    }
    ++plain;
  }
  records->handler_exit_none_tests.push_back(
      {ItemList(items_.begin() + static_cast<ptrdiff_t>(*l), items_.end()), plain,
       items_[*l].label()});
}

void Assembler::record_handler_exit_tail(size_t s, uint32_t value) {
  require_open();
  TULO_CHECK(s <= items_.size(), "slice index ", s, " beyond ", items_.size(), " items");
  if (s == 0) return;
  const AssemblerRecords& recs = *records;
  std::optional<size_t> l;
  for (size_t i = s; i-- > 0;) {
    if (items_[i].is_label() && recs.join_labels.contains(items_[i].label())) {
      l = i;
      break;
    }
  }
  if (!l || *l + 1 == items_.size()) return;
  std::vector<size_t> t;
  for (size_t i = *l + 1; i < items_.size() && t.size() < 10; ++i) {
    const LinearItem& item = items_[i];
    if (item.is_label()) {
      Label label = item.label();
      if (recs.join_labels.contains(label) || recs.original_join_labels.contains(label) ||
          label_protection_map.contains(label)) {
        return;
      }
      continue;
    }
    t.push_back(i);
  }
  if (t.size() < 10) return;
  auto at = [&](size_t k) -> const LinearItem& { return items_[t[k]]; };
  if (!at(0).is(Opcode::POP_TOP) || !at(0).is_value(0)) return;
  if (!at(1).is(Opcode::NOP) || at(1).is_converted_pop_block()) return;
  if (s >= items_.size() || !items_[s].is_instruction() || !(items_[s] == at(1))) return;
  std::vector<LinearItem> markers = {at(2), at(4), at(6)};
  if (ir::any_not_converted_pop_block(markers)) return;
  std::vector<LinearItem> pops = {at(3), at(5)};
  if (!ir::all_pop_except_zero(pops)) return;
  if (!at(7).is(Opcode::LOAD_FAST) || at(7).load_marks > 1) return;
  if ((at(8).opcode != Opcode::POP_JUMP_IF_NONE && at(8).opcode != Opcode::POP_JUMP_IF_NOT_NONE) ||
      at(8).oparg_kind() != OpargKind::Forward) {
    return;
  }
  if (!at(9).is(Opcode::NOT_TAKEN) || at(9).metadata_kind() != 1 ||
      at(9).location != at(8).location) {
    return;
  }
  for (size_t k : {0, 1, 3, 5, 7, 8}) {
    if (at(k).metadata_kind() != 0) return;
  }
  for (size_t k = 0; k < 10; ++k) {
    if (!clean_marks(at(k)) || at(k).hidden_owner_slots() != (k == 8 ? 3 : 0)) return;
  }
  for (size_t k = 2; k <= 6; ++k) {
    if (at(k).location != at(1).location) return;
  }
  bool none_recorded = std::none_of(t.begin(), t.end(),
                                    [&](size_t i) { return items_[i].has_stack_depth(); });
  if (!none_recorded) {
    uint32_t d = at(0).stack_depth;
    if (!at(0).has_stack_depth() || d < 2) return;
    const uint32_t expected[10] = {d, d, d, d - 1, d - 1, d - 2, d - 2, d - 1, d - 2, d - 2};
    for (size_t k = 0; k < 10; ++k) {
      if (at(k).stack_depth != expected[k]) return;
    }
  }
  HandlerExitTail record;
  record.label = items_[*l].label();
  record.value = value;
  for (size_t k = 0; k < 10; ++k) record.items[k] = at(k);
  records->handler_exit_tails.push_back(record);
}

void Assembler::record_membership_condition_tail(size_t a, size_t b) {
  require_open();
  TULO_CHECK(b <= items_.size(), "slice index ", b, " beyond ", items_.size(), " items");
  if (!(a < b) || b + 7 > items_.size()) return;
  const LinearItem& load = items_[a];
  for (size_t i = b; i < b + 7; ++i) {
    if (!items_[i].is_instruction()) return;
  }
  if (!load.is(Opcode::LOAD_FAST) || !load.has_value_operand() || load.metadata_kind() != 0 ||
      load.hidden_owner_slots() != 0 || load.slot_counter() != 0 || !load.has_stack_depth()) {
    return;
  }
  uint32_t y = load.stack_depth;
  if (b == a + 1 || items_[b].location.line != load.location.line) return;
  for (size_t i = a + 1; i < b; ++i) {
    if (items_[i].is_instruction()) return;
  }
  const LinearItem* c = &items_[b];
  for (size_t k : {0, 1}) {
    if (!ir::is_converted_pop_block_nop(c[k]) || c[k].hidden_owner_slots() != 0 ||
        c[k].slot_counter() != 0 || c[k].stack_depth != y || c[k].location != load.location) {
      return;
    }
  }
  if (!c[2].is(Opcode::LOAD_FAST) || !c[2].has_value_operand() || c[2].hidden_owner_slots() != 0 ||
      c[2].slot_counter() != 0) {
    return;
  }
  if (!c[3].is(Opcode::LOAD_CONST) || c[3].oparg_kind() != OpargKind::Deferred ||
      c[3].hidden_owner_slots() != 3 || c[3].slot_counter() != 3) {
    return;
  }
  if (!c[4].is(Opcode::CONTAINS_OP) || !c[4].is_value(0) || c[4].hidden_owner_slots() != 1 ||
      c[4].slot_counter() != 0) {
    return;
  }
  if (!c[5].is(Opcode::POP_JUMP_IF_FALSE) || c[5].oparg_kind() != OpargKind::Forward ||
      !c[6].is(Opcode::NOT_TAKEN) || c[6].metadata_kind() != 1) {
    return;
  }
  for (size_t k : {5, 6}) {
    if (c[k].location != c[4].location || c[k].slot_counter() != 0 ||
        c[k].hidden_owner_slots() != 0 || c[k].stack_depth != y) {
      return;
    }
  }
  for (size_t k = 2; k <= 5; ++k) {
    if (c[k].metadata_kind() != 0 || c[k].location.line != c[4].location.line) return;
  }
  if (c[2].stack_depth != y + 1 || c[3].stack_depth != y + 2 || c[4].stack_depth != c[2].stack_depth) {
    return;
  }
  const AssemblerRecords& recs = *records;
  std::optional<Label> join = last_label_in_set(a, recs.join_labels);
  if (!join || !recs.original_join_labels.contains(*join)) return;
  MembershipConditionTail record;
  record.load = load;
  for (size_t k = 0; k < 7; ++k) record.window[k] = c[k];
  record.label = *join;
  for (size_t i = a + 1; i < b; ++i) record.labels.push_back(items_[i].label());
  records->membership_condition_tails.push_back(std::move(record));
}

// --- handler-name clean-up recorders

void Assembler::record_guarded_finalizer_handler_cleanup(EmittedInstruction handle) {
  const LinearItem& jump = emitted_jump_mut(handle, "recording a guarded finalizer handler cleanup");
  size_t j = handle.index;
  // J and the three instructions before it, then the instruction before those: W0 at w.
  std::vector<size_t> window = {j};
  for (size_t i = j; i-- > 0 && window.size() < 5;) {
    if (items_[i].is_instruction()) window.insert(window.begin(), i);
  }
  if (window.size() < 5) return;
  size_t w = window[0];
  size_t p = w;
  while (p > 0 && items_[p - 1].is_label()) --p;
  const LinearItem &pop = items_[window[0]], &load = items_[window[1]], &store = items_[window[2]],
                   &del = items_[window[3]];
  if (!pop.is(Opcode::POP_EXCEPT) || !pop.is_value(0) || !pop.has_stack_depth()) return;
  uint32_t d = pop.stack_depth;
  if (!load.is(Opcode::LOAD_CONST) || !load.has_value_operand() || load.stack_depth != d + 1 ||
      !store.is(Opcode::STORE_FAST) || !store.has_value_operand() || store.stack_depth != d ||
      !del.is(Opcode::DELETE_FAST) || del.oparg() != store.oparg() || del.stack_depth != d ||
      !jump.is(Opcode::JUMP_FORWARD) || jump.oparg_kind() != OpargKind::Forward ||
      jump.stack_depth != d) {
    return;
  }
  for (size_t i : window) {
    const LinearItem& item = items_[i];
    if (!item.location.is_none() || item.slot_counter() != 0 || item.hidden_owner_slots() != 0 ||
        item.metadata_kind() != 0 || (item.fusion_policy & ir::kFusionAuthoredBreakJump)) {
      return;
    }
  }
  LabelList lead_in;
  for (size_t i = p; i < w; ++i) lead_in.push_back(items_[i].label());
  const AssemblerRecords& recs = *records;
  if (!any_label_in_both_sets(lead_in, recs.join_labels, recs.original_join_labels) ||
      any_label_tracked(lead_in)) {
    return;
  }
  LabelList inside;
  for (size_t i = w + 1; i < j; ++i) {
    if (items_[i].is_label()) inside.push_back(items_[i].label());
  }
  for (Label label : inside) {
    if (recs.join_labels.contains(label) || recs.original_join_labels.contains(label) ||
        label_protection_map.contains(label) || is_region_handler(label)) {
      return;
    }
  }
  if (any_jump_to(inside)) return;
  guarded_finalizer_cleanups.push_back(
      {p, ItemList(items_.begin() + static_cast<ptrdiff_t>(p),
                   items_.begin() + static_cast<ptrdiff_t>(j + 1))});
}

void Assembler::rewrite_except_name_cleanup(size_t start) {
  require_open();
  TULO_CHECK(start == 0 || start - 1 < items_.size(), "slice index ", start, " beyond ",
             items_.size(), " items");
  std::vector<size_t> w;
  for (size_t i = start; i < items_.size() && w.size() < 12; ++i) {
    if (items_[i].is_instruction()) w.push_back(i);
  }
  if (w.size() < 9 || w[0] != start) return;
  auto at = [&](size_t k) -> const LinearItem& { return items_[w[k]]; };
  bool short_shape = at(5).is(Opcode::LOAD_FAST) && at(6).is(Opcode::LOAD_ATTR) &&
                     at(6).has_value_operand() && !(at(6).operand & 1) &&
                     (at(7).opcode == Opcode::POP_JUMP_IF_NONE ||
                      at(7).opcode == Opcode::POP_JUMP_IF_NOT_NONE) &&
                     at(7).hidden_owner_slots() == 3;
  size_t jump_k, last_k;
  if (short_shape) {
    jump_k = 7;
    last_k = 8;
  } else {
    if (w.size() < 12) return;
    bool long_shape = at(5).is(Opcode::LOAD_GLOBAL) && at(5).has_value_operand() &&
                      (at(5).operand & 1) && at(6).is(Opcode::LOAD_FAST) &&
                      at(7).is(Opcode::LOAD_GLOBAL) && at(7).has_value_operand() &&
                      !(at(7).operand & 1) && at(8).is(Opcode::CALL) && at(8).is_value(2) &&
                      at(9).is(Opcode::TO_BOOL) &&
                      (at(10).opcode == Opcode::POP_JUMP_IF_FALSE ||
                       at(10).opcode == Opcode::POP_JUMP_IF_TRUE);
    if (!long_shape) return;
    jump_k = 10;
    last_k = 11;
  }
  const LinearItem& i0 = at(0);
  if (!i0.is(Opcode::NOP) || !i0.has_line() || !at(1).is(Opcode::POP_EXCEPT) ||
      !at(2).is(Opcode::LOAD_CONST) || !at(3).is(Opcode::STORE_FAST) ||
      !at(4).is(Opcode::DELETE_FAST) || at(4).oparg() != at(3).oparg()) {
    return;
  }
  for (size_t k = 1; k <= 4; ++k) {
    if (at(k).location != i0.location) return;
  }
  const LinearItem& jump = at(jump_k);
  const LinearItem& last = at(last_k);
  if (jump.oparg_kind() != OpargKind::Forward || !last.is(Opcode::NOT_TAKEN) || !last.is_value(0) ||
      last.location != jump.location) {
    return;
  }
  for (size_t k = 0; k <= last_k; ++k) {
    const LinearItem& item = at(k);
    uint16_t hidden = (short_shape && k == jump_k) ? 3 : 0;
    if (item.slot_counter() != 0 || item.barrier() != 0 || item.hidden_owner_slots() != hidden) {
      return;
    }
    bool kind_checked = (k >= 1 && k <= 4) || (k >= 5 && k <= jump_k);
    if (kind_checked && item.metadata_kind() != 0) return;
  }
  const AssemblerRecords& recs = *records;
  LabelList labels;
  for (size_t i = start; i <= w[last_k]; ++i) {
    if (items_[i].is_label()) labels.push_back(items_[i].label());
  }
  for (Label label : labels) {
    if (is_setup_marker_label(label) || recs.original_join_labels.contains(label) ||
        recs.label_locations.contains(label) || recs.join_labels.contains(label) ||
        recs.fresh_tracked_labels.contains(label) || recs.label_kinds.contains(label) ||
        label_protection_map.contains(label)) {
      return;
    }
    for (const ExceptionRegion& region : exception_regions) {
      if (region.handler == label || region.start == label || region.end == label) return;
    }
  }
  if (ir::find_jump_to_label(items_, labels)) return;
  auto marker_between = [&](size_t from, size_t to) {
    for (size_t i = from + 1; i < to; ++i) {
      if (items_[i].is_label()) return true;
    }
    return false;
  };
  if (!marker_between(w[0], w[1]) || !marker_between(w[4], w[5])) return;
  size_t before = records->handler_name_cleanups.size();
  rewrite_handler_name_cleanup(start, true);
  if (records->handler_name_cleanups.size() != before + 1) return;
  HandlerNameCleanup& record = records->handler_name_cleanups.back();
  if (short_shape) {
    record.second_plan = std::array<LinearItem, 4>{at(5), at(6), at(7), at(8)};
  } else {
    record.plan = std::array<LinearItem, 7>{at(5), at(6), at(7), at(8), at(9), at(10), at(11)};
  }
}

}  // namespace tulo::assembler
