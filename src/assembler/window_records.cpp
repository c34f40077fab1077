// Window records of the return path: POP_BLOCK and handler-exit windows, with-exit windows,
// handler exits and the certification of a manager's POP_BLOCK.
#include <algorithm>

#include "assembler/assembler.h"
#include "assembler/scans.h"
#include "common/invariant.h"

namespace tulo::assembler {

namespace {

// Recognises exact instruction shapes around given positions and keeps copies of them in records.
// A method compares the neighbouring items with its shape step by step and returns silently at the
// first mismatch, so a missing record means that the shape was not there. Shapes that reach past
// the given position can match only after those instructions have been emitted. Some methods also
// change flags or slots of items in the stream: allow_handler_return_inlining,
// capture_handler_cleanup and certify_manager_pop_block. with_exit_shape only reads.
bool no_slots(const LinearItem& item) { return item.hidden_owner_slots() == 0 && item.slot_counter() == 0; }

// Plain in the window vocabulary: no owner slots, no block slots, no borrow marks.
bool plain(const LinearItem& item) {
  return no_slots(item) && !(item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) && item.barrier() == 0;
}

bool converted_pop_block(const LinearItem& item) { return ir::is_converted_pop_block_nop(item); }

// Backward jumps are refused, so a caller may take the operand's label as a forward target.
bool none_jump(const LinearItem& item) {
  return (item.is(Opcode::POP_JUMP_IF_NONE) || item.is(Opcode::POP_JUMP_IF_NOT_NONE)) &&
         item.oparg_kind() == OpargKind::Forward;
}

// LOAD_CONST x3 with equal operands, CALL 3, POP_TOP.
bool exit_group(std::span<const LinearItem> g) {
  // The size is settled first because the rest indexes up to g[4]. The loads are compared with one
  // another, so which constant they load is not tested here.
  if (g.size() != 5) return false;
  for (size_t k = 0; k < 3; ++k) {
    if (!g[k].is(Opcode::LOAD_CONST) || g[k].oparg() != g[0].oparg()) return false;
  }
  return g[3].is(Opcode::CALL) && g[3].is_value(3) && g[4].is(Opcode::POP_TOP);
}

// The instructions of items [a, b) (labels skipped).
ItemList window_of(Items items, size_t a, size_t b) { return collect_slice_instructions(items.subspan(a, b - a)); }

// The None test after `b`: a converted POP_BLOCK NOP, a load and the None-test jump.
std::optional<std::array<LinearItem, 3>> none_test_after(Items items, size_t b, bool deref_allowed) {
  // Labels are part of what is collected from b on or skipped as collect_item_records decides;
  // fewer than three results means that the test has not been emitted in full.
  ItemList test = collect_item_records(items.subspan(b), 3);
  if (test.size() != 3) return std::nullopt;
  const LinearItem &nop = test[0], &load = test[1], &jump = test[2];
  if (!nop.is(Opcode::NOP) || !nop.is_converted_pop_block() || nop.metadata_kind() != ir::kPseudoOpMarkerKind ||
      !no_slots(nop)) {
    return std::nullopt;
  }
  if (!(load.is(Opcode::LOAD_FAST) || (deref_allowed && load.is(Opcode::LOAD_DEREF))) || !no_slots(load)) {
    return std::nullopt;
  }
  // The jump must hold exactly three hidden owner slots, while the NOP and the load before it must
  // hold none.
  if (!none_jump(jump) || jump.hidden_owner_slots() != 3 || jump.slot_counter() != 0) return std::nullopt;
  return std::array<LinearItem, 3>{nop, load, jump};
}

bool window_value_plain(const LinearItem& item) {
  return item.has_value_operand() && no_slots(item) && item.metadata_kind() == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// POP_BLOCK and handler-exit windows

void Assembler::record_pop_block_load_window(size_t position) {
  require_open();
  if (position >= items_.size() || !items_[position].is_instruction()) return;
  const LinearItem& s = items_[position];
  // Finds the next instruction after the NOP, with labels between them allowed. Without one there
  // is no load to record.
  std::optional<size_t> n_index;
  for (size_t i = position + 1; i < items_.size(); ++i) {
    if (items_[i].is_instruction()) {
      n_index = i;
      break;
    }
  }
  if (!n_index) return;
  const LinearItem* p = nullptr;
  // A second converted POP_BLOCK directly before this one joins the window, provided that it has
  // the same location and depth. A label between the two keeps it out.
  if (position > 0 && items_[position - 1].is_instruction() && items_[position - 1].is_converted_pop_block()) {
    p = &items_[position - 1];
  }
  if (!converted_pop_block(s) || !plain(s)) return;
  if (p != nullptr && (!converted_pop_block(*p) || !plain(*p) || p->location != s.location || p->stack_depth != s.stack_depth)) {
    return;
  }
  const LinearItem& n = items_[*n_index];
  if (!n.is(Opcode::LOAD_FAST) || !n.has_value_operand() || !plain(n)) return;
  size_t start = p != nullptr ? position - 1 : position;
  // The window must open with at least one label. With labels at 4 and 5, NOPs at 6 and 7 and the
  // load at 9, start is 6, r is 4 and items 4 to 9 are copied.
  size_t r = start;
  while (r > 0 && items_[r - 1].is_label()) --r;
  if (r == start) return;
  std::optional<Label> join;
  // The search starts below r, so the labels that open the window do not count as the join.
  for (size_t k = r; k > 0; --k) {
    if (items_[k - 1].is_label() && records->join_labels.contains(items_[k - 1].label())) {
      join = items_[k - 1].label();
      break;
    }
  }
  if (!join) return;
  // The join must already stand in pop_except_swap_tails, so that entry has to be recorded before
  // this method runs.
  bool swap_window = std::any_of(records->pop_except_swap_tails.begin(), records->pop_except_swap_tails.end(),
                                 [&](const ItemsWithLabel& entry) { return entry.label == *join; });
  if (!swap_window) return;
  records->pop_block_load_windows.push_back(PopBlockLoadWindow{
      ItemList(items_.begin() + static_cast<std::ptrdiff_t>(r), items_.begin() + static_cast<std::ptrdiff_t>(*n_index + 1)),
      *join});
}

void Assembler::record_handler_return_none_test(size_t position) {
  require_open();
  // The backward loop reads items_[position - 1], so a position beyond the end must be stopped
  // here. A position equal to the size is allowed and leaves after empty.
  TULO_CHECK(position <= items_.size(), "window position ", position, " lies beyond the stream");
  std::vector<size_t> before;
  for (size_t i = position; i > 0 && before.size() < 3; --i) {
    if (items_[i - 1].is_instruction()) before.push_back(i - 1);
  }
  std::vector<size_t> after;
  for (size_t i = position; i < items_.size() && after.size() < 3; ++i) {
    if (items_[i].is_instruction()) after.push_back(i);
  }
  if (before.size() < 3 || after.size() < 3) return;
  // before was filled from the nearest instruction outwards, so it is read in reverse to put the
  // six back into stream order: SWAP, NOP, POP_EXCEPT, then NOP, load and jump.
  std::array<LinearItem, 6> six = {items_[before[2]], items_[before[1]], items_[before[0]],
                                   items_[after[0]],  items_[after[1]],  items_[after[2]]};
  if (!six[0].is(Opcode::SWAP) || !six[0].is_value(2) || !converted_pop_block(six[1]) ||
      !six[2].is(Opcode::POP_EXCEPT) || !six[2].is_value(0) || !converted_pop_block(six[3]) ||
      !(six[4].is(Opcode::LOAD_DEREF) || six[4].is(Opcode::LOAD_FAST)) || !none_jump(six[5])) {
    return;
  }
  if (six[5].hidden_owner_slots() != 3) return;
  for (size_t k = 0; k < 6; ++k) {
    // The last of the six, the jump, is exempt from the zero hidden-slot rule because its count of
    // three was tested above.
    if (six[k].slot_counter() != 0 || (k < 5 && six[k].hidden_owner_slots() != 0)) return;
  }
  std::optional<Label> join;
  // Starts at the SWAP and goes backwards, so the nearest join label before the whole window is
  // taken.
  for (size_t k = before[2]; k > 0; --k) {
    if (items_[k - 1].is_label() && records->join_labels.contains(items_[k - 1].label())) {
      join = items_[k - 1].label();
      break;
    }
  }
  if (!join) return;
  records->handler_return_none_tests.push_back(HandlerReturnNoneTest{*join, six});
}

// Matches five neighbouring items with no label between them: a converted POP_BLOCK NOP,
// LOAD_FAST, LOAD_ATTR, the None jump and its NOT_TAKEN. The NOT_TAKEN is checked but not stored.
void Assembler::record_attribute_none_test(size_t a) {
  require_open();
  if (a + 5 > items_.size()) return;
  for (size_t k = a; k < a + 5; ++k) {
    if (!items_[k].is_instruction()) return;
  }
  const LinearItem &i0 = items_[a], &i1 = items_[a + 1], &i2 = items_[a + 2], &i3 = items_[a + 3], &i4 = items_[a + 4];
  if (!i0.is(Opcode::NOP) || !i0.is_converted_pop_block() || i0.metadata_kind() != ir::kPseudoOpMarkerKind) return;
  // A LOAD_ATTR with the low operand bit set is a method load, which pushes two values and would
  // not fit the depths required below.
  if (!i1.is(Opcode::LOAD_FAST) || !i2.is(Opcode::LOAD_ATTR) || !i2.has_value_operand() || (i2.operand & 1)) return;
  if (!none_jump(i3) || !i4.is(Opcode::NOT_TAKEN) || i4.metadata_kind() != 1 || i4.location != i3.location) return;
  // Both loads must start where the jump's expression starts and may end no later than it does, on
  // the same lines. That makes them parts of the tested expression.
  for (const LinearItem* item : {&i1, &i2, &i3}) {
    const SourceLocation& l = item->location;
    if (item->metadata_kind() != 0 || l.line != i3.location.line || l.end_line != i3.location.end_line ||
        l.column != i3.location.column || l.end_column > i3.location.end_column) {
      return;
    }
  }
  for (const LinearItem* item : {&i0, &i1, &i2, &i3}) {
    if (item->slot_counter() != 0 || item->barrier() != 0 || (item->jump_policy & ir::kJumpEmptyBorrowedLoadBlock)) return;
    if (item->hidden_owner_slots() != (item == &i3 ? 3 : 0)) return;
  }
  if (!i0.has_stack_depth()) return;
  // With d = 0 after the NOP, the name load gives 1, the attribute replaces it and stays at 1, and
  // the jump consumes it and returns to 0.
  uint32_t d = i0.stack_depth;
  if (i1.stack_depth != d + 1 || i2.stack_depth != d + 1 || i3.stack_depth != d) return;
  records->attribute_none_tests.push_back({i0, i1, i2, i3});
}

// Continues with scan_after_label_run when the label directly before start is an original join
// that one single jump names, and that jump is a conditional forward jump with a location.
void Assembler::scan_after_single_condition_target(size_t start, size_t a) {
  require_open();
  if (start == 0 || start > items_.size() || !items_[start - 1].is_label()) return;
  Label label = items_[start - 1].label();
  if (!records->original_join_labels.contains(label) || !records->join_labels.contains(label)) return;
  const LinearItem* single = nullptr;
  for (const LinearItem& item : items_) {
    if (!jump_to_label(item, label)) continue;
    // A second jump to the label ends the attempt, since no single condition location could then
    // stand for it.
    if (single != nullptr) return;
    single = &item;
  }
  if (single == nullptr || !ir::is_conditional_jump(single->opcode) || single->oparg() != Oparg::forward(label) ||
      single->location.is_none()) {
    return;
  }
  // Copied by value, so the call below receives no reference into items_.
  SourceLocation location = single->location;
  scan_after_label_run(start, 0, a, location);
}

void Assembler::rewrite_cleanup_before_single_none_target(size_t start) {
  require_open();
  if (start >= items_.size() || !items_[start].is_instruction()) return;
  // Collects eight instructions from start on. The seventh must be the None jump; the eighth
  // serves as the lower bound for the position of the jump's target.
  std::vector<size_t> first;
  for (size_t i = start; i < items_.size() && first.size() < 8; ++i) {
    if (items_[i].is_instruction()) first.push_back(i);
  }
  if (first.size() < 8) return;
  const LinearItem& seventh = items_[first[6]];
  if (!none_jump(seventh)) return;
  Label target = seventh.oparg().label();
  std::optional<size_t> bound;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!items_[i].is_label() || items_[i].label() != target) continue;
    // A target bound twice is ambiguous, so the method gives up.
    if (bound) return;
    bound = i;
  }
  if (!bound || *bound < first[7]) return;
  // The first instruction after the target decides. A NOP, a NOT_TAKEN, a jump or a terminal
  // instruction there leaves the code as it is, and so does a target with no instruction after it.
  for (size_t i = *bound + 1; i < items_.size(); ++i) {
    const LinearItem& item = items_[i];
    if (item.is_label()) continue;
    Opcode op = item.opcode;
    if (op == Opcode::NOP || op == Opcode::NOT_TAKEN || ir::is_unconditional_jump(op) || ir::is_conditional_jump(op) ||
        is_terminal(op)) {
      return;
    }
    rewrite_except_name_cleanup_before_none_test(start);
    return;
  }
}

// Lets the closing block be inlined when the stream ends with an unlocated RETURN_VALUE at a - 1,
// followed by SWAP 2, POP_EXCEPT and RETURN_VALUE, also unlocated. A single exception region must
// cover the SWAP alone.
void Assembler::allow_handler_return_inlining(size_t a, Label handler) {
  require_open();
  if (a == 0 || a > items_.size()) return;
  const LinearItem swap = LinearItem::instruction(Opcode::SWAP, Oparg::plain(2), SourceLocation::none(), 2);
  const LinearItem pop_except = LinearItem::instruction(Opcode::POP_EXCEPT, Oparg::plain(0), SourceLocation::none(), 1);
  const LinearItem ret = LinearItem::instruction(Opcode::RETURN_VALUE, Oparg::plain(0), SourceLocation::none(), 0);
  const LinearItem* shape[] = {&swap, &pop_except, &ret};
  std::vector<std::pair<Label, size_t>> collected;  // label, window instructions before it
  size_t matched = 0;
  for (size_t i = a; i < items_.size(); ++i) {
    if (items_[i].is_label()) {
      collected.emplace_back(items_[i].label(), matched);
      continue;
    }
    // A fourth instruction after a also fails here, so the three matched ones are the last in the
    // stream.
    if (matched >= 3 || !same_instruction(items_[i], *shape[matched])) return;
    ++matched;
  }
  if (matched != 3 || !items_[a - 1].is_instruction() || !same_instruction(items_[a - 1], ret)) return;
  LabelList labels;
  for (const auto& entry : collected) labels.push_back(entry.first);
  if (any_label_tracked(labels)) return;
  const std::optional<OwnerMarker>& marker = records->owner_marker;
  // An owner marker at or after a points into this window, so the labels there are still in use.
  if (marker && marker->index >= a) return;
  // The labels inside the window may serve nothing but the exception region. One that belongs to a
  // loop exit, a join or another record, or that a jump names, stops the change.
  for (Label label : labels) {
    if (loop_exit_labels.contains(label) || loop_else_exit_labels.contains(label) ||
        label_protection_map.contains(label) || records->join_labels.contains(label) ||
        records->original_join_labels.contains(label) || records->label_locations.contains(label) ||
        records->label_kinds.contains(label)) {
      return;
    }
  }
  if (any_jump_to(labels)) return;
  // Gives how many window instructions precede a collected label. For a label, SWAP, a label,
  // POP_EXCEPT and RETURN_VALUE, the first label gives 0 and the second gives 1.
  auto before_count = [&](Label label) -> std::optional<size_t> {
    for (const auto& entry : collected) {
      if (entry.first == label) return entry.second;
    }
    return std::nullopt;
  };
  const ExceptionRegion* found = nullptr;
  for (const ExceptionRegion& region : exception_regions) {
    bool touches = before_count(region.start) || before_count(region.end);
    if (!touches) continue;
    if (found != nullptr) return;  // a later region also starts or ends there
    found = &region;
  }
  if (found == nullptr) return;
  // The counts 0 and 1 mean that the region starts before the SWAP and ends right after it. Its
  // bounds must still be the original ones and its handler the one the caller named.
  if (before_count(found->start) != std::optional<size_t>(0) || before_count(found->end) != std::optional<size_t>(1) ||
      found->handler != handler || found->depth != 1 || !found->lasti || (found->reworked & 1) ||
      found->original_start != found->start || found->original_end != found->end) {
    return;
  }
  // The checks above make the last instruction the matched RETURN_VALUE, so the flag lands on the
  // block that ends there.
  last_instruction_mut("allowing an unlocated terminal block to be inlined").block_flags |= ir::kBlockInlineAllowed;
}

// ---------------------------------------------------------------------------------------
// With-exit windows

void Assembler::record_with_return_after_await(size_t a, size_t b) {
  require_open();
  // Strict bounds: there must be something before a, between a and b, and after b.
  if (!(0 < a && a < b && b < items_.size())) return;
  std::vector<size_t> back;
  // Filled backwards, so back[0] is the POP_TOP next to a and back[1] the END_SEND before it.
  for (size_t i = a; i > 0 && back.size() < 2; --i) {
    if (items_[i - 1].is_instruction()) back.push_back(i - 1);
  }
  if (back.size() < 2 || !items_[back[0]].is(Opcode::POP_TOP) || !items_[back[1]].is(Opcode::END_SEND)) return;
  size_t end_send = back[1];
  // The END_SEND needs a label directly in front of it, because the record is filed under that
  // label.
  if (end_send == 0 || !items_[end_send - 1].is_label()) return;
  Label label = items_[end_send - 1].label();
  // The window starts at the END_SEND, before a, and runs to b with the labels left out. It must
  // contain exactly the ten opcodes of kShape.
  ItemList window = window_of(items_, end_send, b);
  static constexpr Opcode kShape[] = {Opcode::END_SEND,   Opcode::POP_TOP,    Opcode::LOAD_FAST, Opcode::SWAP,
                                      Opcode::SWAP,       Opcode::LOAD_CONST, Opcode::LOAD_CONST, Opcode::LOAD_CONST,
                                      Opcode::CALL,       Opcode::POP_TOP};
  if (window.size() != 10) return;
  for (size_t k = 0; k < 10; ++k) {
    if (window[k].opcode != kShape[k] || !no_slots(window[k])) return;
  }
  if (!window[3].is_value(3) || !window[4].is_value(2) || !exit_group(std::span(window).subspan(5))) return;
  // Ties a to the window: the instruction at a has to be the LOAD_FAST, the third one.
  if (!items_[a].is_instruction() || !(items_[a] == window[2])) return;
  auto test = none_test_after(items_, b, false);
  if (!test) return;
  WithReturnAfterAwait record{label, {}, *test};
  std::copy(window.begin(), window.end(), record.window.begin());
  records->with_return_after_await_windows.push_back(std::move(record));
}

void Assembler::record_with_exit_before_none_test(size_t a, size_t b, uint32_t c) {
  require_open();
  if (!(a <= b && b <= items_.size())) return;
  ItemList window = window_of(items_, a, b);
  // The window skips labels, so comparing the item at a with its first instruction makes sure that
  // a itself is not a label.
  if (window.size() != 6 || a >= items_.size() || !items_[a].is_instruction() || !(items_[a] == window[0])) return;
  const LinearItem& i0 = window[0];
  if (!i0.is(Opcode::NOP) || !i0.is_value(0) || !i0.has_line() || i0.is_converted_pop_block()) return;
  // One located NOP is followed by the five instructions of the exit call, which must share one
  // location, as the loop below checks.
  if (!exit_group(std::span(window).subspan(1)) || !window[5].is_value(0)) return;
  for (size_t k = 2; k < 6; ++k) {
    if (window[k].location != window[1].location) return;
  }
  for (const LinearItem& item : window) {
    if (!window_value_plain(item)) return;
  }
  ItemList after = collect_item_records(Items(items_).subspan(b), 4);
  if (after.size() != 4) return;
  const LinearItem &d0 = after[0], &d1 = after[1], &d2 = after[2], &d3 = after[3];
  // The exit sequence must take two values off the stack: if the converted NOP after it is at
  // depth 1, the NOP that opens the window is at 3. The sum is widened to 64 bits so that a huge
  // depth cannot wrap.
  if (!d0.is(Opcode::NOP) || !d0.is_value(0) || !d0.is_converted_pop_block() ||
      d0.metadata_kind() != ir::kPseudoOpMarkerKind || !d0.location.is_none() || !no_slots(d0) ||
      d0.stack_depth != window[5].stack_depth || uint64_t{d0.stack_depth} + 2 != i0.stack_depth) {
    return;
  }
  if (!d1.is(Opcode::LOAD_FAST) || !d1.has_value_operand() || d1.metadata_kind() != 0 || !no_slots(d1)) return;
  if (!none_jump(d2) || d2.metadata_kind() != 0 || d2.hidden_owner_slots() != 3 || d2.slot_counter() != 0) return;
  if (!d3.is(Opcode::NOT_TAKEN) || !d3.is_value(0) || d3.metadata_kind() != 1 || d3.location != d2.location ||
      !no_slots(d3)) {
    return;
  }
  if (a == 0) return;
  // The nearest NOT_TAKEN before a marks where the branch begins. Without one there is nothing to
  // record.
  std::optional<size_t> not_taken;
  for (size_t i = a; i > 0; --i) {
    if (items_[i - 1].is(Opcode::NOT_TAKEN)) {
      not_taken = i - 1;
      break;
    }
  }
  if (!not_taken) return;
  // Takes all instructions from behind the NOT_TAKEN up to b. The window is the last six of them,
  // so nine listed instructions mean that three come before it.
  ItemList listed = window_of(items_, *not_taken + 1, b);
  if (listed.size() < 6 || !pairwise_items_equal(Items(listed).subspan(listed.size() - 6), window)) return;
  uint64_t before_window = listed.size() - 6;
  records->with_exit_none_test_windows.push_back(
      WithExitNoneTest{std::move(listed), items_[*not_taken], {d0, d1, d2, d3}, before_window, c});
}

void Assembler::record_with_exit_before_condition(size_t a, size_t b, bool f1, bool f2) {
  require_open();
  // The two flags choose different prefixes and cannot be combined.
  if (f1 && f2) return;
  if (!(a <= b && b <= items_.size())) return;
  // k is the length of the prefix before the exit call: NOP, converted NOP and POP_EXCEPT for f1,
  // the two NOPs for f2, otherwise the NOP alone. The whole window is thus 8, 7 or 6 instructions.
  size_t k = f1 ? 3 : f2 ? 2 : 1;
  ItemList v = window_of(items_, a, b);
  if (v.size() != k + 5 || a >= items_.size() || !items_[a].is_instruction() || !(items_[a] == v[0])) return;
  const LinearItem& v0 = v[0];
  // Under f1 the stack holds one more value at the start; the POP_EXCEPT takes it from 3 to 2, and
  // from there all forms run down to depth 0 at the end of the exit call.
  if (!v0.is(Opcode::NOP) || !v0.is_value(0) || v0.is_converted_pop_block() || !v0.has_line() ||
      v0.stack_depth != (f1 ? 3u : 2u)) {
    return;
  }
  if (f1) {
    if (!v[1].is(Opcode::NOP) || !v[1].is_value(0) || !v[1].is_converted_pop_block() || v[1].location != v0.location ||
        v[1].stack_depth != v0.stack_depth) {
      return;
    }
    if (!v[2].is(Opcode::POP_EXCEPT) || !v[2].is_value(0) || v[2].location != v0.location || v[2].stack_depth != 2) return;
  } else if (f2) {
    if (!v[1].is(Opcode::NOP) || !v[1].is_value(0) || !v[1].is_converted_pop_block() ||
        v[1].metadata_kind() != ir::kPseudoOpMarkerKind || v[1].location != v0.location ||
        v[1].stack_depth != v0.stack_depth) {
      return;
    }
  }
  std::span<const LinearItem> group = std::span(v).subspan(k, 5);
  if (!exit_group(group) || !group[4].is_value(0) || group[4].stack_depth != 0) return;
  for (const LinearItem& item : group) {
    if (item.location != group[0].location) return;
  }
  for (size_t q = 0; q < v.size(); ++q) {
    const LinearItem& item = v[q];
    // With either flag, the second instruction is the converted POP_BLOCK and must carry the
    // marker kind; the others must have kind 0.
    uint8_t expected_kind = ((f1 || f2) && q == 1) ? ir::kPseudoOpMarkerKind : 0;
    if (!item.has_value_operand() || !no_slots(item) || item.metadata_kind() != expected_kind) return;
  }
  // The None test takes four instructions and the truth test five, so five are requested but four
  // are enough to go on.
  ItemList w = collect_item_records(Items(items_).subspan(b), 5);
  if (w.size() < 4) return;
  const LinearItem &w0 = w[0], &w1 = w[1];
  if (!w0.is(Opcode::NOP) || !w0.is_value(0) || !w0.is_converted_pop_block() ||
      w0.metadata_kind() != ir::kPseudoOpMarkerKind || !w0.location.is_none() || w0.stack_depth != 0 || !no_slots(w0)) {
    return;
  }
  if (!w1.is(Opcode::LOAD_FAST) || !w1.has_value_operand() || w1.metadata_kind() != 0 || !no_slots(w1)) return;
  CertifiedCleanup record;
  record.exit_group = ItemList(group.begin(), group.end());
  // Stores the last instruction of the prefix: the POP_EXCEPT under f1, the converted NOP under
  // f2, and the opening NOP when neither is set.
  record.second = ItemList{v[k - 1]};
  record.window_nop = v0;
  if (f2 && !f1) record.first_pop_block = v[1];
  if (f1) record.second_pop_block = v[1];
  record.flag = f1 ? 0 : 1;
  record.value = f2 ? 0 : 1;
  // The truth test: load, TO_BOOL, jump and NOT_TAKEN must all share the jump's location, and the
  // jump must hold no hidden slots. The TO_BOOL is kept in a field of its own, so test has the
  // same three-part form in both cases.
  if (w.size() == 5 && w[2].is(Opcode::TO_BOOL)) {
    const LinearItem &to_bool = w[2], &jump = w[3], &not_taken = w[4];
    if (!to_bool.is_value(0) || to_bool.metadata_kind() != 0 || !no_slots(to_bool)) return;
    if (!(jump.is(Opcode::POP_JUMP_IF_TRUE) || jump.is(Opcode::POP_JUMP_IF_FALSE)) ||
        jump.oparg_kind() != OpargKind::Forward || !jump.has_line() || jump.metadata_kind() != 0 ||
        jump.slot_counter() != 0 || jump.hidden_owner_slots() != 0) {
      return;
    }
    if (!not_taken.is(Opcode::NOT_TAKEN) || !not_taken.is_value(0) || not_taken.metadata_kind() != 15 ||
        !no_slots(not_taken)) {
      return;
    }
    if (w1.location != jump.location || to_bool.location != jump.location || not_taken.location != jump.location) return;
    record.test = {w0, w1, jump};
    // The None test is accepted under f2 alone. A TO_BOOL with too few instructions behind it also
    // ends in the final return.
    record.to_bool = to_bool;
  } else if (f2 && !f1 && !w[2].is(Opcode::TO_BOOL)) {
    const LinearItem &jump = w[2], &not_taken = w[3];
    if (!none_jump(jump) || jump.hidden_owner_slots() != 3 || !jump.has_line() || jump.metadata_kind() != 0 ||
        jump.slot_counter() != 0) {
      return;
    }
    if (!not_taken.is(Opcode::NOT_TAKEN) || !not_taken.is_value(0) || not_taken.metadata_kind() != 1 ||
        not_taken.location != jump.location || !no_slots(not_taken)) {
      return;
    }
    const SourceLocation &l = w1.location, &j = jump.location;
    // The load must begin where the jump's expression begins and may not end after it.
    if (l.line != j.line || l.end_line != j.end_line || l.column != j.column || l.end_column > j.end_column) return;
    record.test = {w0, w1, jump};
  } else {
    return;
  }
  records->certified_cleanup_records.push_back(std::move(record));
}

void Assembler::record_nested_with_exit_before_none_test(size_t a, size_t b, bool flag, uint64_t mode, uint64_t n,
                                                         uint32_t v) {
  require_open();
  // Valid combinations are flag with mode 2 and n = 0, or no flag with mode 0 or 1 and n either 0
  // or mode + 1. A nonzero v is possible only without the flag and with n = 0.
  bool accepted = (flag && mode == 2 && n == 0) || (!flag && mode <= 1 && (n == 0 || n == mode + 1));
  if (!accepted || (v != 0 && (n > 0 || flag))) return;
  if (!(a <= b && b <= items_.size())) return;
  ItemList window = window_of(items_, a, b);
  // The lengths follow from the forms: ten with the flag, seven for NOP, POP_TOP and one exit
  // call, otherwise three leading instructions plus five for each of the n exit calls. Mode 1 with
  // n = 2 gives 13.
  size_t expected = flag ? 10 : n == 0 ? 7 : 5 * n + 3;
  if (window.size() != expected || a >= items_.size() || !items_[a].is_instruction() || !(items_[a] == window[0])) {
    return;
  }
  const LinearItem& nop = window[0];
  if (!nop.is(Opcode::NOP) || !nop.is_value(0) || !nop.has_line() || nop.is_converted_pop_block()) return;
  std::span<const LinearItem> last_group = std::span(window).subspan(window.size() - 5);
  // Checks the exit calls from the end of the window. For 13 instructions with n = 2 they start at
  // 3 and 8; with n = 0 the maximum still makes the loop check the last one.
  for (size_t g = window.size() - 5 * std::max<uint64_t>(n, 1); g < window.size(); g += 5) {
    if (!exit_group(std::span(window).subspan(g, 5))) return;
  }
  CertifiedCleanup record;
  std::optional<size_t> pop_block_at;
  if (flag) {
    // Leaving a named except clause: POP_EXCEPT, then the name is overwritten with a constant and
    // deleted. The constant must be the one the exit call passes, and store and delete must
    // address the same local.
    const LinearItem &pop_except = window[1], &load = window[2], &store = window[3], &del = window[4];
    if (!pop_except.is(Opcode::POP_EXCEPT) || !load.is(Opcode::LOAD_CONST) || load.oparg() != last_group[0].oparg() ||
        !store.is(Opcode::STORE_FAST) || !del.is(Opcode::DELETE_FAST) || del.oparg() != store.oparg()) {
      return;
    }
    for (size_t k = 1; k < 5; ++k) {
      if (window[k].location != nop.location) return;
    }
    record.second = ItemList(window.begin() + 1, window.begin() + 5);
  } else if (n == 0) {
    if (!window[1].is(Opcode::POP_TOP) || window[1].location != nop.location) return;
    record.second = ItemList{window[1]};
  } else {
    const LinearItem &pop_block = window[1], &pop_except = window[2];
    if (!pop_block.is(Opcode::NOP) || !pop_block.is_value(0) || !pop_block.is_converted_pop_block() ||
        pop_block.metadata_kind() != ir::kPseudoOpMarkerKind || pop_block.location != nop.location ||
        pop_block.stack_depth != nop.stack_depth) {
      return;
    }
    if (!pop_except.is(Opcode::POP_EXCEPT) || !pop_except.is_value(0) || pop_except.location != nop.location) return;
    pop_block_at = 1;
    // Keeps the POP_EXCEPT and the exit calls before the last one. With n = 2 that is one call of
    // five instructions; with n = 1 the inserted range is empty.
    ItemList second = {pop_except};
    second.insert(second.end(), window.begin() + 3, window.end() - 5);
    record.second = std::move(second);
    record.second_pop_block = pop_block;
  }
  for (size_t k = 0; k < window.size(); ++k) {
    // In the forms without a converted POP_BLOCK the position stays empty and compares unequal to
    // each k, so all instructions must have kind 0.
    uint8_t kind = pop_block_at == k ? ir::kPseudoOpMarkerKind : 0;
    if (!window[k].has_value_operand() || !no_slots(window[k]) || window[k].metadata_kind() != kind) return;
  }
  // Unlike the await window, this one also accepts a LOAD_DEREF as the tested value.
  auto test = none_test_after(items_, b, true);
  if (!test) return;
  record.exit_group = ItemList(last_group.begin(), last_group.end());
  record.window_nop = nop;
  record.mode = mode;
  record.test = {(*test)[0], (*test)[1], (*test)[2]};
  record.value = v;
  records->certified_cleanup_records.push_back(std::move(record));
}

// ---------------------------------------------------------------------------------------
// Handler exits and POP_BLOCK certification

bool Assembler::capture_handler_cleanup(Label label, bool flag) {
  require_open();
  size_t size = items_.size();
  // Both of the last two items must be instructions, so a label between the POP_EXCEPT and the
  // jump or behind the jump refuses the capture.
  if (size < 2 || !items_[size - 2].is_instruction() || !items_[size - 1].is_instruction()) return false;
  const LinearItem& p = items_[size - 2];
  const LinearItem& j = items_[size - 1];
  if (!p.is(Opcode::POP_EXCEPT) || p.has_line() || !j.is(Opcode::JUMP_FORWARD) || j.oparg() != Oparg::forward(label) ||
      j.has_line()) {
    return false;
  }
  // From here on a false result does not mean that nothing changed: the label stays in the
  // captured set, and the slot added below remains even if the call-exit test fails.
  records->captured_handler_cleanup_labels.insert(label);
  if (p.slot_counter() != 0 || p.hidden_owner_slots() != 0) return false;
  TULO_CHECK(items_[size - 2].is_instruction(), "captured handler cleanup POP_EXCEPT");
  items_[size - 2].add_original_block_slots(1);
  // Without the flag the cleanup is captured, but the answer is still false; true is reserved for
  // a passed call-exit test.
  if (!flag) return false;
  // The call-exit test: exactly one recorded call exit ends at a label bound before the
  // POP_EXCEPT, and its jump is the first instruction after its own label.
  auto [run_start, before] = labels_before(size - 2);
  const LabelPair* exit = nullptr;
  for (const LabelPair& pair : records->call_exits) {
    if (std::find(before.begin(), before.end(), pair.second) == before.end()) continue;
    if (exit != nullptr) return false;
    exit = &pair;
  }
  if (exit == nullptr || marker_count(exit->first) != 1) return false;
  std::optional<size_t> marker = first_marker_index(exit->first);
  // The exit's own label must lie before the label run in front of the POP_EXCEPT, with at least
  // one item between them to hold its jump.
  if (!marker || *marker + 1 >= run_start || *marker >= size - 2) return false;
  // Only labels are skipped, so the first instruction after the marker decides and the loop goes
  // no further.
  for (size_t i = *marker + 1; i < size; ++i) {
    if (items_[i].is_label()) continue;
    const LinearItem& jump = items_[i];
    if (!jump.is(Opcode::JUMP_FORWARD) || jump.oparg() != Oparg::forward(exit->second) || !no_slots(jump)) return false;
    TULO_CHECK(items_[size - 1].is_instruction(), "captured handler cleanup jump");
    // On a match, the jump that closes the handler loses its permission to be inlined.
    items_[size - 1].block_flags &= static_cast<uint8_t>(~ir::kBlockInlineAllowed);
    return true;
  }
  return false;
}

void Assembler::record_except_name_cleanup_exit(Label label, Label target) {
  require_open();
  std::optional<size_t> marker;
  // Searches from the end, so if the label was bound more than once, the latest binding is used.
  for (size_t i = items_.size(); i > 0; --i) {
    if (items_[i - 1].is_label() && items_[i - 1].label() == label) {
      marker = i - 1;
      break;
    }
  }
  if (!marker) return;
  // Covers everything up to the end of the stream. The count of five therefore requires that
  // nothing has been emitted after the jump.
  ItemList after = collect_slice_instructions(Items(items_).subspan(*marker + 1));
  if (after.size() != 5) return;
  if (!after[0].is(Opcode::POP_EXCEPT) || !after[1].is(Opcode::LOAD_CONST) || !after[2].is(Opcode::STORE_FAST) ||
      !after[3].is(Opcode::DELETE_FAST) || after[3].oparg() != after[2].oparg() || !after[4].is(Opcode::JUMP_FORWARD) ||
      after[4].oparg() != Oparg::forward(target)) {
    return;
  }
  // The cleanup must be synthetic throughout: no locations, no owner or block slots and no
  // metadata kind.
  for (const LinearItem& item : after) {
    if (!item.location.is_none() || !no_slots(item) || item.metadata_kind() != 0) return;
  }
  records->except_name_cleanup_exits.push_back(
      ExceptNameCleanupExit{label, {after[0], after[1], after[2], after[3], after[4]}});
}

void Assembler::record_call_exit_pop_tops(uint32_t key, Label jump_label, const SourceLocation& location) {
  require_open();
  // Filled from the end: last[0] is the jump, last[1] the second POP_TOP and last[2] the first.
  std::vector<size_t> last;
  for (size_t i = items_.size(); i > 0 && last.size() < 3; --i) {
    if (items_[i - 1].is_instruction()) last.push_back(i - 1);
  }
  if (last.size() < 3) return;
  size_t jump_at = last[0], p2_at = last[1], p1_at = last[2];
  const LinearItem& jump = items_[jump_at];
  if (!jump.is(Opcode::JUMP_FORWARD) || jump.oparg() != Oparg::forward(jump_label)) return;
  // The expected order is label m, POP_TOP, label l, POP_TOP, with exactly one label between the
  // pops. Labels between the second pop and the jump are not excluded.
  if (p2_at != p1_at + 2 || !items_[p1_at + 1].is_label() || p1_at == 0 || !items_[p1_at - 1].is_label()) return;
  Label l = items_[p1_at + 1].label();
  Label m = items_[p1_at - 1].label();
  Label one[] = {l};
  // No jump may name l, so the second pop is not entered from elsewhere through that label.
  if (any_jump_to(one)) return;
  const LinearItem& p1 = items_[p1_at];
  const LinearItem& p2 = items_[p2_at];
  if (!p1.is(Opcode::POP_TOP) || !p1.is_value(0) || p1.location != location || !p2.is(Opcode::POP_TOP) ||
      !p2.is_value(0) || p2.location != location) {
    return;
  }
  // The first pop needs a depth of at least 1 so that the subtraction cannot wrap. A first pop at
  // depth 3 requires 2 on the second pop and 2 on the jump.
  if (!p1.has_stack_depth() || p1.stack_depth < 1 || p2.stack_depth != p1.stack_depth - 1 ||
      jump.stack_depth != p1.stack_depth - 1) {
    return;
  }
  // Both records use the same key, so they can be found together; a later call with that key
  // replaces them.
  records->call_exit_tail_labels[key] = LabelPair{m, l};
  records->call_exit_shapes[Label::from_raw(key)] = CallExitShape{p1, p2};
}

void Assembler::certify_manager_pop_block(uint64_t n) {
  require_open();
  // n counts instructions and not items, so this table turns an instruction number back into its
  // index in items_.
  std::vector<size_t> index_of;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].is_instruction()) index_of.push_back(i);
  }
  // Label -> the number of the instruction after its marker.
  FxHashMap<Label, uint64_t> number_of;
  {
    // Labels take the number of the instruction that follows them: in L1, A, L2, L3, B, L1 has 0
    // while L2 and L3 both have 1. A label at the very end has a number one past the last
    // instruction.
    uint64_t number = 0;
    for (const LinearItem& item : items_) {
      if (item.is_label()) {
        number_of[item.label()] = number;
      } else {
        ++number;
      }
    }
  }
  // Tells whether an exception handler or a setup marker is bound at instruction k, which would
  // give that instruction an entry besides the jumps.
  auto number_is_target = [&](uint64_t k) {
    for (const ExceptionRegion& region : exception_regions) {
      auto it = number_of.find(region.handler);
      if (it != number_of.end() && it->second == k) return true;
    }
    for (const SetupMarker& marker : records->setup_markers) {
      auto it = number_of.find(marker.label);
      if (it != number_of.end() && it->second == k) return true;
    }
    return false;
  };
  if (n >= index_of.size()) return;
  size_t m_index = index_of[n];
  const LinearItem& m = items_[m_index];
  // The NOP must be an unlocated converted POP_BLOCK with no flags or slots yet, and must not be
  // the start of a handler.
  if (!converted_pop_block(m) || !m.location.is_none() || m.block_flags != 0 || m.block_flags_extra != 0 ||
      m.jump_policy != 0 || !no_slots(m) || number_is_target(n)) {
    return;
  }
  LabelSet named;
  for (const LinearItem& item : items_) {
    if (item.is_instruction() && item.has_label_operand()) named.insert(item.oparg().label());
  }
  LabelSet handlers;
  for (const ExceptionRegion& region : exception_regions) handlers.insert(region.handler);
  uint64_t counted = 0;
  bool located = false;
  bool ended = false;
  // Follows the code after the NOP to the end of its block. A label that may be entered from
  // elsewhere, a conditional jump or an instruction with slots ends the attempt.
  for (size_t i = m_index + 1; i < items_.size(); ++i) {
    const LinearItem& item = items_[i];
    if (item.is_label()) {
      Label label = item.label();
      if (label_protection_map.contains(label) || records->join_labels.contains(label) || handlers.contains(label) ||
          named.contains(label)) {
        return;
      }
      continue;
    }
    if (!no_slots(item)) return;
    Opcode op = item.opcode;
    if (op == Opcode::NOP || op == Opcode::COPY_FREE_VARS || op == Opcode::MAKE_CELL) continue;
    if (ir::is_conditional_jump(op)) return;
    // The closing jump or terminal instruction is included, while NOPs and the cell prologue are
    // not. Two loads, a CALL and a RETURN_VALUE just reach the required four, provided that one of
    // them has a line.
    ++counted;
    if (item.has_line()) located = true;
    if (ir::is_unconditional_jump(op) || is_terminal(op)) {
      ended = true;
      break;
    }
  }
  if (!ended || counted < 4 || !located) return;
  for (const LabelPair& pair : records->call_exits) {
    auto b = number_of.find(pair.second);
    auto a = number_of.find(pair.first);
    // The exit's target must be bound at the NOP itself, and its own label must be bound earlier
    // in the stream.
    if (b == number_of.end() || b->second != n || a == number_of.end()) continue;
    uint64_t an = a->second;
    // an = 0 is ruled out because the instruction before it is read below.
    if (an == 0 || an >= n || number_is_target(an)) continue;
    bool loop_exit = false, excluded = false;
    // Several labels can share one instruction, so all of them are examined: at least one must be
    // a loop exit, and none may be a stream start or have a recorded location or kind.
    for (const auto& [label, number] : number_of) {
      if (number != an) continue;
      if (loop_exit_labels.contains(label)) loop_exit = true;
      if (stream_start_labels.contains(label) || records->label_locations.contains(label) ||
          records->label_kinds.contains(label)) {
        excluded = true;
      }
    }
    if (!loop_exit || excluded) continue;
    const LinearItem& jump = items_[index_of[an]];
    uint16_t flags = jump.jump_policy;
    if (!jump.is(Opcode::JUMP_FORWARD) || jump.oparg() != Oparg::forward(pair.second) || !no_slots(jump) ||
        !(flags == 0 || flags == 3) || (jump.block_flags & ir::kBlockNoLocationPreserved)) {
      continue;
    }
    const LinearItem& before = items_[index_of[an - 1]];
    // The instruction before the exit jump must not fall through, so the exit is entered by jumps
    // alone.
    if (!ir::is_unconditional_jump(before.opcode) && !is_terminal(before.opcode)) continue;
    // Each instruction that names a label at the exit jump must be an earlier, located forward
    // jump from an authored break, and there must be at least one. Any other kind of entry rejects
    // this pair, and the next one is tried.
    bool all_breaks = true;
    size_t breaks = 0;
    for (size_t q = 0; q < index_of.size(); ++q) {
      const LinearItem& other = items_[index_of[q]];
      if (!other.has_label_operand()) continue;
      auto target = number_of.find(other.oparg().label());
      if (target == number_of.end() || target->second != an) continue;
      uint16_t f = other.jump_policy;
      bool ok = ir::is_unconditional_jump(other.opcode) && other.oparg_kind() == OpargKind::Forward &&
                (other.fusion_policy & ir::kFusionAuthoredBreakJump) && (f == 0 || f == 3 || f == 0x000A) &&
                other.has_line() && no_slots(other) && q < an;
      if (!ok) {
        all_breaks = false;
        break;
      }
      ++breaks;
    }
    if (!all_breaks || breaks == 0) continue;
    TULO_CHECK(items_[m_index].is_instruction(), "certified manager POP_BLOCK must remain an instruction");
    // The first pair that passes sets the flag on the NOP and ends the search; the stream is
    // otherwise unchanged.
    items_[m_index].block_flags |= ir::kBlockNoLocationPreserved;
    return;
  }
}

// ---------------------------------------------------------------------------------------

std::optional<Assembler::WithExitShape> Assembler::with_exit_shape(const std::optional<WithExitShape>& cached, bool skip,
                                                                   Label m) const {
  // A cached answer is returned before anything else, even when skip is set, and without asking
  // for an open stream.
  if (cached) return cached;
  if (skip || pending_trailing_label == 0) return std::nullopt;
  require_open();
  Label p = Label::from_raw(pending_trailing_label);
  auto [start, trailing] = trailing_labels();
  auto in_trailing = [&](Label l) { return std::find(trailing.begin(), trailing.end(), l) != trailing.end(); };
  // Both the pending label and m must be bound in the trailing run, and an instruction must stand
  // before it.
  if (!in_trailing(p) || !in_trailing(m) || any_label_tracked(trailing) || start == 0) return std::nullopt;
  const LinearItem& b = items_[start - 1];
  if (!b.is_instruction()) return std::nullopt;
  std::vector<const LinearItem*> jumps = collect_jumps_to_labels(items_, trailing);
  // With a single jump into the trailing labels, that jump must be a plain JUMP_FORWARD to p and
  // the code before the labels must be terminal. The result then carries the jump's location.
  if (jumps.size() == 1) {
    const LinearItem& jump = *jumps[0];
    LinearItem plain_jump = LinearItem::instruction(Opcode::JUMP_FORWARD, Oparg::forward(p), jump.location, jump.stack_depth);
    plain_jump.jump_policy = ir::kJumpMatchOperand;
    if (!is_terminal(b.opcode) || !jump.has_line() || (jump.block_flags & ir::kBlockArtificialEvalBreak) ||
        !same_instruction(jump, plain_jump)) {
      return std::nullopt;
    }
    return WithExitShape{jump.location, p};
  }
  // Two or more jumps fit neither form. With none, the end must be reached by falling through two
  // POP_TOPs.
  if (!jumps.empty()) return std::nullopt;
  // L1, POP_TOP, L2, POP_TOP (= B) before the trailing labels.
  if (start < 4) return std::nullopt;
  // With start = 10, the labels are at 6 and 8 and the pops at 7 and 9; the test for start < 4
  // keeps these indexes valid.
  const LinearItem &l1 = items_[start - 4], &first = items_[start - 3], &l2 = items_[start - 2];
  if (!l1.is_label() || !l2.is_label() || !first.is_instruction()) return std::nullopt;
  if (!records->join_labels.contains(p) || !records->original_join_labels.contains(p)) return std::nullopt;
  LinearItem pop_first = LinearItem::instruction(Opcode::POP_TOP, Oparg::plain(0), first.location, first.stack_depth);
  // Built with the location of the first pop, so both pops must agree on it.
  LinearItem pop_last = LinearItem::instruction(Opcode::POP_TOP, Oparg::plain(0), first.location, b.stack_depth);
  if (!first.has_line() || !same_instruction(first, pop_first) || !same_instruction(b, pop_last)) return std::nullopt;
  // Either neither pop knows its depth, or the second is exactly one below the first.
  bool depths = (!first.has_stack_depth() && !b.has_stack_depth()) ||
                (first.has_stack_depth() && b.stack_depth + 1 == first.stack_depth);
  if (!depths) return std::nullopt;
  Label l2_label[] = {l2.label()};
  // The label between the pops must not be a jump target, so the second pop is reached through the
  // first.
  if (any_jump_to(l2_label)) return std::nullopt;
  auto [l1_start, l1_run] = labels_before(start - 3);
  if (any_label_tracked(l1_run) || any_label_tracked(l2_label)) return std::nullopt;
  // The code before L1 must be known to be terminal. An empty answer also differs from true and is
  // refused, which leaves jumps as the way into the pops.
  if (l1_start == 0 || ir::next_is_terminal(Items(items_).subspan(0, l1_start)) != std::optional<bool>(true)) {
    return std::nullopt;
  }
  // Jumps to each label of the run that ends in L1 count together, and there must be exactly one.
  std::vector<const LinearItem*> into_l1 = collect_jumps_to_labels(items_, l1_run);
  if (into_l1.size() != 1) return std::nullopt;
  const LinearItem& guard = *into_l1[0];
  LinearItem expected = LinearItem::instruction(Opcode::POP_JUMP_IF_NONE, guard.oparg(), guard.location, guard.stack_depth);
  // The guard must begin at the same line and column as the pops and take one value: a guard at
  // depth 4 goes with a first pop at 3.
  if (!guard.is(Opcode::POP_JUMP_IF_NONE) || guard.oparg_kind() != OpargKind::Forward ||
      guard.location.line != first.location.line || guard.location.column != first.location.column ||
      !same_instruction(guard, expected) || !guard.has_stack_depth() || guard.stack_depth - 1 != first.stack_depth) {
    return std::nullopt;
  }
  return WithExitShape{b.location, p};
}

}  // namespace tulo::assembler
