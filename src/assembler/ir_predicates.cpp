// Pure predicates and small queries over runs of items.
#include <algorithm>

#include "assembler/ir.h"

namespace tulo::assembler::ir {

namespace {

bool plain(const LinearItem& item) {
  return item.slot_counter() == 0 && item.hidden_owner_slots() == 0 && item.metadata_kind() == 0;
}

}  // namespace

bool falls_through_opcode(Opcode op) { return !is_unconditional_transfer(op); }

bool is_converted_pop_block_nop(const LinearItem& item) {
  return item.is(Opcode::NOP) && item.is_value(0) && item.is_converted_pop_block() &&
         item.metadata_kind() == kPseudoOpMarkerKind;
}

bool is_plain_converted_pop_block_marker(const LinearItem& item) {
  return is_converted_pop_block_nop(item) && item.hidden_owner_slots() == 0 &&
         item.slot_counter() == 0;
}

bool all_at_location(Items items, const SourceLocation& location) {
  for (const LinearItem& item : items) {
    if (item.is_instruction() && item.location != location) return false;
  }
  return true;
}

bool any_location_differs(Items items, const SourceLocation& location) {
  for (const LinearItem& item : items) {
    if (item.location != location) return true;
  }
  return false;
}

bool any_located_or_slotted(Items items) {
  for (const LinearItem& item : items) {
    if (!item.location.is_none() || item.slot_counter() != 0 || item.hidden_owner_slots() != 0) {
      return true;
    }
  }
  return false;
}

bool any_marked(Items items) {
  for (const LinearItem& item : items) {
    if (item.hidden_owner_slots() != 0 || item.slot_counter() != 0 ||
        (item.jump_policy & kJumpEmptyBorrowedLoadBlock) || item.barrier() != 0) {
      return true;
    }
  }
  return false;
}

bool any_not_converted_pop_block_marker(Items items) {
  for (const LinearItem& item : items) {
    if (!is_converted_pop_block_nop(item)) return true;
  }
  return false;
}

bool find_jump_to(Items items, Label label) {
  for (const LinearItem& item : items) {
    if (item.is_instruction() && item.has_label_operand() && item.oparg().label() == label) {
      return true;
    }
  }
  return false;
}

bool find_jump_to_label(Items items, std::span<const Label> labels) {
  for (const LinearItem& item : items) {
    if (!item.is_instruction() || !item.has_label_operand()) continue;
    Label target = item.oparg().label();
    if (std::find(labels.begin(), labels.end(), target) != labels.end()) return true;
  }
  return false;
}

std::optional<bool> next_is_terminal(Items items) {
  for (size_t i = items.size(); i-- > 0;) {
    if (items[i].is_instruction()) return is_scope_exit(items[i].opcode);
  }
  return std::nullopt;
}

bool is_unmarked_with_depth(const LinearItem& item) {
  return item.has_stack_depth() && item.slot_counter() == 0 && item.hidden_owner_slots() == 0 &&
         item.metadata_kind() == 0 &&
         !(item.fusion_policy & (kFusionAuthoredBreakJump | kFusionConvertedPopBlock)) &&
         !(item.jump_policy & kJumpEmptyBorrowedLoadBlock) && item.nop_retention() != 1 &&
         !(item.block_flags & kBlockNoLocationPreserved);
}

std::optional<size_t> position_of_equal_instruction(const LinearItem& instruction, Items items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] == instruction) return i;
  }
  return std::nullopt;
}

size_t count_equal_instructions(const LinearItem& instruction, Items items) {
  size_t count = 0;
  for (const LinearItem& item : items) count += item == instruction;
  return count;
}

// --- block queries

bool is_block_boundary(const LinearItem& item) {
  if (item.oparg_kind() != OpargKind::Value) return true;
  if (item.opcode == Opcode::NOP && item.nop_retention() == 1) return true;
  switch (item.opcode) {
    case Opcode::NOT_TAKEN:
    case Opcode::RETURN_VALUE:
    case Opcode::RAISE_VARARGS:
    case Opcode::RERAISE:
    case Opcode::RETURN_CONST:
      return true;
    default:
      break;
  }
  return (item.jump_policy & kJumpEmptyBorrowedLoadBlock) || item.barrier() == 1;
}

namespace {
const LinearItem* last_instruction(Items items) {
  for (size_t i = items.size(); i-- > 0;) {
    if (items[i].is_instruction()) return &items[i];
  }
  return nullptr;
}
}  // namespace

std::optional<Label> last_jump_target(Items items) {
  const LinearItem* last = last_instruction(items);
  if (last == nullptr) return std::nullopt;
  return last->label_operand();
}

bool falls_through(Items items) {
  const LinearItem* last = last_instruction(items);
  return last == nullptr || falls_through_opcode(last->opcode);
}

bool all_plain_instructions(Items items) {
  return std::all_of(items.begin(), items.end(), [](const LinearItem& i) { return plain(i); });
}

bool all_plain_kind_zero(Items items) {
  return std::all_of(items.begin(), items.end(), [](const LinearItem& i) {
    return i.slot_counter() == 0 && i.metadata_kind() == 0 && i.has_value_operand();
  });
}

bool any_not_unlocated_jump_forward(Items items) {
  for (const LinearItem& item : items) {
    uint8_t retention = item.nop_retention();
    bool bare = item.opcode == Opcode::JUMP_FORWARD && item.location.is_none() &&
                item.stack_depth == 0 && plain(item) && !(item.jump_policy & kJumpNoInlining) &&
                (retention == 0 || (retention == 2 && item.oparg_kind() != OpargKind::Forward)) &&
                item.block_flags_extra == 0 && item.block_flags == 0;
    if (!bare) return true;
  }
  return false;
}

bool any_marked_or_kinded(Items items) {
  for (const LinearItem& item : items) {
    if (!plain(item) || item.block_flags_extra != 0 || item.block_flags != 0 ||
        item.is_converted_pop_block()) {
      return true;
    }
  }
  return false;
}

bool any_kind_other_than_9(Items items) {
  for (const LinearItem& item : items) {
    if (item.metadata_kind() != kPseudoOpMarkerKind || item.slot_counter() != 0 ||
        item.hidden_owner_slots() != 0) {
      return true;
    }
  }
  return false;
}

bool all_plain_on_line(Items items, uint32_t line) {
  for (const LinearItem& item : items) {
    if (item.is_label() || !plain(item) || !item.has_value_operand() || item.location.line != line) {
      return false;
    }
  }
  return true;
}

bool any_nonzero_kind(Items items, const LinearItem* extra) {
  for (const LinearItem& item : items) {
    if (item.metadata_kind() != 0) return true;
  }
  return extra != nullptr && extra->metadata_kind() != 0;
}

bool any_slot_or_count(Items items, const LinearItem* extra) {
  auto hit = [](const LinearItem& i) { return i.slot_counter() != 0 || i.hidden_owner_slots() != 0; };
  for (const LinearItem& item : items) {
    if (hit(item)) return true;
  }
  return extra != nullptr && hit(*extra);
}

bool any_marked_in_block(Items block, Items more) {
  for (const LinearItem& item : block) {
    if (item.is_instruction() && !plain(item)) return true;
  }
  for (const LinearItem& item : more) {
    if (!plain(item)) return true;
  }
  return false;
}

bool any_borrow_marked(Items first, Items second, const LinearItem* extra) {
  auto hit = [](const LinearItem& i) {
    return i.is_instruction() && (i.slot_counter() != 0 || i.hidden_owner_slots() != 0 ||
                                  i.barrier() == 1 || (i.jump_policy & kJumpEmptyBorrowedLoadBlock));
  };
  for (const LinearItem& item : first) {
    if (hit(item)) return true;
  }
  for (const LinearItem& item : second) {
    if (hit(item)) return true;
  }
  return extra != nullptr && hit(*extra);
}

bool any_kind_in_records(Items items, std::span<const std::pair<uint32_t, LinearItem>> records) {
  for (const LinearItem& item : items) {
    if (item.is_instruction() && item.metadata_kind() != 0) return true;
  }
  for (const auto& record : records) {
    if (record.second.metadata_kind() != 0) return true;
  }
  return false;
}

bool any_location_mismatch(Items items, const LinearItem* extra, const LinearItem& reference) {
  auto differs = [&](const LinearItem& i) {
    return i.location != reference.location || i.stack_depth != reference.stack_depth ||
           (i.jump_policy & kJumpEmptyBorrowedLoadBlock) || i.barrier() != 0;
  };
  for (const LinearItem& item : items) {
    if (item.is_instruction() && differs(item)) return true;
  }
  return extra != nullptr && differs(*extra);
}

bool any_span_mismatch(Items items, const LinearItem* extra, const SourceLocation& reference) {
  auto differs = [&](const LinearItem& i) {
    return i.metadata_kind() != 0 || i.location.line != reference.line ||
           i.location.end_line != reference.end_line || i.location.column != reference.column ||
           i.location.end_column > reference.end_column;
  };
  for (const LinearItem& item : items) {
    if (item.is_instruction() && differs(item)) return true;
  }
  return extra != nullptr && differs(*extra);
}

bool any_not_located_forward_jump_at_depth(
    std::span<const std::pair<uint32_t, LinearItem>> records, Items items,
    const LinearItem& reference) {
  auto good = [&](const LinearItem& i) {
    return i.has_line() && i.oparg_kind() == OpargKind::Forward && plain(i) &&
           !(i.block_flags & kBlockNoLocationPreserved) && i.stack_depth == reference.stack_depth;
  };
  for (const auto& record : records) {
    if (!good(record.second)) return true;
  }
  for (const LinearItem& item : items) {
    if (!good(item)) return true;
  }
  return false;
}

size_t instructions_equivalent(size_t count, const LinearItem& reference, const LinearItem& item) {
  return (item.is_instruction() && item == reference) ? count + 1 : count;
}

size_t count_jumps_to_any_of_three(size_t count, Label a, Label b, Label c,
                                   const LinearItem& item) {
  if (!item.is_instruction() || !item.has_label_operand()) return count;
  Label target = item.oparg().label();
  return (target == a || target == b || target == c) ? count + 1 : count;
}

bool account_unreachable_item(LabelSet& first, LabelSet& second,
                              FxHashMap<Label, std::vector<uint32_t>>& label_constants,
                              std::vector<uint32_t>& constants, uint32_t& max_depth,
                              const LinearItem& item) {
  if (item.is_label()) {
    Label label = item.label();
    first.erase(label);
    second.erase(label);
    auto it = label_constants.find(label);
    if (it != label_constants.end()) {
      constants.insert(constants.end(), it->second.begin(), it->second.end());
      label_constants.erase(it);
    }
    return true;
  }
  if (item.opcode == Opcode::LOAD_CONST && item.slot_counter() != 0 && item.has_value_operand()) {
    constants.push_back(item.operand);
  }
  if (item.has_stack_depth()) {
    uint32_t depth = item.stack_depth + (item.opcode == Opcode::CLEANUP_THROW ? 1 : 0);
    max_depth = std::max(max_depth, depth);
  }
  return false;
}

DepthPattern depth_pattern(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, uint32_t d4,
                           uint32_t d5) {
  return {d0, d1, d2, d3, d4, d5};
}

bool window_matches_depths(Items items, const DepthPattern& pattern) {
  if (items.size() != 6) return false;
  for (size_t i = 0; i < 6; ++i) {
    uint32_t expected = pattern[i].value_or(kNoStackDepth);
    if (items[i].stack_depth != expected) return false;
  }
  return true;
}

void labels_in_set(std::span<const Label> labels, const LabelSet& set, LabelList& out) {
  for (Label label : labels) {
    if (set.contains(label)) out.push_back(label);
  }
}

LabelList trailing_labels(Items items, bool skip) {
  LabelList labels;
  if (skip) return labels;
  for (size_t i = items.size(); i-- > 0;) {
    if (items[i].is_instruction()) break;
    if (items[i].location.line != 0) labels.push_back(items[i].label());
  }
  return labels;
}

ItemList next_instruction_from_end(Items items, size_t skip, size_t take) {
  ItemList out;
  for (size_t i = items.size(); i-- > 0 && out.size() < take;) {
    if (items[i].is_label()) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(items[i]);
  }
  return out;
}

std::optional<LinearItem> nth_instruction_from_end(Items items, size_t k) {
  for (size_t i = items.size(); i-- > 0;) {
    if (items[i].is_label()) continue;
    if (k == 0) return items[i];
    --k;
  }
  return std::nullopt;
}

bool any_not_converted_pop_block(Items items) { return any_not_converted_pop_block_marker(items); }

bool any_location_or_depth_differs(Items items, const LinearItem& reference) {
  for (const LinearItem& item : items) {
    if (item.location != reference.location || item.stack_depth != reference.stack_depth) {
      return true;
    }
  }
  return false;
}

bool any_slotted(Items items) {
  for (const LinearItem& item : items) {
    if (item.hidden_owner_slots() != 0 || item.slot_counter() != 0) return true;
  }
  return false;
}

bool all_pop_except_zero(Items items) {
  return std::all_of(items.begin(), items.end(),
                     [](const LinearItem& i) { return i.is(Opcode::POP_EXCEPT) && i.is_value(0); });
}

bool all_plain_at_location(Items items, const SourceLocation& location) {
  for (const LinearItem& item : items) {
    if (item.location.line != location.line || item.location.end_line != location.end_line ||
        item.location.column != location.column ||
        item.location.end_column > location.end_column || item.metadata_kind() != 0) {
      return false;
    }
  }
  return true;
}

bool counts_match_pattern(Items items, size_t start) {
  for (size_t i = 0; i < items.size(); ++i) {
    const LinearItem& item = items[i];
    uint16_t expected = (start + i == 4) ? 3 : 0;
    if (item.hidden_owner_slots() != expected || item.slot_counter() != 0 ||
        item.block_flags >= 0x40) {
      return true;
    }
  }
  return false;
}

bool all_kind_zero_at_location(Items items, const SourceLocation& location) {
  return std::all_of(items.begin(), items.end(), [&](const LinearItem& i) {
    return i.location == location && i.metadata_kind() == 0;
  });
}

bool none_marked(Items items) {
  return std::none_of(items.begin(), items.end(), [](const LinearItem& i) {
    return i.hidden_owner_slots() != 0 || i.slot_counter() != 0 || i.block_flags >= 0x40;
  });
}

bool all_jumps_to_label(Items items, Label label) {
  for (const LinearItem& item : items) {
    bool ok = is_unconditional_jump(item.opcode) && item.is_instruction() &&
              item.oparg_kind() == OpargKind::Forward && item.oparg().label() == label;
    if (!ok) return false;
  }
  return true;
}

ItemList copy_tail_from_label_run(Items items, size_t position) {
  TULO_CHECK(position <= items.size(), "copy position ", position, " beyond ", items.size(),
             " items");
  size_t start = position;
  while (start > 0 && items[start - 1].is_label()) --start;
  return ItemList(items.begin() + static_cast<ptrdiff_t>(start), items.end());
}

// --- label index

LabelIndex build_label_index(Items items) {
  LabelIndex index;
  for (size_t position = 0; position < items.size(); ++position) {
    const LinearItem& item = items[position];
    if (item.is_label()) {
      auto [it, inserted] = index.label_positions.insert({item.label(), position});
      if (!inserted) {
        it.value() = position;
        index.duplicate_labels.insert(item.label());
      }
      continue;
    }
    OpargKind kind = item.oparg_kind();
    if (kind != OpargKind::Forward && kind != OpargKind::Backward) continue;
    Label target = item.oparg().label();
    if (kind == OpargKind::Forward) index.forward_jump_sources[target].push_back(position);
    index.jump_targets.insert(target);
    if (item.fusion_policy & kFusionAuthoredBreakJump) index.exit_jump_targets.insert(target);
  }
  return index;
}

void index_labels_into_sets(std::optional<LabelIndex>& cell, Items items) {
  if (cell.has_value()) return;
  LabelIndex index = build_label_index(items);
  TULO_CHECK(!cell.has_value(), "reentrant init");
  cell = std::move(index);
}

}  // namespace tulo::assembler::ir
