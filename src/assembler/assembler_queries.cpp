// Read-only queries over the open linear stream (a few record a copy of what they find).
#include <algorithm>

#include "assembler/assembler.h"

namespace tulo::assembler {

bool Assembler::contains_opcode(Opcode opcode) const {
  require_open();
  return std::any_of(items_.begin(), items_.end(),
                     [&](const LinearItem& item) { return item.is(opcode); });
}

bool Assembler::contains_opcode_from(Opcode opcode, size_t start) const {
  require_open();
  // Without this check a start past the end would form an invalid iterator. A start equal to the
  // size gives an empty range and so false.
  if (start > items_.size()) return false;
  return std::any_of(items_.begin() + static_cast<ptrdiff_t>(start), items_.end(),
                     [&](const LinearItem& item) { return item.is(opcode); });
}

bool Assembler::last_instruction_is_nop() const {
  require_open();
  std::optional<size_t> last = last_instruction_index();
  return last && items_[*last].opcode == Opcode::NOP;
}

bool Assembler::label_has_two_jumps(Label label) const {
  require_open();
  size_t count = 0;
  for (const LinearItem& item : items_) {
    // An instruction counts once, and the scan ends at the second match.
    if (item.jumps_to(label) && ++count >= 2) return true;
  }
  return false;
}

bool Assembler::find_jump_forward_to(Label label) const {
  require_open();
  return std::any_of(items_.begin(), items_.end(), [&](const LinearItem& item) {
    // The operand kind is tested before the label is read, so label() is reached only for forward
    // operands.
    return item.is(Opcode::JUMP_FORWARD) && (item.fusion_policy & ir::kFusionAuthoredBreakJump) &&
           item.oparg_kind() == OpargKind::Forward && item.oparg().label() == label;
  });
}

bool Assembler::find_trailing_label() const {
  require_open();
  // Zero means that no label is pending.
  if (pending_trailing_label == 0) return false;
  LabelList labels = trailing_labels().second;
  return std::find(labels.begin(), labels.end(), Label::from_raw(pending_trailing_label)) !=
         labels.end();
}

// Both labels must belong to the run at the end of the stream, in either order, and the last
// instruction must be NOT_TAKEN.
bool Assembler::label_after_not_taken(Label a, Label b) const {
  require_open();
  std::optional<size_t> last = last_instruction_index();
  if (!last || items_[*last].opcode != Opcode::NOT_TAKEN) return false;
  LabelList labels = trailing_labels().second;
  auto has = [&](Label l) { return std::find(labels.begin(), labels.end(), l) != labels.end(); };
  return has(a) && has(b);
}

// Walks back over conditional jumps to the nearest other instruction, which must be a RESUME. Any
// label met on the way gives false, since control could join there.
bool Assembler::follows_yield_resume() const {
  require_open();
  for (size_t i = items_.size(); i-- > 0;) {
    const LinearItem& item = items_[i];
    if (item.is_label()) return false;
    if (ir::is_conditional_jump(item.opcode)) continue;
    if (item.opcode == Opcode::RESUME) {
      // Only the low two bits are compared, so operands 1 and 5 both match while 2 and 3 do not.
      return item.has_value_operand() && (item.operand & 3) == 1;
    }
    return false;
  }
  return false;
}

// Counts a leading run, not a total: the first label that is unbound or not before x ends it. With
// x at 7 and labels at 2, 5, 9 and 3, the result is 2. An unbound x gives 0.
size_t Assembler::count_labels_bound_before(std::span<const Label> labels, Label x) const {
  require_open();
  std::optional<size_t> x_index = first_marker_index(x);
  if (!x_index) return 0;
  size_t count = 0;
  for (Label label : labels) {
    std::optional<size_t> index = first_marker_index(label);
    if (!index || *index >= *x_index) break;
    ++count;
  }
  return count;
}

bool Assembler::current_position_is_jump_target() const {
  require_open();
  auto [start, labels] = trailing_labels();
  // A start of zero means nothing precedes the trailing labels, so there is no instruction that
  // could jump to them.
  if (labels.empty() || start == 0) return false;
  for (size_t i = 0; i < start; ++i) {
    const LinearItem& item = items_[i];
    if (item.is_instruction() && item.has_label_operand()) {
      Label target = item.oparg().label();
      if (std::find(labels.begin(), labels.end(), target) != labels.end()) return true;
    }
  }
  return false;
}

// Returns the index just past the nearest block boundary, searching from the end. The result
// equals the item count when the boundary is the last item, meaning the current block is still
// empty.
size_t Assembler::current_block_start() const {
  require_open();
  for (size_t i = items_.size(); i-- > 0;) {
    const LinearItem& item = items_[i];
    if (item.is_label()) return i + 1;
    if (item.opcode == Opcode::NOT_TAKEN || ir::is_scope_exit(item.opcode)) return i + 1;
    // A conditional jump does not end the block by itself, but a NOT_TAKEN after it does.
    if (item.has_label_operand() && !ir::is_conditional_jump(item.opcode)) return i + 1;
  }
  return 0;
}

// n counts instructions from zero and skips labels, while the returned index is a position in
// items_ with labels included. The returned item is a copy, so changing it does not alter the
// stream.
std::optional<std::pair<size_t, LinearItem>> Assembler::nth_instruction(uint64_t n) const {
  require_open();
  if (n >= instruction_count) return std::nullopt;
  // Scan from the nearer end. With 10 instructions and n = 8, from_end is 1 and the backward scan
  // passes one instruction; n = 4 scans forward. The earlier bound check keeps this subtraction
  // from wrapping.
  uint64_t from_end = instruction_count - 1 - n;
  if (n > from_end) {
    uint64_t seen = 0;
    for (size_t i = items_.size(); i-- > 0;) {
      if (items_[i].is_label()) continue;
      if (seen++ == from_end) return std::pair{i, items_[i]};
    }
    return std::nullopt;
  }
  uint64_t seen = 0;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].is_label()) continue;
    if (seen++ == n) return std::pair{i, items_[i]};
  }
  return std::nullopt;
}

bool Assembler::ends_with_control_transfer() const {
  require_open();
  if (items_.empty()) return false;
  for (size_t i = items_.size(); i-- > 0;) {
    const LinearItem& item = items_[i];
    if (item.is_label()) {
      Label label = item.label();
      // An original join label that no tracked jump uses settles the answer at once, as long as
      // some instruction exists. Other labels are stepped over.
      if (records->original_join_labels.contains(label) &&
          !jump_tracked_labels.contains(label)) {
        return instruction_count != 0;
      }
      continue;
    }
    // Any label operand counts here, conditional jumps included.
    return item.opcode == Opcode::NOT_TAKEN || item.has_label_operand() ||
           ir::is_scope_exit(item.opcode);
  }
  return false;
}

bool Assembler::position_entered_only_by_forward_jump() const {
  require_open();
  auto [start, labels] = trailing_labels();
  std::optional<size_t> last = last_instruction_index();
  if (!last) return false;
  std::optional<Label> pending;
  // The pending label matters only while it is still part of the trailing run.
  if (pending_trailing_label != 0) {
    Label p = Label::from_raw(pending_trailing_label);
    if (std::find(labels.begin(), labels.end(), p) != labels.end()) pending = p;
  }
  // If the last instruction can fall through, only a pending trailing label keeps the search
  // going.
  if (ir::falls_through_opcode(items_[*last].opcode) && !pending) return false;
  if (any_label_tracked(labels)) return false;
  const AssemblerRecords& recs = *records;
  for (const LinearItem& item : items_) {
    if (!item.is_instruction() || !ir::is_unconditional_jump(item.opcode) ||
        item.oparg_kind() != OpargKind::Forward) {
      continue;
    }
    Label target = item.oparg().label();
    if (std::find(labels.begin(), labels.end(), target) == labels.end()) continue;
    // A forward jump qualifies by hitting the pending label, or a label found in both the current
    // and the original join sets.
    if ((pending && target == *pending) ||
        (recs.join_labels.contains(target) && recs.original_join_labels.contains(target))) {
      return true;
    }
  }
  return false;
}

// Finds the location of the nearest preceding instruction with a line, giving up at a join or
// protected label, a NOT_TAKEN, a scope exit or an operand that is not a plain value.
std::optional<SourceLocation> Assembler::inherited_fallthrough_location() const {
  require_open();
  for (size_t i = items_.size(); i-- > 0;) {
    const LinearItem& item = items_[i];
    if (item.is_label()) {
      if (records->join_labels.contains(item.label()) ||
          label_protection_map.contains(item.label())) {
        return std::nullopt;
      }
      continue;
    }
    if (item.opcode == Opcode::NOT_TAKEN || !item.has_value_operand() ||
        ir::is_scope_exit(item.opcode)) {
      return std::nullopt;
    }
    // Instructions without a line are passed over, but only after the stop test above, so a jump
    // lacking a line still ends the search.
    if (!item.has_line()) continue;
    return item.location;
  }
  return std::nullopt;
}

// Needs at least five counted instructions from the nth onward, at least one of them with a line,
// before a label, a jump or another refused item appears. Running out of items gives false.
bool Assembler::nth_instruction_starts_large_block(uint64_t n) const {
  std::optional<std::pair<size_t, LinearItem>> nth = nth_instruction(n);
  if (!nth) return false;
  uint64_t count = 0;
  bool located = false;
  for (size_t i = nth->first; i < items_.size(); ++i) {
    const LinearItem& item = items_[i];
    if (item.is_label() || item.has_label_operand()) return false;
    Opcode op = item.opcode;
    if (op == Opcode::NOT_TAKEN || op == Opcode::TO_BOOL || op == Opcode::COPY) return false;
    if ((item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) || item.barrier() != 0) return false;
    // These opcodes add nothing to the count, and a line on them does not satisfy the location
    // requirement.
    if (op == Opcode::NOP || op == Opcode::COPY_FREE_VARS || op == Opcode::MAKE_CELL) continue;
    ++count;
    if (item.has_line()) located = true;
    if (count > 4 && located) return true;
    // Tested after counting, so a scope exit that is itself the fifth counted instruction still
    // lets the block qualify.
    if (ir::is_scope_exit(op)) return false;
  }
  return false;
}

bool Assembler::tail_matches_label_pattern() const {
  require_open();
  if (label_tail_patterns.empty()) return false;
  auto [start, labels] = trailing_labels();
  size_t b = start;  // just after the last instruction
  for (Label label : labels) {
    auto it = label_tail_patterns.find(label);
    if (it == label_tail_patterns.end()) continue;
    const LabelTailPattern& pattern = it->second;
    size_t k = pattern.labels.size();
    // The pattern is k labels followed by three instructions ending at b. With b = 10 and k = 2,
    // labels are compared at 5 and 6 and instructions at 7 to 9. This check also keeps the
    // subtraction from wrapping.
    if (b < k + 3) continue;
    size_t from = b - (k + 3);
    bool match = true;
    for (size_t j = 0; j < k && match; ++j) {
      const LinearItem& item = items_[from + j];
      match = item.is_label() && item.label() == pattern.labels[j];
    }
    for (size_t j = 0; j < 3 && match; ++j) {
      const LinearItem& item = items_[from + k + j];
      match = item.is_instruction() && item == pattern.instructions[j];
    }
    if (match) return true;
  }
  return false;
}

// The index points one past a label, and the copy runs from that label to the end of the stream.
// With index 4, items 3 onward are stored; if item 3 is not a label, nothing is recorded.
void Assembler::record_label_tail_copy(size_t index, uint32_t a, uint32_t b) {
  require_open();
  if (index == 0 || index - 1 >= items_.size() || !items_[index - 1].is_label()) return;
  LabelTailCopy copy;
  copy.items.assign(items_.begin() + static_cast<ptrdiff_t>(index - 1), items_.end());
  copy.label = items_[index - 1].label();
  copy.first_value = a;
  copy.second_value = b;
  records->label_tail_copies.push_back(std::move(copy));
}

// Accepts only a stream whose last two items are the marker for a, which must be a join label, and
// a JUMP_FORWARD to b at the given location.
void Assembler::record_labelled_forward_jump(Label a, Label b, const SourceLocation& location) {
  require_open();
  size_t n = items_.size();
  if (n < 2) return;
  const LinearItem& jump = items_[n - 1];
  const LinearItem& marker = items_[n - 2];
  if (!jump.is_instruction() || !marker.is_label() || marker.label() != a) return;
  if (!records->join_labels.contains(a)) return;
  if (jump.opcode != Opcode::JUMP_FORWARD || jump.oparg_kind() != OpargKind::Forward ||
      jump.oparg().label() != b || jump.location != location) {
    return;
  }
  // The jump's remaining state must match exactly too, so a jump carrying hidden slots is left
  // out.
  if (jump.nop_retention() != 1 || jump.barrier() != 3 || jump.slot_counter() != 0 ||
      jump.hidden_owner_slots() != 0) {
    return;
  }
  labelled_forward_jumps.emplace_back(a, jump);
}

// Resumes where the previous call stopped and reports whether a NOT_TAKEN followed by POP_TOP has
// been seen so far. The last opcode is kept in the cursor, so a pair split across two calls is
// still found. Labels between the two do not break it.
bool Assembler::advance_scan_cursor(ScanCursor& cursor) const {
  if (cursor.stopped) return false;
  require_open();
  TULO_CHECK(cursor.position <= items_.size(), "scan cursor position ", cursor.position,
             " beyond ", items_.size(), " items");
  for (size_t i = cursor.position; i < items_.size(); ++i) {
    const LinearItem& item = items_[i];
    if (item.is_label()) continue;
    Opcode op = item.opcode;
    // These opcodes end the scan for good: later calls return false, even if the pair had been
    // found earlier.
    if (op == Opcode::PUSH_EXC_INFO || op == Opcode::FOR_ITER ||
        op == Opcode::LOAD_FAST_AND_CLEAR) {
      cursor.stopped = true;
      cursor.position = items_.size();
      return false;
    }
    if (cursor.seen && cursor.last_opcode == Opcode::NOT_TAKEN && op == Opcode::POP_TOP) {
      cursor.not_taken_then_pop = true;
    }
    cursor.seen = true;
    cursor.last_opcode = op;
  }
  cursor.position = items_.size();
  return cursor.not_taken_then_pop;
}

// Uses the same threshold of five counted instructions with one located, but its own refusal list.
// A scope exit is refused before it is counted, so it cannot serve as the fifth instruction,
// whereas TO_BOOL is allowed and counted.
bool Assembler::scan_after_nth_instruction(uint64_t n) const {
  std::optional<std::pair<size_t, LinearItem>> nth = nth_instruction(n);
  if (!nth) return false;
  uint64_t count = 0;
  bool located = false;
  for (size_t i = nth->first; i < items_.size(); ++i) {
    const LinearItem& item = items_[i];
    if (item.is_label()) return false;
    Opcode op = item.opcode;
    if (ir::is_scope_exit(op) || item.has_label_operand() ||
        op == Opcode::NOT_TAKEN || op == Opcode::WITH_EXCEPT_START || op == Opcode::COPY ||
        (item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) || item.block_flags >= 0x40) {
      return false;
    }
    if (op == Opcode::NOP || op == Opcode::COPY_FREE_VARS || op == Opcode::MAKE_CELL) continue;
    ++count;
    if (item.has_line()) located = true;
    // Five counted instructions without a line do not end the scan; it goes on until one with a
    // line appears or a refused item is met.
    if (count > 4 && located) return true;
  }
  return false;
}

}  // namespace tulo::assembler
