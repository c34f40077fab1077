// Statement window records: exact instruction windows copied for the passes, which find them
// again once the stream has become a block graph. No recorder changes the stream.
#include <algorithm>

#include "assembler/assembler.h"

namespace tulo::assembler {

namespace {

using ir::is_plain_converted_pop_block_marker;

// No hidden owner slots, slot counter 0, empty_borrowed_load_block clear and no barrier.
bool plain_marks(const LinearItem& item) {
  return item.hidden_owner_slots() == 0 && item.slot_counter() == 0 &&
         !(item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) && item.barrier() == 0;
}

bool same_depth(const LinearItem& a, const LinearItem& b) { return a.stack_depth == b.stack_depth; }

// The instructions from `from` to the end with their indices.
std::vector<size_t> instruction_indices(Items items, size_t from, size_t limit = SIZE_MAX) {
  std::vector<size_t> out;
  for (size_t i = from; i < items.size() && out.size() < limit; ++i) {
    if (items[i].is_instruction()) out.push_back(i);
  }
  return out;
}

}  // namespace

void Assembler::record_constant_load_triple(size_t p) {
  require_open();
  if (p + 3 > items_.size()) return;
  const LinearItem& first = items_[p];
  const LinearItem& second = items_[p + 1];
  const LinearItem& load = items_[p + 2];
  if (!first.is_instruction() || !second.is_instruction() || !load.is_instruction()) return;
  if (!is_plain_converted_pop_block_marker(first) || !is_plain_converted_pop_block_marker(second)) {
    return;
  }
  if (load.opcode != Opcode::LOAD_CONST || !load.has_value_operand() || load.metadata_kind() != 0 ||
      !plain_marks(load)) {
    return;
  }
  std::optional<Label> label = last_label_in_set(p, records->join_labels);
  if (!label) return;
  records->constant_load_triples.push_back({first, second, load, *label});
}

void Assembler::record_jump_forward_tail(Label a, Label b) {
  require_open();
  auto [run_start, labels] = trailing_labels();
  bool a_trailing = std::find(labels.begin(), labels.end(), a) != labels.end();
  if (run_start == 0) return;
  const LinearItem& jump = items_[run_start - 1];
  if (!jump.is(Opcode::JUMP_FORWARD) || jump.oparg_kind() != OpargKind::Forward ||
      jump.oparg().label() != b || !jump.has_line() ||
      !(jump.fusion_policy & ir::kFusionAuthoredBreakJump) || jump.nop_retention() != 2 ||
      jump.slot_counter() != 1 || jump.hidden_owner_slots() != 0 || !a_trailing) {
    return;
  }
  records->jump_forward_tails.push_back({a, b, jump});
}

void Assembler::record_pop_block_tail(size_t p, Label label) {
  require_open();
  if (p >= items_.size() || !items_[p].is_instruction()) return;
  std::vector<size_t> w = instruction_indices(items_, p, 4);
  auto no_slots = [](const LinearItem& item) {
    return item.hidden_owner_slots() == 0 && item.slot_counter() == 0;
  };
  if (w.size() == 2) {
    const LinearItem& w0 = items_[w[0]];
    const LinearItem& w1 = items_[w[1]];
    if (w0.opcode == Opcode::NOP && w0.fold_record == 0 && w0.metadata_kind() == 0 &&
        no_slots(w0) && w1.opcode == Opcode::NOP && w1.is_converted_pop_block() &&
        w1.metadata_kind() == ir::kPseudoOpMarkerKind && no_slots(w1)) {
      records->pop_block_tail_pairs.push_back({w0, w1, label});
    }
    return;
  }
  if (w.size() != 3) return;
  const LinearItem& w0 = items_[w[0]];
  const LinearItem& w1 = items_[w[1]];
  const LinearItem& w2 = items_[w[2]];
  if (w0.opcode != Opcode::NOP || w0.is_converted_pop_block() || w0.metadata_kind() != 0) return;
  if (w1.opcode != Opcode::POP_TOP || w1.metadata_kind() != 0) return;
  if (w2.opcode != Opcode::NOP || !w2.is_converted_pop_block() ||
      w2.metadata_kind() != ir::kPseudoOpMarkerKind) {
    return;
  }
  bool depths_unrecorded = !w0.has_stack_depth() && !w1.has_stack_depth() && !w2.has_stack_depth();
  bool depths_follow = w0.has_stack_depth() && w1.has_stack_depth() &&
                       w0.stack_depth == w1.stack_depth + 1 && w2.stack_depth == w1.stack_depth;
  if (!depths_unrecorded && !depths_follow) return;
  for (const LinearItem* item : {&w0, &w1, &w2}) {
    if (!item->is_value(0) || item->location != w0.location || !plain_marks(*item)) return;
  }
  records->pop_block_tail_triples.push_back({w0, w1, w2, label});
}

void Assembler::record_pop_block_condition_window(size_t a, size_t p, bool five_items) {
  require_open();
  auto all_instructions = [&](size_t from, size_t count) {
    if (from + count > items_.size()) return false;
    for (size_t i = from; i < from + count; ++i) {
      if (!items_[i].is_instruction()) return false;
    }
    return true;
  };
  bool five = five_items && all_instructions(p, 5) && items_[p + 2].opcode == Opcode::NOP;
  if (!five && !all_instructions(p, 4)) return;
  size_t markers = five ? 3 : 2;
  for (size_t i = 0; i < markers; ++i) {
    if (!is_plain_converted_pop_block_marker(items_[p + i])) return;
  }
  const LinearItem& load = items_[p + markers];
  const LinearItem& jump = items_[p + markers + 1];
  if ((load.opcode != Opcode::LOAD_FAST && load.opcode != Opcode::LOAD_DEREF) ||
      load.hidden_owner_slots() != 0 || load.slot_counter() != 0) {
    return;
  }
  if ((jump.opcode != Opcode::POP_JUMP_IF_NONE && jump.opcode != Opcode::POP_JUMP_IF_NOT_NONE) ||
      jump.oparg_kind() != OpargKind::Forward || jump.hidden_owner_slots() != 3 ||
      jump.slot_counter() != 0) {
    return;
  }
  const LinearItem& first = items_[p];
  std::optional<LinearItem> leading_nop;
  if (a < p && p <= items_.size()) {
    const LinearItem& nop = items_[a];
    bool only_markers_between = true;
    for (size_t i = a + 1; i < p; ++i) only_markers_between &= items_[i].is_label();
    if (nop.is(Opcode::NOP) && nop.metadata_kind() == 0 && !nop.is_converted_pop_block() &&
        nop.hidden_owner_slots() == 0 && nop.slot_counter() == 0 &&
        nop.location == first.location && same_depth(nop, first) && only_markers_between) {
      leading_nop = nop;
    }
  }
  if (five) {
    if (!leading_nop || !leading_nop->has_line()) return;
    for (size_t i = 0; i < 3; ++i) {
      const LinearItem& marker = items_[p + i];
      if (marker.location != leading_nop->location || !same_depth(marker, *leading_nop) ||
          (marker.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) || marker.barrier() != 0) {
        return;
      }
    }
  }
  PopBlockConditionWindow window;
  window.leading_nop = leading_nop;
  window.first_marker = first;
  if (five) window.middle_marker = items_[p + 1];
  window.last_marker = items_[p + markers - 1];
  window.load = load;
  window.jump = jump;
  records->pop_block_condition_windows.push_back(std::move(window));
}

void Assembler::record_fast_load_swap_shape(size_t p, size_t q) {
  require_open();
  if (q != p + 2 || p + 11 > items_.size()) return;
  const LinearItem* w = &items_[p];
  constexpr bool kIsLabel[11] = {false, true, false, true, true, false, false,
                                 true, true, false, false};
  for (size_t i = 0; i < 11; ++i) {
    if (w[i].is_label() != kIsLabel[i]) return;
  }
  const LinearItem &i0 = w[0], &i2 = w[2], &i5 = w[5], &i6 = w[6], &i9 = w[9], &i10 = w[10];
  if (!i0.is(Opcode::LOAD_FAST) || !i0.has_value_operand() || i0.metadata_kind() != 0 ||
      !i0.has_stack_depth() || i0.stack_depth < 1) {
    return;
  }
  uint32_t d = i0.stack_depth;
  if (!is_converted_pop_block_nop(i2) || i2.stack_depth != d || !is_converted_pop_block_nop(i9) ||
      i9.stack_depth != d - 1) {
    return;
  }
  if (!i5.is(Opcode::SWAP) || !i5.is_value(2) || i5.stack_depth != d) return;
  if (!i6.is(Opcode::POP_TOP) || !i6.is_value(0) || i6.stack_depth != d - 1) return;
  if (!i10.is(Opcode::LOAD_GLOBAL) || !i10.has_value_operand() || (i10.operand & 1) == 0 ||
      i10.stack_depth != d + 1) {
    return;
  }
  for (const LinearItem* item : {&i5, &i6, &i10}) {
    if (item->metadata_kind() != 0 || item->is_converted_pop_block()) return;
  }
  if (i0.location.line != i2.location.line || i0.location.end_line != i2.location.end_line ||
      i0.location.end_column != i2.location.end_column || i0.location.column < i2.location.column) {
    return;
  }
  if (i5.location != i2.location || i6.location != i2.location || i9.location != i2.location) {
    return;
  }
  std::vector<LinearItem> checked = {i0, i2, i5, i6, i9, i10};
  if (ir::any_marked(checked)) return;
  const AssemblerRecords& recs = *records;
  for (size_t i : {1, 3, 4, 7, 8}) {
    Label label = w[i].label();
    if (is_setup_marker_label(label) || recs.join_labels.contains(label) ||
        recs.original_join_labels.contains(label) || recs.fresh_tracked_labels.contains(label)) {
      return;
    }
  }
  std::optional<Label> label = last_label_in_set(p, recs.join_labels);
  if (!label || !recs.original_join_labels.contains(*label)) return;
  records->fast_load_swap_shapes.push_back(
      {i0, ItemList(items_.begin() + static_cast<ptrdiff_t>(p + 1),
                    items_.begin() + static_cast<ptrdiff_t>(p + 11)),
       *label});
}

void Assembler::record_pop_except_swap_tail(size_t p) {
  require_open();
  if (p == 0 || p > items_.size()) return;
  LabelList labels = labels_before(p).second;
  std::optional<Label> x;
  for (Label label : labels) {
    if (records->join_labels.contains(label)) {
      x = label;
      break;
    }
  }
  if (!x) return;
  std::vector<size_t> w = instruction_indices(items_, p, 5);
  if (w.size() != 4) return;
  const LinearItem &m0 = items_[w[0]], &swap = items_[w[1]], &m1 = items_[w[2]],
                   &pop = items_[w[3]];
  if (!is_converted_pop_block_nop(m0) || !swap.is(Opcode::SWAP) || !swap.is_value(2) ||
      !is_converted_pop_block_nop(m1) || !pop.is(Opcode::POP_EXCEPT) || !pop.is_value(0)) {
    return;
  }
  for (const LinearItem* item : {&m0, &swap, &m1, &pop}) {
    if (!plain_marks(*item) || item->location != swap.location) return;
  }
  records->pop_except_swap_tails.push_back(
      {ItemList(items_.begin() + static_cast<ptrdiff_t>(p), items_.end()), *x});
}

void Assembler::record_handler_exit_truth_test(size_t p) {
  require_open();
  if (p >= items_.size() || !items_[p].is_instruction()) return;
  const LinearItem& target = items_[p];
  const ItemsWithLabel* entry = nullptr;
  for (const ItemsWithLabel& tail : records->pop_except_swap_tails) {
    if (tail.items.empty()) continue;
    const LinearItem& last = tail.items.back();
    if (last.is_instruction() && last.location == target.location && same_depth(last, target)) {
      if (entry != nullptr) return;
      entry = &tail;
    }
  }
  if (entry == nullptr) return;
  // The entry's items occur exactly once, ending by p.
  size_t length = entry->items.size();
  std::optional<size_t> start;
  for (size_t s = 0; s + length <= items_.size(); ++s) {
    if (std::equal(entry->items.begin(), entry->items.end(),
                   items_.begin() + static_cast<ptrdiff_t>(s))) {
      if (start) return;
      start = s;
    }
  }
  if (!start || *start + length > p) return;
  std::vector<size_t> w = instruction_indices(items_, *start, 13);
  if (w.size() != 13 || w[7] != p) return;
  auto at = [&](size_t k) -> const LinearItem& { return items_[w[k]]; };
  const SourceLocation& loc = target.location;
  for (size_t k : {0, 2, 7}) {
    if (!is_converted_pop_block_nop(at(k)) || at(k).location != loc) return;
  }
  if (!at(1).is(Opcode::SWAP) || !at(1).is_value(2) || !at(3).is(Opcode::POP_EXCEPT) ||
      !at(3).is_value(0) || !at(4).is(Opcode::LOAD_CONST) || !at(5).is(Opcode::STORE_FAST) ||
      !at(6).is(Opcode::DELETE_FAST) || at(6).oparg() != at(5).oparg()) {
    return;
  }
  for (size_t k = 1; k <= 6; ++k) {
    if (k == 2) continue;
    if (at(k).location != loc || at(k).metadata_kind() != 0) return;
  }
  const LinearItem& nop = at(8);
  if (!nop.is(Opcode::NOP) || !nop.has_line() || !nop.is_value(0) || nop.metadata_kind() != 0 ||
      nop.is_converted_pop_block()) {
    return;
  }
  const LinearItem& not_taken = at(12);
  if (!at(9).is(Opcode::LOAD_FAST) || !at(10).is(Opcode::TO_BOOL) ||
      (at(11).opcode != Opcode::POP_JUMP_IF_TRUE && at(11).opcode != Opcode::POP_JUMP_IF_FALSE) ||
      at(11).oparg_kind() != OpargKind::Forward || !not_taken.is(Opcode::NOT_TAKEN) ||
      !not_taken.is_value(0) || not_taken.metadata_kind() != 15) {
    return;
  }
  for (size_t k : {9, 10, 11}) {
    if (at(k).location != not_taken.location || at(k).metadata_kind() != 0) return;
  }
  constexpr uint32_t kDepth[13] = {2, 2, 2, 1, 2, 1, 1, 1, 1, 2, 2, 1, 1};
  for (size_t k = 0; k < 13; ++k) {
    if (at(k).stack_depth != kDepth[k] || !plain_marks(at(k))) return;
  }
  if (not_taken.location.line <= nop.location.line ||
      not_taken.location.end_line > nop.location.end_line) {
    return;
  }
  records->handler_exit_truth_tests.push_back(
      {ItemList(items_.begin() + static_cast<ptrdiff_t>(*start),
                items_.begin() + static_cast<ptrdiff_t>(w[12] + 1)),
       entry->label});
}

void Assembler::record_handler_name_cleanup(Label a, Label b, size_t p, bool binds_name,
                                            std::optional<Label> else_label, bool with_pop_top) {
  require_open();
  if (p >= items_.size() || !items_[p].is(Opcode::NOP)) return;
  std::optional<size_t> a_index = first_marker_index(a);
  std::optional<size_t> b_index = first_marker_index(b);
  if (!a_index || !b_index || !(p < *a_index) || !(*a_index < *b_index)) return;
  std::vector<size_t> v;
  for (size_t i = p; i < *a_index; ++i) {
    if (items_[i].is_instruction()) v.push_back(i);
  }
  const LinearItem& v0 = items_[p];
  auto no_slots_kind0 = [](const LinearItem& item) {
    return item.metadata_kind() == 0 && item.hidden_owner_slots() == 0 && item.slot_counter() == 0;
  };
  uint16_t shape;
  std::optional<LinearItem> pop_top;
  if (with_pop_top) {
    if (!binds_name || else_label) return;
    shape = 0;
    if (v.size() != 2 || !v0.has_line() || v0.is_converted_pop_block()) return;
    const LinearItem& v1 = items_[v[1]];
    bool depth_ok = (v0.has_stack_depth() && v0.stack_depth > 0)
                        ? v1.stack_depth == v0.stack_depth - 1
                        : !v1.has_stack_depth();
    if (!v1.is(Opcode::POP_TOP) || !v1.is_value(0) || v1.location != v0.location || !depth_ok ||
        !no_slots_kind0(v0) || !no_slots_kind0(v1)) {
      return;
    }
    pop_top = v1;
  } else if (!binds_name) {
    shape = 2;
    if (v.size() != 2 || items_[v[1]].opcode != Opcode::NOP ||
        !items_[v[1]].is_converted_pop_block()) {
      return;
    }
  } else if (v.size() == 1) {
    shape = 1;
  } else {
    shape = 3;
    if (v.size() != 3 || !no_slots_kind0(v0)) return;
    for (size_t k : {1, 2}) {
      const LinearItem& marker = items_[v[k]];
      if (!is_plain_converted_pop_block_marker(marker) || marker.location != v0.location) return;
    }
  }
  if (else_label && shape != 2) return;

  ItemList cleanup;
  for (size_t i = *a_index; i < *b_index; ++i) {
    if (items_[i].is_instruction()) cleanup.push_back(items_[i]);
  }
  std::optional<LinearItem> removed_marker;
  if (!else_label) {
    if (binds_name) {
      if (cleanup.size() != 4 || !cleanup[0].is(Opcode::POP_EXCEPT) ||
          !cleanup[1].is(Opcode::LOAD_CONST) || !cleanup[2].is(Opcode::STORE_FAST) ||
          !cleanup[3].is(Opcode::DELETE_FAST) || cleanup[2].oparg() != cleanup[3].oparg()) {
        return;
      }
    } else if (cleanup.size() != 1 || !cleanup[0].is(Opcode::POP_EXCEPT)) {
      return;
    }
  } else {
    std::optional<size_t> e_index = first_marker_index(*else_label);
    if (!e_index || !(*a_index < *e_index) || !(*e_index < *b_index)) return;
    for (size_t i = *a_index + 1; i < *e_index; ++i) {
      if (items_[i].is_label()) return;
    }
    if (!no_slots_kind0(v0)) return;
    if (cleanup.size() != 4 || !cleanup[0].is(Opcode::POP_EXCEPT) ||
        !is_converted_pop_block_nop(cleanup[1]) || !cleanup[2].is(Opcode::LOAD_CONST) ||
        !cleanup[3].is(Opcode::STORE_FAST) || !no_slots_kind0(cleanup[2]) ||
        !no_slots_kind0(cleanup[3])) {
      return;
    }
    removed_marker = cleanup[1];
    cleanup.erase(cleanup.begin() + 1);
  }
  HandlerNameCleanup entry;
  entry.cleanup = std::move(cleanup);
  entry.handler_nop = v0;
  entry.pop_top = pop_top;
  entry.removed_marker = removed_marker;
  entry.shape_code = shape == 0 ? 3 : shape == 1 ? 2 : 0;
  entry.else_label = else_label ? else_label->raw() : 0;
  entry.first_label = a;
  entry.second_label = b;
  entry.shape = shape;
  records->handler_name_cleanups.push_back(std::move(entry));
}

void Assembler::record_condition_tail() {
  require_open();
  if (items_.empty() || items_.back().is_label()) return;
  const AssemblerRecords& recs = *records;
  std::optional<size_t> x;
  for (size_t i = items_.size(); i-- > 0;) {
    if (!items_[i].is_label()) continue;
    Label label = items_[i].label();
    if (recs.original_join_labels.contains(label) && recs.join_labels.contains(label)) {
      x = i;
      break;
    }
  }
  if (!x) return;
  ConditionTailRecord record;
  for (size_t i = *x; i < items_.size(); ++i) {
    if (items_[i].is_label()) record.labels.push_back(items_[i].label());
  }
  ItemList following;
  int nops = 0;
  bool absent = false;
  for (size_t i = *x + 1; i < items_.size(); ++i) {
    const LinearItem& item = items_[i];
    if (item.is_instruction() && item.opcode != Opcode::NOP) break;
    if (item.is_instruction() && ++nops == 3) {
      absent = true;
      break;
    }
    following.push_back(item);
  }
  if (!absent) record.following = std::move(following);
  record.last = items_.back();
  record.label = items_[*x].label();
  records->condition_tail_records.push_back(std::move(record));
}

}  // namespace tulo::assembler
