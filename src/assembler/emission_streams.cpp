// Emission streams: before a jump on 3.14 and later, a trailing NOP that CPython would not keep
// in front of the jump is removed, and the stream takes a new number so that every handle taken
// before the removal is refused.
#include <algorithm>

#include "assembler/compiler.h"
#include "assembler/scans.h"
#include "common/invariant.h"

namespace tulo::assembler {

namespace {

bool protected_window_matches(const ItemList& items, size_t last, const std::vector<ProtectedNopWindow>& windows) {
  if (windows.empty() || last < 3) return false;
  const LinearItem &l1 = items[last - 3], &n1 = items[last - 2], &l2 = items[last - 1], &i = items[last];
  if (!l1.is_label() || !n1.is_instruction() || !l2.is_label()) return false;
  auto plain_nop = [](const LinearItem& nop, const SourceLocation& location) {
    return nop.is(Opcode::NOP) && nop.location == location && nop.is_value(0) && !nop.is_converted_pop_block() &&
           !nop.preserves_explicit_nop() && !(nop.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) &&
           nop.slot_counter() == 0 && nop.load_marks < 64;
  };
  for (const ProtectedNopWindow& window : windows) {
    if (l1.label() == window.first && l2.label() == window.second && plain_nop(n1, window.first_nop) &&
        plain_nop(i, window.second_nop)) {
      return true;
    }
  }
  return false;
}

void drop_pair(std::vector<LabelPair>& list, const LabelPair& pair) {
  std::erase_if(list, [&](const LabelPair& p) { return p == pair; });
}

}  // namespace

std::optional<StreamBoundary> begin_emission_stream(Compiler& c) {
  Assembler& a = c.assembler;
  ItemList& items = a.linear_items_mut();
  std::optional<size_t> last = a.last_instruction_index();
  if (!last) return std::nullopt;
  if (protected_window_matches(items, *last, a.records->protected_nop_windows)) return std::nullopt;
  const LinearItem& nop = items[*last];
  if (!nop.is(Opcode::NOP) || nop.preserves_explicit_nop() || nop.barrier() == 1) return std::nullopt;
  int32_t nop_line = static_cast<int32_t>(nop.location.line);
  int32_t current_line = static_cast<int32_t>(a.location.line);
  if (nop.location.is_none()) {
    // removed
  } else if (current_line >= 0 && current_line == nop_line) {
    // removed
  } else if (current_line < 0) {
    if (a.current_position_is_jump_target()) return std::nullopt;
  } else {
    return std::nullopt;
  }

  StreamBoundary boundary{nop.location, std::nullopt};
  if (*last + 1 == items.size()) boundary.slot_counter = nop.slot_counter();
  std::optional<LabelPair> pair;
  if (*last > 0 && *last + 1 < items.size() && items[*last - 1].is_label() && items[*last + 1].is_label()) {
    pair = LabelPair{items[*last - 1].label(), items[*last + 1].label()};
  }
  for (size_t i = *last + 1; i < items.size(); ++i) a.stream_start_labels.insert(items[i].label());
  EmissionStreamId old_stream = a.stream_id;
  EmissionStreamId new_stream = next_emission_stream_id();
  std::vector<InstructionSnapshot> kept;
  for (InstructionSnapshot& snapshot : a.instruction_snapshots) {
    if (migrate_handle(snapshot, old_stream, new_stream, *last, items)) kept.push_back(std::move(snapshot));
  }
  a.instruction_snapshots = std::move(kept);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(*last));
  --a.instruction_count;
  a.stream_id = new_stream;
  if (pair) {
    drop_pair(c.wrapper_gaps, *pair);
    for (auto& list : c.conditions.gap_collectors) drop_pair(list, *pair);
    for (auto& list : c.conditions.scope_gap_lists) drop_pair(list, *pair);
    for (auto& list : c.conditions.label_pair_lists) drop_pair(list, *pair);
  }
  return boundary;
}

}  // namespace tulo::assembler
