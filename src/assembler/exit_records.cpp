// Return-path unwinding records, handler and loop exit checks, and failure-join marks.
#include <algorithm>

#include "assembler/assembler.h"
#include "assembler/scans.h"
#include "common/invariant.h"

namespace tulo::assembler {

namespace {

constexpr uint16_t kFailureJoinMark = ir::kJumpNoThreadingThroughTarget | ir::kJumpDefersRedundantRemoval |
                                      ir::kJumpPreservesNopAfterThreading | ir::kJumpOriginalEmptyJoin;

bool no_slots(const LinearItem& item) { return item.hidden_owner_slots() == 0 && item.slot_counter() == 0; }
bool value_op(const LinearItem& item, Opcode op) { return item.is(op) && item.has_value_operand(); }
bool value_op(const LinearItem& item, Opcode op, uint32_t value) { return item.is(op) && item.is_value(value); }
int32_t line_of(const LinearItem& item) { return static_cast<int32_t>(item.location.line); }

// SWAP 3, SWAP 2, three equal LOAD_CONSTs, CALL 3, POP_TOP; all unmarked.
bool is_exit_group(std::span<const LinearItem> g) {
  if (g.size() != 7) return false;
  if (!value_op(g[0], Opcode::SWAP, 3) || !value_op(g[1], Opcode::SWAP, 2)) return false;
  for (size_t k = 2; k < 5; ++k) {
    if (!g[k].is(Opcode::LOAD_CONST) || g[k].oparg() != g[2].oparg()) return false;
  }
  if (!value_op(g[5], Opcode::CALL, 3) || !g[6].is(Opcode::POP_TOP)) return false;
  return std::all_of(g.begin(), g.end(), [](const LinearItem& item) { return no_slots(item) && item.metadata_kind() == 0; });
}

// The converted POP_BLOCK NOP, the load and the None-test jump that begin a None test.
bool begins_none_test(const LinearItem* nop, const LinearItem* load, const LinearItem* test, bool deref_allowed) {
  if (nop == nullptr || load == nullptr || test == nullptr) return false;
  if (!nop->is(Opcode::NOP) || !nop->is_converted_pop_block() || nop->metadata_kind() != ir::kPseudoOpMarkerKind ||
      !no_slots(*nop)) {
    return false;
  }
  if (!(load->is(Opcode::LOAD_FAST) || (deref_allowed && load->is(Opcode::LOAD_DEREF))) || !no_slots(*load)) return false;
  return (test->is(Opcode::POP_JUMP_IF_NONE) || test->is(Opcode::POP_JUMP_IF_NOT_NONE)) &&
         test->oparg_kind() == OpargKind::Forward && test->hidden_owner_slots() == 3 && test->slot_counter() == 0;
}

bool plain_exit_jump(const LinearItem& item) {
  return item.slot_counter() == 0 && item.hidden_owner_slots() == 0 && item.metadata_kind() == 0 &&
         item.block_flags == 0 && item.block_flags_extra == 0 && !item.is_converted_pop_block() &&
         item.has_stack_depth();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Return-path unwinding records

void Assembler::certify_cleanup_records(size_t end, uint64_t f, uint64_t groups, uint32_t v, bool flag) {
  require_open();
  if (end > items_.size() || (groups != 1 && groups != 2)) return;
  size_t want = 7 * groups;
  std::vector<size_t> before;  // instruction indices before `end`, nearest first
  for (size_t i = end; i > 0 && before.size() < want + (flag ? 5 : 0); --i) {
    if (items_[i - 1].is_instruction()) before.push_back(i - 1);
  }
  if (before.size() < want) return;
  auto collect = [&](size_t from, size_t count) {
    ItemList out;
    for (size_t k = from + count; k > from; --k) out.push_back(items_[before[k - 1]]);
    return out;
  };
  ItemList group = collect(0, 7);
  if (!is_exit_group(group)) return;
  CertifiedCleanup record;
  if (groups == 2) {
    ItemList earlier = collect(7, 7);
    TULO_CHECK(earlier.size() == 7, "seven earlier cleanup records");
    if (!is_exit_group(earlier)) return;
    record.second = std::move(earlier);
  }
  if (flag) {
    if (v == 0 || groups != 1 || f != 1 || before.size() < 12) return;
    ItemList exit = collect(7, 5);
    const LinearItem &swap = exit[0], &pop_except = exit[1], &load = exit[2], &store = exit[3], &del = exit[4];
    if (!value_op(swap, Opcode::SWAP, 2) || !value_op(pop_except, Opcode::POP_EXCEPT, 0) ||
        !load.is(Opcode::LOAD_CONST) || load.oparg() != group[2].oparg() || !value_op(store, Opcode::STORE_FAST) ||
        !del.is(Opcode::DELETE_FAST) || del.oparg() != store.oparg()) {
      return;
    }
    uint64_t d = pop_except.stack_depth;
    if (!pop_except.has_stack_depth() || swap.stack_depth != d + 1 || load.stack_depth != d + 1 ||
        store.stack_depth != d || del.stack_depth != d || group[0].stack_depth != d) {
      return;
    }
    for (const LinearItem& item : exit) {
      if (item.location != swap.location || !no_slots(item) || item.metadata_kind() != 0 || !item.has_value_operand()) {
        return;
      }
    }
    record.handler_exit = std::array<LinearItem, 5>{exit[0], exit[1], exit[2], exit[3], exit[4]};
  }
  std::array<const LinearItem*, 3> test{};
  size_t found = 0;
  for (size_t i = end; i < items_.size() && found < 3; ++i) {
    if (items_[i].is_instruction()) test[found++] = &items_[i];
  }
  if (!begins_none_test(test[0], test[1], test[2], false)) return;
  record.exit_group = std::move(group);
  record.test = {*test[0], *test[1], *test[2]};
  record.mode = f;
  record.value = v;
  records->certified_cleanup_records.push_back(std::move(record));
}

void Assembler::record_unwinding_region(size_t start, size_t end, bool with_exit, bool handler_exit) {
  require_open();
  if (start > end || end > items_.size()) return;
  ItemList window = collect_slice_instructions(Items(items_).subspan(start, end - start));
  if (window.empty() || !items_[start].is_instruction() || !(items_[start] == window[0])) return;
  std::vector<Opcode> shape;
  if (!with_exit && !handler_exit) shape = {Opcode::NOP, Opcode::POP_TOP};
  if (!with_exit && handler_exit) shape = {Opcode::NOP, Opcode::NOP, Opcode::POP_EXCEPT, Opcode::POP_TOP};
  if (with_exit && !handler_exit) {
    shape = {Opcode::NOP, Opcode::LOAD_CONST, Opcode::LOAD_CONST, Opcode::LOAD_CONST, Opcode::CALL, Opcode::POP_TOP};
  }
  if (with_exit && handler_exit) {
    shape = {Opcode::NOP,     Opcode::LOAD_CONST, Opcode::LOAD_CONST, Opcode::LOAD_CONST, Opcode::CALL,
             Opcode::POP_TOP, Opcode::POP_EXCEPT, Opcode::LOAD_CONST, Opcode::STORE_FAST, Opcode::DELETE_FAST};
  }
  if (window.size() != shape.size()) return;
  for (size_t k = 0; k < shape.size(); ++k) {
    if (window[k].opcode != shape[k]) return;
  }
  const LinearItem& nop = window[0];
  uint32_t depth = 1 + (with_exit ? 1 : 0) + (handler_exit ? 1 : 0);
  if (!nop.is_value(0) || !nop.has_line() || nop.is_converted_pop_block() || nop.stack_depth != depth) return;
  if (!with_exit) {
    for (size_t k = 1; k < window.size(); ++k) {
      if (window[k].location != nop.location || !window[k].is_value(0)) return;
    }
    if (window.back().stack_depth != 0) return;
    if (handler_exit && (!window[1].is_converted_pop_block() || window[1].stack_depth != 2 || window[2].stack_depth != 1)) {
      return;
    }
  } else {
    if (window[2].oparg() != window[1].oparg() || window[3].oparg() != window[1].oparg()) return;
    if (!window[4].is_value(3) || !window[5].is_value(0) || window[5].stack_depth != (handler_exit ? 1u : 0u)) return;
    for (size_t k = 2; k < 6; ++k) {
      if (window[k].location != window[1].location) return;
    }
    if (handler_exit) {
      if (!window[6].is_value(0) || window[6].stack_depth != 0 || window[7].stack_depth != 1 ||
          window[8].oparg() != window[9].oparg() || window[8].stack_depth != 0 || window[9].stack_depth != 0) {
        return;
      }
    }
  }
  for (size_t k = 0; k < window.size(); ++k) {
    const LinearItem& item = window[k];
    bool pop_block_slot = !with_exit && handler_exit && k == 1;
    uint8_t kind = item.metadata_kind();
    if (!no_slots(item) || item.barrier() != 0 || (item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) ||
        !(kind == 0 || (pop_block_slot && kind == ir::kPseudoOpMarkerKind))) {
      return;
    }
  }
  ItemList after = collect_item_records(Items(items_).subspan(end), 4);
  if (after.size() != 4) return;
  uint8_t nop_kind = after[0].metadata_kind();
  if (!value_op(after[0], Opcode::NOP, 0) || !after[0].has_line() || (nop_kind != 8 && nop_kind != 22) ||
      !after[1].is(Opcode::LOAD_FAST) || !ir::is_conditional_jump(after[2].opcode) ||
      after[2].oparg_kind() != OpargKind::Forward || after[2].hidden_owner_slots() != 3 ||
      after[2].slot_counter() != 0 || !after[3].is(Opcode::NOT_TAKEN) || after[3].metadata_kind() != 1) {
    return;
  }
  auto join = last_label_in_sets(start, records->join_labels, records->original_join_labels);
  if (!join) return;
  records->unwinding_region_records.push_back(
      UnwindingRegion{ItemList(items_.begin() + static_cast<std::ptrdiff_t>(start), items_.begin() + static_cast<std::ptrdiff_t>(end)),
                      *join});
}

bool Assembler::is_swap_pop_return_tail(Label label) const {
  require_open();
  const size_t size = items_.size();
  uint32_t popped = 1;
  if (target_ == PythonVersion::Py315 && size > 3 && items_[size - 4].is(Opcode::SWAP)) {
    if (items_[size - 4].oparg() == Oparg::plain(3)) popped = 2;
  }
  if (size < popped + 2) return false;
  size_t swap_at = size - popped - 2;
  if (!items_[size - 1].is_instruction() || !items_[swap_at].is_instruction()) return false;
  auto [run_start, run] = labels_before(swap_at);
  if (std::find(run.begin(), run.end(), label) == run.end()) return false;
  const LinearItem& swap = items_[swap_at];
  const LinearItem& ret = items_[size - 1];
  if (!value_op(swap, Opcode::SWAP, popped + 1) || swap.stack_depth != popped + 1) return false;
  for (uint32_t k = 0; k < popped; ++k) {
    const LinearItem& pop = items_[swap_at + 1 + k];
    if (!value_op(pop, Opcode::POP_TOP, 0) || pop.stack_depth != popped - k) return false;
  }
  if (!value_op(ret, Opcode::RETURN_VALUE, 0) || ret.stack_depth != 0 || !ret.has_line()) return false;
  for (size_t k = swap_at; k < size; ++k) {
    if (items_[k].location != ret.location || !no_slots(items_[k])) return false;
  }
  std::optional<Label> join;
  for (size_t k = swap_at; k > run_start; --k) {
    Label candidate = items_[k - 1].label();
    if (candidate == label) continue;
    if (records->join_labels.contains(candidate) && records->original_join_labels.contains(candidate)) {
      if (join) return false;
      join = candidate;
    }
  }
  if (!join) return false;
  for (size_t k = 0; k < run_start; ++k) {
    const LinearItem& item = items_[k];
    if (!item.is(Opcode::JUMP_FORWARD) || item.oparg_kind() != OpargKind::Forward || item.oparg().label() != *join) continue;
    if ((target_ == PythonVersion::Py315 || item.location.is_none()) && item.stack_depth == swap.stack_depth) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Handler and loop exit checks

bool Assembler::ends_in_reraise_cleanup(const SourceLocation& location, bool allow_none_guard) const {
  require_open();
  auto [start, trailing] = trailing_labels();
  if (any_label_tracked(trailing)) return false;
  for (Label label : trailing) {
    if (loop_exit_labels.contains(label) || loop_else_exit_labels.contains(label)) return false;
  }
  ItemList before;
  for (size_t i = start; i > 0 && before.size() < 3; --i) {
    if (items_[i - 1].is_instruction()) before.insert(before.begin(), items_[i - 1]);
  }
  if (before.size() < 3 || !value_op(before[0], Opcode::COPY, 3) || !before[1].is(Opcode::POP_EXCEPT) ||
      !value_op(before[2], Opcode::RERAISE, 1) || ir::any_located_or_slotted(before)) {
    return false;
  }
  LabelSet set(trailing.begin(), trailing.end());
  std::vector<size_t> jumps;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (jump_into_label_set(items_[i], set)) jumps.push_back(i);
  }
  if (jumps.size() != 2) return false;
  const LinearItem& j1 = items_[jumps[0]];
  const LinearItem& j2 = items_[jumps[1]];
  bool bare = !j2.has_line() && (j2.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) &&
              (j2.nop_retention() == 0 || j2.nop_retention() == 3) && jumps[1] > 0 && items_[jumps[1] - 1].is_label() &&
              jumps[1] + 1 < items_.size() && items_[jumps[1] + 1].is_label();
  if (!ir::is_conditional_jump(j1.opcode) || j1.location != location || line_of(j1) < 0) return false;
  if (!((j2.is(Opcode::JUMP_FORWARD) && line_of(j2) >= 0) || bare)) return false;
  if (j1.oparg() == j2.oparg() || j1.stack_depth != j2.stack_depth || !j1.has_stack_depth()) return false;
  if (j2.hidden_owner_slots() != 0) return false;
  if (j1.hidden_owner_slots() != 0) {
    if (!j1.is(Opcode::POP_JUMP_IF_NONE) || j1.hidden_owner_slots() != 3 || !allow_none_guard) return false;
    size_t matching = std::count_if(records->condition_tail_records.begin(), records->condition_tail_records.end(),
                                    [&](const ConditionTailRecord& r) { return r.last == j1; });
    if (matching != 1) return false;
  }
  for (const LinearItem* jump : {&j1, &j2}) {
    if (jump->slot_counter() != 0 || jump->metadata_kind() != 0 || (jump->block_flags & ir::kBlockNoLocationPreserved) ||
        (jump->fusion_policy & ir::kFusionAuthoredBreakJump) || (jump->jump_policy & ir::kJumpNoInlining) ||
        jump->oparg_kind() != OpargKind::Forward) {
      return false;
    }
    Label target = jump->oparg().label();
    if (!records->join_labels.contains(target) || !records->original_join_labels.contains(target)) return false;
  }
  return true;
}

bool Assembler::with_trailing_exit(Label label, const SourceLocation& location) const {
  require_open();
  auto [start, trailing] = trailing_labels();
  if (std::find(trailing.begin(), trailing.end(), label) == trailing.end()) return false;
  return ends_in_reraise_cleanup(location, false);
}

bool Assembler::body_exit_is_single_jump(Label a, const SourceLocation& location, Label b) const {
  require_open();
  if (!location.has_line()) return false;
  auto [start, trailing] = trailing_labels();
  auto contains = [&](Label l) { return std::find(trailing.begin(), trailing.end(), l) != trailing.end(); };
  if (!contains(a) || contains(b) || any_label_tracked(trailing)) return false;
  std::optional<Label> join;
  for (Label label : trailing) {
    if (loop_exit_labels.contains(label) || loop_else_exit_labels.contains(label)) return false;
    if (records->join_labels.contains(label)) {
      if (join) return false;
      join = label;
    }
  }
  if (!join || !records->original_join_labels.contains(*join)) return false;
  if (start == 0 || !items_[start - 1].is_instruction()) return false;
  const LinearItem& last = items_[start - 1];
  Opcode op = last.opcode;
  if (op == Opcode::JUMP_BACKWARD || op == Opcode::JUMP_BACKWARD_NO_INTERRUPT || ir::is_scope_exit(op)) return false;
  LabelSet set(trailing.begin(), trailing.end());
  bool authored = last.fusion_policy & ir::kFusionAuthoredBreakJump;
  auto plain = [](const LinearItem& item) { return plain_exit_jump(item); };
  if (op == Opcode::JUMP_FORWARD) {
    if (last.oparg() != Oparg::forward(b) || !authored || !plain(last)) return false;
    const LinearItem* single = nullptr;
    for (const LinearItem& item : items_) {
      if (!jump_into_label_set(item, set)) continue;
      if (single != nullptr) return false;
      single = &item;
    }
    if (single == nullptr || !single->is(Opcode::JUMP_FORWARD) || single->oparg() != Oparg::forward(*join) ||
        single->location != location || !plain(*single) || (single->fusion_policy & ir::kFusionAuthoredBreakJump)) {
      return false;
    }
    return single->jump_policy == 0;
  }
  for (const LinearItem& item : items_) {
    if (jump_into_label_set(item, set)) return false;
  }
  if (last.location != location || !plain(last) || authored) return false;
  return last.jump_policy == 0;
}

bool Assembler::loop_exit_is_single_jump(Label a, const SourceLocation& location, uint8_t slots) const {
  require_open();
  auto [start, trailing] = trailing_labels();
  if (std::find(trailing.begin(), trailing.end(), a) == trailing.end() || any_label_tracked(trailing)) return false;
  std::optional<Label> join;
  for (Label label : trailing) {
    if (loop_exit_labels.contains(label) || loop_else_exit_labels.contains(label)) return false;
    if (records->join_labels.contains(label)) {
      if (join) return false;
      join = label;
    }
  }
  if (start == 0 || !items_[start - 1].is(Opcode::JUMP_BACKWARD)) return false;
  if (!join || !records->original_join_labels.contains(*join)) return false;
  LabelSet set(trailing.begin(), trailing.end());
  const LinearItem* single = nullptr;
  for (const LinearItem& item : items_) {
    if (!jump_into_label_set(item, set)) continue;
    if (single != nullptr) return false;
    single = &item;
  }
  return single != nullptr && single->is(Opcode::JUMP_FORWARD) && single->oparg() == Oparg::forward(*join) &&
         single->location == location && location.has_line() && single->slot_counter() == slots &&
         single->hidden_owner_slots() == 0 && single->metadata_kind() == 0 && single->block_flags == 0 &&
         single->block_flags_extra == 0 && !(single->fusion_policy & ir::kFusionAuthoredBreakJump) &&
         !single->is_converted_pop_block() && single->nop_retention() == 2 &&
         !(single->jump_policy & ir::kJumpEmptyBorrowedLoadBlock) && single->has_stack_depth();
}

bool Assembler::mark_authored_breaks() {
  require_open();
  auto [start, trailing] = trailing_labels();
  if (trailing.empty() || any_label_tracked(trailing)) return false;
  for (Label label : trailing) {
    if (loop_exit_labels.contains(label) || loop_else_exit_labels.contains(label)) return false;
  }
  LabelSet set(trailing.begin(), trailing.end());
  const LinearItem* conditional = nullptr;
  std::vector<size_t> breaks;
  for (size_t i = 0; i < items_.size(); ++i) {
    const LinearItem& item = items_[i];
    if (!item.is_instruction() || item.oparg_kind() != OpargKind::Forward || !set.contains(item.oparg().label())) continue;
    if (!item.has_line() || item.hidden_owner_slots() != 0 || (item.block_flags & ir::kBlockNoLocationPreserved)) {
      return false;
    }
    if (ir::is_conditional_jump(item.opcode)) {
      if (item.slot_counter() != 0 || !records->original_join_labels.contains(item.oparg().label()) || conditional) {
        return false;
      }
      conditional = &item;
      continue;
    }
    if (!item.is(Opcode::JUMP_FORWARD) || !(item.fusion_policy & ir::kFusionAuthoredBreakJump) ||
        item.nop_retention() != 2 || (item.jump_policy & ir::kJumpNoInlining) || item.slot_counter() != 1) {
      return false;
    }
    breaks.push_back(i);
  }
  if (conditional == nullptr || breaks.empty()) return false;
  for (size_t i : breaks) {
    const LinearItem& item = items_[i];
    if (item.oparg().label() == conditional->oparg().label() || item.stack_depth != conditional->stack_depth) return false;
  }
  for (size_t i : breaks) {
    TULO_CHECK(items_[i].is_instruction(), "the original authored break was checked above");
    items_[i].jump_policy |= ir::kJumpDefersRedundantRemoval;
  }
  return true;
}

void Assembler::check_assertion_normal_exit(EmittedInstruction jump) {
  const LinearItem j = emitted_jump_mut(jump, "checking an assertion's normal exit");
  std::optional<size_t> last = last_instruction_index();
  if (!last || *last == 0) return;
  const LinearItem& tail = items_[*last];
  if (!(tail == j) || !tail.is(Opcode::JUMP_FORWARD) || tail.oparg_kind() != OpargKind::Forward) return;
  size_t nop_at = *last - 1;
  if (!items_[nop_at].is_instruction()) return;
  LinearItem& nop = items_[nop_at];
  if (!value_op(nop, Opcode::NOP, 0) || !nop.is_converted_pop_block() || !nop.preserves_explicit_nop() ||
      !nop.has_line() || nop.location != j.location || nop.stack_depth != j.stack_depth) {
    return;
  }
  for (const LinearItem* item : {static_cast<const LinearItem*>(&nop), &tail}) {
    if (item->metadata_kind() != 0 || !no_slots(*item)) return;
  }
  bool adjacent = true;
  for (size_t k = nop_at; k > 0; --k) {
    const LinearItem& item = items_[k - 1];
    if (!item.is_label()) continue;
    if (records->join_labels.contains(item.label())) {
      if (!records->original_join_labels.contains(item.label())) return;
      if (!adjacent) {
        for (size_t q = k; q < nop_at; ++q) {
          if (items_[q].is_label() && label_protection_map.contains(items_[q].label())) return;
        }
      }
      nop.jump_policy &= static_cast<uint16_t>(~ir::kJumpPreservesExplicitNop);
      return;
    }
    adjacent = false;
  }
}

// ---------------------------------------------------------------------------------------
// Failure-join marks

void Assembler::retain_class_failure_join(EmittedInstruction jump, std::span<const FailureCheck> checks) {
  if (checks.empty()) return;
  LinearItem& j = emitted_jump_mut(jump, "retaining a class failure join");
  size_t index = resolve_handle(jump, "retaining a class failure join");
  if (j.has_value_operand()) return;
  (void)j.oparg();
  if (!at_least(target_, PythonVersion::Py314) || !exception_regions.empty() || !checks[0].location.has_line()) return;
  LinearItem expected = LinearItem::instruction(Opcode::JUMP_FORWARD, j.oparg(), checks[0].location, 0);
  if (!(j == expected)) return;
  if (index <= 4 || index >= items_.size()) return;
  const LinearItem &r = items_[index - 5], &v = items_[index - 4], &p = items_[index - 3], &s = items_[index - 2],
                   &u = items_[index - 1];
  if (!r.is_instruction() || !v.is_label() || !p.is_instruction() || !s.is_label() || !u.is_label()) return;
  Label lv = v.label(), ls = s.label(), lu = u.label(), target = j.oparg().label();
  if (lv == ls || lv == lu || ls == lu || lv == target || ls == target || lu == target) return;
  if (!r.has_line() || !(r == LinearItem::instruction(Opcode::RETURN_VALUE, Oparg::plain(0), r.location, 0))) return;
  if (!(p == LinearItem::instruction(Opcode::POP_TOP, Oparg::plain(0), checks[0].location, 0))) return;
  if (!records->triplet_join_labels.contains(lu) || !records->original_join_labels.contains(lu) ||
      !records->join_labels.contains(lu)) {
    return;
  }
  Label three[] = {lv, ls, lu};
  if (any_label_tracked(three)) return;
  for (Label label : three) {
    size_t bound = 0;
    for (size_t k = 0; k < index; ++k) bound += items_[k].is_label() && items_[k].label() == label;
    if (bound != 1 || loop_exit_labels.contains(label) || loop_else_exit_labels.contains(label) ||
        records->label_locations.contains(label) || records->label_kinds.contains(label)) {
      return;
    }
  }
  if (index == 5) return;  // R is the first item
  size_t consumed = 0;
  LabelSet set = {lv, ls, lu};
  for (size_t k = 0; k < items_.size(); ++k) {
    const LinearItem& item = items_[k];
    if (!jump_into_label_set(item, set)) continue;
    if (consumed >= checks.size()) return;
    const FailureCheck& check = checks[consumed];
    if (!check.location.has_line() || k < 2 || k + 5 > index) return;
    const LinearItem &match = items_[k - 2], &copy = items_[k - 1];
    LinearItem want_match = LinearItem::instruction(Opcode::MATCH_CLASS, Oparg::plain(check.value), check.location, 1);
    LinearItem want_copy = LinearItem::instruction(Opcode::COPY, Oparg::plain(1), check.location, 2);
    want_copy.set_hidden_owner_slots(2);
    LinearItem want_test = LinearItem::instruction(Opcode::POP_JUMP_IF_NONE, Oparg::forward(lv), check.location, 1);
    if (!(match == want_match) || !(copy == want_copy) || !(item == want_test)) return;
    ++consumed;
  }
  if (consumed == checks.size()) items_[index].jump_policy |= kFailureJoinMark;
}

void Assembler::retain_final_match_failure_join(EmittedInstruction jump, size_t index,
                                                std::optional<SourceLocation> location) {
  const char* reason = "retaining a final match failure join";
  LinearItem& j = emitted_jump_mut(jump, reason);
  if (j.oparg_kind() != OpargKind::Forward || !j.has_line() || j.slot_counter() != 0 || j.metadata_kind() != 0) return;
  require_open();
  if (index > items_.size()) return;
  auto [start, trailing] = labels_before(index);
  if (trailing.empty() || any_label_tracked(trailing)) return;
  for (Label label : trailing) {
    if (loop_exit_labels.contains(label)) return;
  }
  if (start == 0 || !items_[start - 1].is(Opcode::RETURN_VALUE)) return;
  LabelSet set(trailing.begin(), trailing.end());
  const LinearItem* single = nullptr;
  for (size_t k = 0; k < index; ++k) {
    if (!jump_into_label_set(items_[k], set)) continue;
    if (single != nullptr) return;
    single = &items_[k];
  }
  SourceLocation expected = location.value_or(j.location);
  if (single == nullptr || !single->is(Opcode::POP_JUMP_IF_FALSE) || single->oparg_kind() != OpargKind::Forward ||
      single->location != expected || single->slot_counter() != 0) {
    return;
  }
  LinearItem& again = emitted_jump_mut(jump, reason);
  again.location = expected;
  again.jump_policy |= kFailureJoinMark;
}

LinearItem& Assembler::reference_emitted_jump(uint64_t n) {
  auto found = nth_instruction(n);
  TULO_CHECK(found.has_value(), "instruction offset should reference an emitted jump");
  require_open();
  size_t index = found->first;
  TULO_CHECK(index < items_.size() && items_[index].is_instruction(), "the instruction index only selects instructions");
  LinearItem& item = items_[index];
  uint16_t flags = item.jump_policy;
  uint8_t k = item.nop_retention();
  bool retained = flags & (ir::kJumpPreservesNopAfterThreading | ir::kJumpPreservesExplicitNop);
  bool mark = !retained && (k == 0 || k == 3 || (k == 2 && item.oparg_kind() != OpargKind::Forward));
  if (mark) item.jump_policy |= ir::kJumpEmptyBorrowedLoadBlock;
  return item;
}

}  // namespace tulo::assembler
