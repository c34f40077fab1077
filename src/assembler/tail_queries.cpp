// Queries over the end of the open stream that the statement compilers ask to choose between
// CPython's block layouts.
#include <algorithm>

#include "assembler/assembler.h"
#include "assembler/scans.h"
#include "common/invariant.h"

namespace tulo::assembler {

namespace {

// Answers questions about how the open stream ends, mostly by walking backwards until a label or
// instruction settles the matter. trailing_loop_break_store and condition_exits_match instead take
// the run of labels at the end from trailing_labels, then scan the whole stream for jumps into it
// and compare those with an exact shape; the first difference gives an empty or false answer. All
// methods require an open stream and read the items and records as they stand at the call, and
// flag_trailing_label_entries alone writes, into label_entry_map.
bool no_slots(const LinearItem& item) { return item.hidden_owner_slots() == 0 && item.slot_counter() == 0; }

}  // namespace

// A start at or past the end of the stream gives false, since the loop does not run.
bool Assembler::stream_has_branch_marker_from(size_t start) const {
  require_open();
  for (size_t i = start; i < items_.size(); ++i) {
    Opcode op = items_[i].opcode;
    if (items_[i].is_instruction() &&
        (op == Opcode::NOT_TAKEN || op == Opcode::PUSH_EXC_INFO || op == Opcode::FOR_ITER || op == Opcode::SEND)) {
      return true;
    }
  }
  return false;
}

bool Assembler::ends_with_plain_call_discard() const {
  require_open();
  size_t i = items_.size();
  // Moves the shared index i back over unprotected labels. False means that a join or protected
  // label was met or the start of the stream was reached; true guarantees that items_[i - 1]
  // exists and is not a label.
  auto skip_labels = [&]() {
    while (i > 0 && items_[i - 1].is_label()) {
      Label label = items_[i - 1].label();
      if (records->join_labels.contains(label) || label_protection_map.contains(label)) return false;
      --i;
    }
    return i > 0;
  };
  auto unmarked = [](const LinearItem& item) {
    return !(item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) && item.barrier() == 0;
  };
  // skip_labels has to come first, since it makes the index i - 1 valid for the tests behind it.
  if (!skip_labels() || !items_[i - 1].is(Opcode::POP_TOP) || !unmarked(items_[i - 1])) return false;
  --i;
  return skip_labels() && items_[i - 1].is(Opcode::CALL) && unmarked(items_[i - 1]);
}

bool Assembler::tail_reaches_original_join() const {
  require_open();
  bool passed = false;
  for (size_t i = items_.size(); i > 0; --i) {
    const LinearItem& item = items_[i - 1];
    if (item.is_label()) {
      Label label = item.label();
      if (label_protection_map.contains(label)) return false;
      // The nearest join label decides. It must also be an original join, and at least one
      // instruction must lie after it; a join label at the very end gives false.
      if (records->join_labels.contains(label)) return passed && records->original_join_labels.contains(label);
      continue;
    }
    if (item.opcode == Opcode::NOT_TAKEN || !item.has_value_operand() || is_terminal(item.opcode) ||
        (item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) || item.barrier() != 0) {
      return false;
    }
    passed = true;
  }
  return false;
}

// Each instruction counts one plus its slot counter, and a LOAD_GLOBAL with its low operand bit
// set counts one more. With zero counters, such a LOAD_GLOBAL and a LOAD_FAST give 3. The item
// that ends the walk is not counted.
uint64_t Assembler::tail_block_slot_count() const {
  require_open();
  uint64_t sum = 0;
  for (size_t i = items_.size(); i > 0; --i) {
    const LinearItem& item = items_[i - 1];
    if (item.is_label()) {
      if (records->join_labels.contains(item.label()) || label_protection_map.contains(item.label())) break;
      continue;
    }
    if (item.opcode == Opcode::NOT_TAKEN || item.has_label_operand() || is_terminal(item.opcode)) break;
    sum += 1 + item.slot_counter();
    if (item.opcode == Opcode::LOAD_GLOBAL && item.has_value_operand() && (item.operand & 1)) ++sum;
  }
  return sum;
}

bool Assembler::owner_matches_region(Label label, const SourceLocation& location) const {
  require_open();
  const std::optional<OwnerMarker>& marker = records->owner_marker;
  // The test for an empty stream must precede size() - 1, which would wrap around on zero.
  return marker && marker->active && marker->location == location && !items_.empty() &&
         marker->index == items_.size() - 1 && items_.back().is_label() && items_.back().label() == label;
}

void Assembler::flag_trailing_label_entries() {
  require_open();
  for (Label label : trailing_labels().second) {
    // Uses find so that a label without an entry does not get one.
    auto entry = label_entry_map.find(label);
    if (entry != label_entry_map.end()) entry.value().surviving_break = 1;
  }
}

// Yields the join label and the location of the STORE_FAST when the trailing labels are entered by
// exactly one jump, and that jump closes a store, pops and forward jump sequence of an authored
// break.
std::optional<std::pair<Label, SourceLocation>> Assembler::trailing_loop_break_store(Label label) const {
  require_open();
  auto [start, trailing] = trailing_labels();
  if (std::find(trailing.begin(), trailing.end(), label) == trailing.end() || any_label_tracked(trailing)) {
    return std::nullopt;
  }
  std::optional<Label> join;
  for (Label l : trailing) {
    if (loop_exit_labels.contains(l) || loop_else_exit_labels.contains(l)) return std::nullopt;
    if (records->join_labels.contains(l)) {
      // Exactly one of the trailing labels may be a join, as it has to be the target that the jump
      // names.
      if (join) return std::nullopt;
      join = l;
    }
  }
  // The instruction before the labels must be terminal, so control cannot fall through into them
  // and the jump found below is the way in.
  if (start == 0 || !items_[start - 1].is_instruction() || !is_terminal(items_[start - 1].opcode)) return std::nullopt;
  if (!join || !records->original_join_labels.contains(*join)) return std::nullopt;
  LabelSet set(trailing.begin(), trailing.end());
  std::optional<size_t> j;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!jump_into_label_set(items_[i], set)) continue;
    if (j) return std::nullopt;
    j = i;
  }
  // w is the distance from the store to the jump: one POP_TOP lies between them, or two for 3.15.
  // The bound on j keeps the subtraction from wrapping.
  size_t w = target_ == PythonVersion::Py315 ? 3 : 2;
  if (!j || *j < w) return std::nullopt;
  for (size_t k = *j - w; k <= *j; ++k) {
    const LinearItem& item = items_[k];
    if (!item.is_instruction() || item.metadata_kind() != 0 || !no_slots(item) || item.block_flags != 0 ||
        item.block_flags_extra != 0 || item.is_converted_pop_block() ||
        (item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) || !item.has_stack_depth()) {
      return std::nullopt;
    }
  }
  const LinearItem& store = items_[*j - w];
  if (!store.is(Opcode::STORE_FAST) || !store.has_value_operand() || !store.has_line()) return std::nullopt;
  // Each pop must lower the depth by one and the jump must keep the last value: a store at depth 3
  // with two pops needs 2, 1 and then 1 on the jump.
  uint32_t depth = store.stack_depth;
  for (size_t k = *j - w + 1; k < *j; ++k) {
    const LinearItem& pop = items_[k];
    --depth;
    if (!pop.is(Opcode::POP_TOP) || !pop.is_value(0) || !pop.location.is_none() || pop.stack_depth != depth) {
      return std::nullopt;
    }
  }
  const LinearItem& jump = items_[*j];
  if (!jump.is(Opcode::JUMP_FORWARD) || jump.oparg() != Oparg::forward(*join) || !jump.location.is_none() ||
      !(jump.fusion_policy & ir::kFusionAuthoredBreakJump) || jump.stack_depth != depth) {
    return std::nullopt;
  }
  return std::pair{*join, store.location};
}

bool Assembler::condition_exits_match(std::span<const ConditionExit> entries) const {
  require_open();
  if (entries.size() < 2 || !exception_regions.empty()) return false;
  auto [start, trailing] = trailing_labels();
  // Two labels are needed: one for the conditional jumps to share and one for the break jump.
  if (trailing.size() != 2 || any_label_tracked(trailing)) return false;
  for (Label label : trailing) {
    if (loop_exit_labels.contains(label) || loop_else_exit_labels.contains(label) || is_setup_marker_label(label)) {
      return false;
    }
  }
  if (start == 0) return false;
  const LinearItem& pop = items_[start - 1];
  if (!pop.is(Opcode::POP_TOP) || !pop.has_line() || pop.stack_depth != 0 ||
      !(pop == LinearItem::instruction(Opcode::POP_TOP, pop.oparg(), pop.location, 0))) {
    return false;
  }
  LabelSet set(trailing.begin(), trailing.end());
  size_t used = 0;
  std::optional<Label> conditional_label;
  std::optional<Label> jump_label;
  for (const LinearItem& item : items_) {
    if (!jump_into_label_set(item, set)) continue;
    if (item.oparg_kind() != OpargKind::Forward || !item.has_line() || item.stack_depth != 0 ||
        item.hidden_owner_slots() != 0 || (item.block_flags & ir::kBlockNoLocationPreserved)) {
      return false;
    }
    Label target = item.oparg().label();
    if (ir::is_conditional_jump(item.opcode)) {
      if (item.slot_counter() != 0 || !records->original_join_labels.contains(target) ||
          !records->join_labels.contains(target) || used >= entries.size()) {
        return false;
      }
      // Entries are consumed in stream order, so the caller must list the conditions in the order
      // they were emitted. The bound on used was tested just above.
      const ConditionExit& entry = entries[used++];
      LinearItem expected = LinearItem::instruction(entry.opcode, Oparg::forward(target), entry.location, 0);
      if (!(item == expected)) return false;
      if (conditional_label && *conditional_label != target) return false;
      conditional_label = target;
    } else if (item.is(Opcode::JUMP_FORWARD)) {
      if (jump_label) return false;
      LinearItem expected = LinearItem::instruction(Opcode::JUMP_FORWARD, Oparg::forward(target), item.location, 0);
      expected.metadata = ir::make_metadata(0, 1);
      expected.jump_policy = 0x000A;
      expected.fusion_policy |= ir::kFusionAuthoredBreakJump;
      if (!(item == expected)) return false;
      jump_label = target;
    } else {
      return false;
    }
  }
  // Since the jumps go into a set of two labels, different targets mean that both trailing labels
  // are accounted for. Unused entries also fail.
  return used == entries.size() && conditional_label && jump_label && *conditional_label != *jump_label;
}

}  // namespace tulo::assembler
