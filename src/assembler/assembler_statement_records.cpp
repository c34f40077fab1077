// Post-statement window records and expression-statement tail records.
#include <algorithm>

#include "assembler/assembler.h"

namespace tulo::assembler {

namespace {

using ir::is_converted_pop_block_nop;

// No hidden owner slots, slot counter 0, inline flags below the borrow field and (when asked)
// no empty_borrowed_load_block.
bool unmarked(const LinearItem& item, bool check_jump_bit = true) {
  return item.hidden_owner_slots() == 0 && item.slot_counter() == 0 && item.block_flags < 0x40 &&
         (!check_jump_bit || !(item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock));
}

// A statement NOP: NOP, Value 0, kind 0, not converted, no slots.
bool is_statement_nop(const LinearItem& item) {
  return item.is(Opcode::NOP) && item.is_value(0) && item.metadata_kind() == 0 &&
         !item.is_converted_pop_block() && item.hidden_owner_slots() == 0 &&
         item.slot_counter() == 0;
}

bool is_truth_jump(const LinearItem& item) {
  return (item.opcode == Opcode::POP_JUMP_IF_TRUE || item.opcode == Opcode::POP_JUMP_IF_FALSE) &&
         item.oparg_kind() == OpargKind::Forward;
}

bool is_none_jump(const LinearItem& item) {
  return (item.opcode == Opcode::POP_JUMP_IF_NONE || item.opcode == Opcode::POP_JUMP_IF_NOT_NONE) &&
         item.oparg_kind() == OpargKind::Forward;
}

// The first `count` instructions from `from` (markers skipped), with their indices.
std::vector<size_t> collect_instructions(Items items, size_t from, size_t count) {
  std::vector<size_t> out;
  for (size_t i = from; i < items.size() && out.size() < count; ++i) {
    if (items[i].is_instruction()) out.push_back(i);
  }
  return out;
}

}  // namespace

void Assembler::record_handler_none_test_window(size_t start) {
  require_open();
  TULO_CHECK(start <= items_.size(), "slice index ", start, " beyond ", items_.size(), " items");
  if (start == 0) return;
  const AssemblerRecords& recs = *records;
  std::optional<size_t> p;
  for (size_t i = start; i-- > 0;) {
    if (items_[i].is_label() && recs.join_labels.contains(items_[i].label())) {
      p = i;
      break;
    }
  }
  if (!p || !recs.original_join_labels.contains(items_[*p].label())) return;
  std::vector<size_t> w = collect_instructions(items_, *p + 1, 9);
  if (w.size() < 9 || w[1] != start) return;
  auto at = [&](size_t k) -> const LinearItem& { return items_[w[k]]; };
  const LinearItem &i0 = at(0), &i1 = at(1), &i5 = at(5), &i6 = at(6), &i7 = at(7), &i8 = at(8);
  if (!i0.is(Opcode::POP_TOP) || !i0.is_value(0) || i0.stack_depth != 2 || i0.metadata_kind() != 0) {
    return;
  }
  if (!i1.is(Opcode::NOP) || !i1.is_value(0) || i1.is_converted_pop_block() ||
      i1.metadata_kind() != 8 || i1.stack_depth != 2 || !i1.has_line() ||
      i1.location.line != i1.location.end_line || i1.location.line < i0.location.line ||
      i1.location.line > i0.location.end_line) {
    return;
  }
  for (size_t k : {2, 4}) {
    if (!is_converted_pop_block_nop(at(k)) || at(k).location != i1.location) return;
  }
  const LinearItem& i3 = at(3);
  if (!i3.is(Opcode::POP_EXCEPT) || !i3.is_value(0) || i3.location != i1.location ||
      i3.stack_depth != 1 || i3.metadata_kind() != 0) {
    return;
  }
  if (!i5.is(Opcode::NOP) || !i5.is_value(0) || i5.is_converted_pop_block() ||
      i5.metadata_kind() != 8 || i5.stack_depth != 1 || i5.location.line <= i1.location.line) {
    return;
  }
  if (!i6.is(Opcode::LOAD_FAST) || i6.stack_depth != 2 || i6.metadata_kind() != 0 ||
      i6.location.line != i8.location.line) {
    return;
  }
  if (!i7.is(Opcode::POP_JUMP_IF_NONE) || i7.oparg_kind() != OpargKind::Forward ||
      i7.stack_depth != 1 || i7.metadata_kind() != 0 || i7.location != i8.location) {
    return;
  }
  if (!i8.is(Opcode::NOT_TAKEN) || !i8.is_value(0) || i8.stack_depth != 1 ||
      i8.metadata_kind() != 1 || i8.location.line <= i5.location.line ||
      i8.location.end_line > i5.location.end_line) {
    return;
  }
  for (size_t k = 0; k < 9; ++k) {
    const LinearItem& item = at(k);
    if (item.hidden_owner_slots() != (k == 7 ? 3 : 0) || item.slot_counter() != 0 ||
        item.block_flags >= 0x40) {
      return;
    }
  }
  records->handler_none_test_windows.push_back(
      {ItemList(items_.begin() + static_cast<ptrdiff_t>(*p + 1),
                items_.begin() + static_cast<ptrdiff_t>(w[8] + 1)),
       items_[*p].label()});
}

void Assembler::record_pop_block_condition_windows(size_t a, size_t b) {
  require_open();
  if (b > items_.size()) return;
  auto instructions_from_b = [&](size_t count) {
    if (b + count > items_.size()) return false;
    for (size_t i = b; i < b + count; ++i) {
      if (!items_[i].is_instruction()) return false;
    }
    return true;
  };
  auto markers_at_b = [&]() {
    return is_converted_pop_block_nop(items_[b]) && is_converted_pop_block_nop(items_[b + 1]);
  };
  // The statement NOP at a, only markers between it and b, and the markers at its place.
  auto nop_before = [&](bool need_location) {
    if (!(a < b)) return false;
    const LinearItem& nop = items_[a];
    if (!is_statement_nop(nop) || (need_location && !nop.has_line())) return false;
    for (size_t i = a + 1; i < b; ++i) {
      if (!items_[i].is_label()) return false;
    }
    return true;
  };
  auto window_tail_checks = [&](size_t tests, size_t count) -> std::optional<Label> {
    const LinearItem& jump = items_[b + tests + 2];
    for (size_t k = 2; k < tests + 3; ++k) {
      const LinearItem& item = items_[b + k];
      if (item.metadata_kind() != 0) return std::nullopt;
      if (k < tests + 2 &&
          (item.location.line != jump.location.line ||
           item.location.end_line != jump.location.end_line ||
           item.location.column != jump.location.column ||
           item.location.end_column > jump.location.end_column)) {
        return std::nullopt;
      }
    }
    for (size_t k = 0; k < count; ++k) {
      if (!unmarked(items_[b + k])) return std::nullopt;
    }
    if (!nop_before(true)) return std::nullopt;
    const LinearItem& nop = items_[a];
    for (size_t k : {size_t{0}, size_t{1}}) {
      if (items_[b + k].location != nop.location || items_[b + k].stack_depth != nop.stack_depth) {
        return std::nullopt;
      }
    }
    return last_label_in_sets(a, records->original_join_labels, records->join_labels);
  };

  // Window 1: markers, a method-less call of a global's attribute, TO_BOOL and the test.
  if (instructions_from_b(8) && markers_at_b()) {
    const LinearItem* w = &items_[b];
    if (w[2].is(Opcode::LOAD_GLOBAL) && w[2].has_value_operand() && !(w[2].operand & 1) &&
        w[3].is(Opcode::LOAD_ATTR) && w[3].has_value_operand() && !(w[3].operand & 1) &&
        w[4].is(Opcode::PUSH_NULL) && w[4].is_value(0) && w[5].is(Opcode::CALL) &&
        w[5].is_value(0) && w[6].is(Opcode::TO_BOOL) && w[6].is_value(0) &&
        is_truth_jump(w[7]) && w[7].has_line()) {
      if (std::optional<Label> label = window_tail_checks(5, 8)) {
        records->pop_block_call_condition_windows.push_back(
            {*label, {w[2], w[3], w[4], w[5], w[6], w[0], w[1], items_[a], w[7]}});
      }
    }
  }
  // Window 2: markers, an attribute of a local, TO_BOOL and the test.
  if (instructions_from_b(6) && markers_at_b()) {
    const LinearItem* w = &items_[b];
    if (w[2].is(Opcode::LOAD_FAST) && w[2].has_value_operand() && w[3].is(Opcode::LOAD_ATTR) &&
        w[3].has_value_operand() && !(w[3].operand & 1) && w[4].is(Opcode::TO_BOOL) &&
        w[4].is_value(0) && is_truth_jump(w[5]) && w[5].has_line()) {
      if (std::optional<Label> label = window_tail_checks(3, 6)) {
        records->pop_block_attribute_condition_windows.push_back(
            {*label, {w[2], w[3], w[4], w[0], w[1], items_[a], w[5]}});
      }
    }
  }
  // Window 3: markers, a local, TO_BOOL and the test; the NOP need not be located.
  if (instructions_from_b(5) && markers_at_b()) {
    const LinearItem* w = &items_[b];
    bool shape = w[2].is(Opcode::LOAD_FAST) && w[2].has_value_operand() &&
                 w[3].is(Opcode::TO_BOOL) && w[3].is_value(0) && is_truth_jump(w[4]) &&
                 !ir::any_slotted(Items(w, 5));
    if (shape && nop_before(false) && items_[a].location == w[0].location &&
        items_[a].stack_depth == w[0].stack_depth) {
      records->pop_block_truth_test_windows.push_back({w[0], w[1], items_[a], w[2], w[3], w[4]});
    }
  }
}

void Assembler::rewrite_except_name_cleanup_before_none_test(size_t start) {
  require_open();
  std::vector<size_t> w = collect_instructions(items_, start, 8);
  if (w.size() < 8 || w[0] != start) return;
  auto at = [&](size_t k) -> const LinearItem& { return items_[w[k]]; };
  const LinearItem& i0 = at(0);
  if (!i0.is(Opcode::NOP) || !i0.has_line()) return;
  if (!at(1).is(Opcode::POP_EXCEPT) || !at(2).is(Opcode::LOAD_CONST) ||
      !at(3).is(Opcode::STORE_FAST) || !at(4).is(Opcode::DELETE_FAST) ||
      at(4).oparg() != at(3).oparg()) {
    return;
  }
  for (size_t k = 1; k <= 4; ++k) {
    if (at(k).location != i0.location || at(k).metadata_kind() != 0) return;
  }
  if (!at(5).is(Opcode::LOAD_DEREF) && !at(5).is(Opcode::LOAD_FAST)) return;
  const LinearItem& i6 = at(6);
  if (!is_none_jump(i6) || i6.hidden_owner_slots() != 3 || i6.slot_counter() != 0 ||
      i6.metadata_kind() != 0 || i6.location != at(7).location) {
    return;
  }
  if (!at(7).is(Opcode::NOT_TAKEN) || !at(7).is_value(0)) return;
  for (size_t k = 0; k < 8; ++k) {
    const LinearItem& item = at(k);
    if ((k != 6 && item.hidden_owner_slots() != 0) || item.slot_counter() != 0 ||
        item.block_flags >= 0x40) {
      return;
    }
  }
  const AssemblerRecords& recs = *records;
  LabelList labels;
  for (size_t i = start; i <= w[7]; ++i) {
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
  if (any_jump_to(labels)) return;
  auto marker_between = [&](size_t from, size_t to) {
    for (size_t i = from + 1; i < to; ++i) {
      if (items_[i].is_label() && items_[i].location.line != 0) return true;
    }
    return false;
  };
  if (!marker_between(w[0], w[1]) || !marker_between(w[4], w[5])) return;
  rewrite_handler_name_cleanup(start, true);
}

void Assembler::rewrite_handler_name_cleanup(size_t start, bool binds_name) {
  // The clean-up runs from the handler's NOP at `start`: A is the label before its
  // POP_EXCEPT, B the label that ends the clean-up.
  std::vector<size_t> w = collect_instructions(items_, start, binds_name ? 6 : 3);
  size_t cleanup_length = binds_name ? 4 : 1;
  if (w.size() < cleanup_length + 2 || w[0] != start) return;
  std::optional<Label> a, b;
  for (size_t i = w[0] + 1; i < w[1]; ++i) {
    if (items_[i].is_label()) {
      a = items_[i].label();
      break;
    }
  }
  for (size_t i = w[cleanup_length] + 1; i < w[cleanup_length + 1]; ++i) {
    if (items_[i].is_label()) {
      b = items_[i].label();
      break;
    }
  }
  if (!a || !b) return;
  record_handler_name_cleanup(*a, *b, start, binds_name, std::nullopt, false);
}

void Assembler::extend_call_window_to_none_test(size_t start) {
  require_open();
  TULO_CHECK(start <= items_.size(), "slice index ", start, " beyond ", items_.size(), " items");
  auto& windows = records->call_statement_windows;
  if (windows.empty() || windows.back().items.empty()) return;
  const ItemList& w = windows.back().items;
  std::optional<size_t> p;
  for (size_t i = start; i < items_.size(); ++i) {
    if (items_[i].same_except_bool_sequence(w[0])) {
      p = i;
      break;
    }
  }
  if (!p) return;
  std::optional<size_t> n;
  for (size_t i = *p; i < items_.size(); ++i) {
    if (items_[i].is(Opcode::NOT_TAKEN)) {
      n = i;
      break;
    }
  }
  if (!n || *n - *p + 1 < w.size()) return;
  for (size_t k = 0; k < w.size(); ++k) {
    if (!items_[*p + k].same_except_bool_sequence(w[k])) return;
  }
  std::vector<size_t> x;
  for (size_t i = *p + w.size(); i <= *n; ++i) {
    if (items_[i].is_instruction()) x.push_back(i);
  }
  if (x.size() < 4) return;
  for (size_t k = 0; k + 3 < x.size(); ++k) {
    const LinearItem& marker = items_[x[k]];
    if (!is_converted_pop_block_nop(marker) || !marker.location.is_none() ||
        marker.stack_depth != 1) {
      return;
    }
  }
  const LinearItem& load = items_[x[x.size() - 3]];
  const LinearItem& jump = items_[x[x.size() - 2]];
  const LinearItem& not_taken = items_[x[x.size() - 1]];
  if (!load.is(Opcode::LOAD_FAST) || load.stack_depth != 2 || load.metadata_kind() != 0) return;
  if (!is_none_jump(jump) || jump.hidden_owner_slots() != 3 || jump.metadata_kind() != 0 ||
      jump.stack_depth != 1) {
    return;
  }
  if (not_taken.metadata_kind() != 1 || not_taken.stack_depth != 1) return;
  for (size_t index : x) {
    const LinearItem& item = items_[index];
    if (item.slot_counter() != 0 || (index != x[x.size() - 2] && item.hidden_owner_slots() != 0) ||
        (item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) || item.block_flags >= 0x40) {
      return;
    }
  }
  windows.back().items.assign(items_.begin() + static_cast<ptrdiff_t>(*p),
                              items_.begin() + static_cast<ptrdiff_t>(*n));
}

// --- expression-statement tails

void Assembler::record_call_return_unwind(size_t position, uint64_t loops) {
  require_open();
  TULO_CHECK(position <= items_.size(), "slice index ", position, " beyond ", items_.size(),
             " items");
  if (position < 2) return;
  const LinearItem& call = items_[position - 2];
  const LinearItem& pop = items_[position - 1];
  if (!call.is_instruction() || !pop.is_instruction()) return;
  if (call.opcode == Opcode::CALL && !call.has_value_operand()) {
    call.oparg();  // an unresolved operand stops here
    return;
  }
  if (!call.is(Opcode::CALL) || !call.has_line() || !pop.is(Opcode::POP_TOP) || !pop.is_value(0) ||
      pop.location != call.location) {
    return;
  }
  bool label_follows = std::any_of(items_.begin() + static_cast<ptrdiff_t>(position), items_.end(),
                                   [](const LinearItem& item) { return item.is_label(); });
  if (!label_follows) return;
  scan_after_label_run(position - 2, 2, loops, call.location);
}

void Assembler::scan_after_label_run(size_t first, size_t head, uint64_t loops,
                                     const SourceLocation& location) {
  require_open();
  TULO_CHECK(first + head <= items_.size(), "slice index ", first + head, " beyond ",
             items_.size(), " items");
  size_t from = first + head;
  bool label_follows = std::any_of(items_.begin() + static_cast<ptrdiff_t>(from), items_.end(),
                                   [](const LinearItem& item) { return item.is_label(); });
  if (!label_follows) return;
  uint64_t k = target_ == PythonVersion::Py315 ? 3 : 2;
  uint64_t n = loops * k;
  uint64_t matched = 0;
  for (size_t i = from; i < items_.size(); ++i) {
    const LinearItem& item = items_[i];
    if (item.is_label()) continue;
    Opcode expected_opcode;
    uint32_t expected_value;
    if (matched == n) {
      expected_opcode = Opcode::RETURN_VALUE;
      expected_value = 0;
    } else if (matched < n && matched % k == 0) {
      expected_opcode = Opcode::SWAP;
      expected_value = static_cast<uint32_t>(k);
    } else {
      expected_opcode = Opcode::POP_TOP;
      expected_value = 0;
    }
    if (item.opcode == expected_opcode && !item.has_value_operand()) item.oparg();
    bool matches = item.opcode == expected_opcode && item.is_value(expected_value) &&
                   item.location.is_none() && !(item.block_flags & ir::kBlockNoLocationPreserved) &&
                   item.slot_counter() == 0;
    if (!matches || matched > n) return;
    ++matched;
  }
  if (matched != n + 1 || items_.empty() || !items_.back().is(Opcode::RETURN_VALUE)) return;
  records->call_return_unwind_tails.push_back(
      {location, ItemList(items_.begin() + static_cast<ptrdiff_t>(first), items_.end())});
}

void Assembler::record_method_call_statement(size_t start) {
  require_open();
  TULO_CHECK(start <= items_.size(), "slice index ", start, " beyond ", items_.size(), " items");
  if (start == 0) return;
  std::optional<Label> label =
      last_label_in_sets(start, records->join_labels, records->original_join_labels);
  if (!label) return;
  std::vector<size_t> w = collect_instructions(items_, start, 7);
  if (w.size() != 6) return;
  auto at = [&](size_t k) -> const LinearItem& { return items_[w[k]]; };
  for (size_t k : {0, 1}) {
    const LinearItem& nop = at(k);
    if (nop.is(Opcode::NOP) && !nop.has_value_operand()) nop.oparg();
    if (!nop.is(Opcode::NOP) || !nop.is_value(0) || nop.stack_depth != 1 ||
        !nop.is_converted_pop_block() || nop.metadata_kind() != 8) {
      return;
    }
  }
  if (at(3).is(Opcode::LOAD_ATTR) && !at(3).has_value_operand()) at(3).oparg();
  if (!at(2).is(Opcode::LOAD_FAST) || at(2).stack_depth != 2 || at(2).metadata_kind() != 0) return;
  if (!at(3).is(Opcode::LOAD_ATTR) || !at(3).has_value_operand() || !(at(3).operand & 1) ||
      at(3).stack_depth != 3 || at(3).metadata_kind() != 0) {
    return;
  }
  if (!at(4).is(Opcode::CALL) || !at(4).is_value(0) || at(4).stack_depth != 2 ||
      at(4).metadata_kind() != 0) {
    return;
  }
  if (!at(5).is(Opcode::POP_TOP) || !at(5).is_value(0) || at(5).stack_depth != 1 ||
      at(5).metadata_kind() != 0) {
    return;
  }
  for (size_t k = 0; k < 6; ++k) {
    const LinearItem& item = at(k);
    if (item.hidden_owner_slots() != 0 || item.slot_counter() != 0 || item.barrier() != 0 ||
        (item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock)) {
      return;
    }
  }
  records->call_statement_windows.push_back(
      {ItemList(items_.begin() + static_cast<ptrdiff_t>(start), items_.end()), *label});
}

}  // namespace tulo::assembler
