/*
 * Walks the side tables of an assembler and hands the instruction copies found there to one
 * callback, by reference, so that they can be edited in place. Small overloads hide how a record
 * stores its copies (list, fixed array, optional or single item) and drop items that are not
 * instructions. The metadata clean-up at the end is a caller of this walk. The records hold
 * copies, so nothing done here reaches the stream itself.
 */
#include "assembler/records.h"

namespace tulo::assembler {

namespace {

template <typename Fn>
void visit(ItemList& items, Fn& fn) {
  for (LinearItem& item : items) {
    if (item.is_instruction()) fn(item);
  }
}

// N is deduced, so the windows of 4, 6, 7, 9 and 10 items share this body.
template <typename Fn, size_t N>
void visit(std::array<LinearItem, N>& items, Fn& fn) {
  for (LinearItem& item : items) {
    if (item.is_instruction()) fn(item);
  }
}

// An empty optional is skipped here, so callers pass such fields without testing them first.
template <typename Fn>
void visit(std::optional<LinearItem>& item, Fn& fn) {
  if (item && item->is_instruction()) fn(*item);
}

template <typename Fn>
void visit_one(LinearItem& item, Fn& fn) {
  if (item.is_instruction()) fn(item);
}

}  // namespace

// fn may change an item but must not add or remove table entries: the loops hold iterators into
// these containers, which a growing vector would invalidate. An empty fn throws
// std::bad_function_call at the first instruction met.
void for_each_recorded_instruction(AssemblerRecords& r, const std::function<void(LinearItem&)>& fn) {
  // The calls go through this copy, so state a callable holds by value is lost to the caller;
  // results have to be collected through a captured reference.
  auto f = fn;
  for (auto it = r.call_exit_shapes.begin(); it != r.call_exit_shapes.end(); ++it) {
    visit_one(it.value().call, f);
    visit_one(it.value().pop_top, f);
  }
  for (auto it = r.call_exit_pair_shapes.begin(); it != r.call_exit_pair_shapes.end(); ++it) {
    visit_one(it.value().call, f);
    visit_one(it.value().pop_top, f);
  }
  for (auto& e : r.jump_forward_tails) visit_one(e.jump, f);
  for (auto& e : r.pop_block_tail_pairs) {
    visit_one(e.first, f);
    visit_one(e.marker, f);
  }
  for (auto& e : r.pop_block_tail_triples) {
    visit_one(e.first, f);
    visit_one(e.pop_top, f);
    visit_one(e.marker, f);
  }
  for (auto& e : r.handler_name_cleanups) {
    visit(e.cleanup, f);
    visit_one(e.handler_nop, f);
    visit(e.pop_top, f);
    // No overload takes an optional array or list, so the test stands here. With plan set to seven
    // instructions and second_plan absent, fn runs seven times for the two.
    if (e.plan) visit(*e.plan, f);
    if (e.second_plan) visit(*e.second_plan, f);
    visit(e.removed_marker, f);
  }
  for (auto& e : r.pop_except_swap_tails) visit(e.items, f);
  for (auto& e : r.handler_exit_truth_tests) visit(e.items, f);
  for (auto& e : r.fast_load_swap_shapes) {
    visit_one(e.load, f);
    visit(e.items, f);
  }
  for (auto& e : r.pop_block_condition_windows) {
    visit(e.leading_nop, f);
    visit(e.middle_marker, f);
    visit_one(e.first_marker, f);
    visit_one(e.last_marker, f);
    visit_one(e.load, f);
    visit_one(e.jump, f);
  }
  for (auto& e : r.constant_load_triples) {
    visit_one(e.first_marker, f);
    visit_one(e.second_marker, f);
    visit_one(e.load, f);
  }
  for (auto& e : r.condition_tail_records) {
    if (e.following) visit(*e.following, f);
    visit_one(e.last, f);
  }
  for (auto& e : r.handler_none_test_windows) visit(e.items, f);
  for (auto& e : r.pop_block_call_condition_windows) visit(e.items, f);
  for (auto& e : r.pop_block_attribute_condition_windows) visit(e.items, f);
  // The element is itself the array, with no record around it.
  for (auto& e : r.pop_block_truth_test_windows) visit(e, f);
  for (auto& e : r.call_statement_windows) visit(e.items, f);
  for (auto& e : r.call_return_unwind_tails) visit(e.items, f);
  for (auto& e : r.store_truth_test_windows) visit(e.items, f);
  for (auto it = r.unlocated_pop_block_returns.begin(); it != r.unlocated_pop_block_returns.end(); ++it) {
    visit_one(it.value(), f);
  }
  for (auto& e : r.ownerless_compound_try_nops) visit_one(e.jump, f);
  for (auto& e : r.synthetic_manager_joins) visit_one(e.jump, f);
  for (auto& e : r.handler_exit_none_tests) visit(e.items, f);
  for (auto& e : r.handler_exit_tails) visit(e.items, f);
  for (auto& e : r.membership_condition_tails) {
    visit_one(e.load, f);
    visit(e.window, f);
  }
  for (auto& e : r.comparison_chain_cleanups) visit(e.items, f);
  visit(r.fold_owner_slot_instructions, f);
  for (auto& e : r.finalizer_break_truth_tests) visit(e, f);
  for (auto& e : r.finalizer_break_entry_windows) visit(e.items, f);
  for (auto& e : r.shared_finalizer_handler_shapes) {
    visit(e.stretch, f);
    visit_one(e.jump, f);
  }
  for (auto& e : r.shared_finalizer_truth_tests) visit(e, f);
  for (auto& e : r.constant_fold_records) visit_one(e.kept_instruction, f);
  for (auto& e : r.label_tail_copies) visit(e.items, f);
  for (auto& e : r.await_loops) {
    visit(e.handler_items, f);
    visit_one(e.send, f);
    visit_one(e.end_send, f);
  }
  visit(r.original_condition_boundaries, f);
  for (auto& e : r.comprehension_normal_exits) visit_one(e.item, f);
  for (auto& e : r.normal_comprehension_restores) visit_one(e.item, f);
  // Each label maps to a whole list, so the list overload is used, unlike the single items of
  // unlocated_pop_block_returns.
  for (auto it = r.comprehension_regions.begin(); it != r.comprehension_regions.end(); ++it) {
    visit(it.value(), f);
  }
}

void rebuild_legacy_metadata(AssemblerRecords& records) {
  // The lambda captures nothing, so the walk's private copy of it loses no state.
  for_each_recorded_instruction(records, [](LinearItem& item) { ir::clear_legacy_metadata_flags(item); });
}

}  // namespace tulo::assembler
