// Read-only questions the passes ask of the graph and of single items.
#include "assembler/block_graph.h"
#include "common/invariant.h"

namespace tulo::assembler::block_graph {

namespace {

bool is_unconditional_jump_item(const LinearItem& item) {
  return item.is_instruction() && ir::is_unconditional_jump(item.opcode);
}

std::optional<BasicBlockId> operand_block(const BlockGraph& graph, const LinearItem& item) {
  if (!item.is_instruction()) return std::nullopt;
  auto label = item.label_operand();
  if (!label) return std::nullopt;
  return graph.block_of_label(*label);
}

}  // namespace

std::optional<LinearItem> block_item_instruction(const BlockGraph& graph, BasicBlockId block,
                                                 size_t index) {
  const ItemList& items = graph.block(block);
  TULO_CHECK(index < items.size(), "item position ", index, " lies outside block ", block.raw());
  if (items[index].is_label()) return std::nullopt;
  return items[index];
}

bool is_end_async_for_at(const BlockGraph& graph, BasicBlockId block, size_t index,
                         const SourceLocation& location) {
  auto item = block_item_instruction(graph, block, index);
  return item && item->opcode == Opcode::END_ASYNC_FOR && item->location == location;
}

std::optional<std::pair<LinearItem, uint64_t>> find_in_emission_order(
    const BlockGraph& graph, const std::vector<ItemPosition>& positions, size_t& cursor,
    uint64_t base, uint64_t& counter) {
  while (cursor < positions.size()) {
    const ItemPosition& position = positions[cursor++];
    ++counter;
    const ItemList& items = graph.block(position.block);
    TULO_CHECK(position.index < items.size(), "item position ", position.index,
               " lies outside block ", position.block.raw());
    const LinearItem& item = items[position.index];
    if (item.is_instruction() && item.opcode != Opcode::NOP) return std::pair{item, base + counter};
  }
  return std::nullopt;
}

bool operand_targets_label(const LinearItem& item, Label label) {
  if (!item.is_instruction()) return false;
  auto target = item.label_operand();
  return target && *target == label;
}

bool targets_label_in_set(const LinearItem& item, const LabelSet& labels) {
  if (!item.is_instruction()) return false;
  auto target = item.label_operand();
  return target && labels.contains(*target);
}

bool is_jump_to_label(const BlockGraph& graph, BasicBlockId block, const LinearItem& item) {
  if (!is_unconditional_jump_item(item)) return false;
  auto target = operand_block(graph, item);
  return target && *target == block;
}

bool jump_target_block(const BlockGraph& graph, const FxHashSet<BasicBlockId>& a,
                       const FxHashSet<BasicBlockId>& b, const LinearItem& item) {
  if (!item.is_instruction() || is_unconditional_jump_item(item)) return false;
  auto target = operand_block(graph, item);
  return target && a.contains(*target) && !b.contains(*target);
}

std::optional<std::pair<size_t, LinearItem>> copy_with_label_operand(
    const BlockGraph& graph, BasicBlockId block, std::pair<size_t, LinearItem> entry) {
  auto target = operand_block(graph, entry.second);
  if (!target || *target != block) return std::nullopt;
  return entry;
}

ItemList collect_mapped_items(Items items, Items markers) {
  LabelSet bound;
  for (const LinearItem& item : markers) {
    if (item.is_label()) bound.insert(item.label());
  }
  ItemList out;
  out.reserve(4);
  for (const LinearItem& item : items) {
    if (targets_label_in_set(item, bound)) out.push_back(item);
  }
  return out;
}

ItemList collect_leading_labels(Items items) {
  ItemList out;
  out.reserve(4);
  for (const LinearItem& item : items) {
    if (!item.is_label()) break;
    out.push_back(item);
  }
  return out;
}

bool BlockGraph::any_block_has_flagged_instruction(const std::vector<BasicBlockId>& blocks) const {
  for (BasicBlockId id : blocks) {
    for (const LinearItem& item : block(id)) {
      if (item.is_instruction() && (item.metadata & 0x4000)) return true;
    }
  }
  return false;
}

bool any_block_targets_label(const BlockGraph& graph, const std::vector<BasicBlockId>& blocks,
                             BlockListCursor& cursor, Label label) {
  while (cursor.block < blocks.size()) {
    const ItemList& items = graph.block(blocks[cursor.block]);
    while (cursor.item < items.size()) {
      const LinearItem& item = items[cursor.item++];
      if (operand_targets_label(item, label)) return true;
    }
    ++cursor.block;
    cursor.item = 0;
  }
  return false;
}

std::vector<BlockGraph::PositionedItem> BlockGraph::collect_block_item_records(
    Items front, BasicBlockId front_block, size_t front_start,
    const std::vector<BasicBlockId>& blocks, Items back, BasicBlockId back_block) const {
  std::vector<PositionedItem> out;
  for (size_t k = 0; k < front.size(); ++k) out.push_back({front_start + k, front_block, front[k]});
  for (BasicBlockId id : blocks) {
    const ItemList& items = block(id);
    for (size_t k = 0; k < items.size(); ++k) out.push_back({k, id, items[k]});
  }
  for (size_t k = 0; k < back.size(); ++k) out.push_back({k, back_block, back[k]});
  return out;
}

void BlockGraph::collect_position_records(std::vector<PositionedItem>& out,
                                          std::vector<ItemPosition> positions) const {
  for (const ItemPosition& position : positions) {
    auto item = block_item_instruction(*this, position.block, position.index);
    if (item) out.push_back({position.index, position.block, *item});
  }
}

ItemList chained_instructions(const BlockGraph& graph, Items front,
                              const std::vector<BasicBlockId>& blocks, Items back) {
  ItemList out;
  auto add = [&](Items items) {
    for (const LinearItem& item : items) {
      if (item.is_instruction()) out.push_back(item);
    }
  };
  add(front);
  for (BasicBlockId id : blocks) add(graph.block(id));
  add(back);
  return out;
}

bool any_jump_to_label_set(const BlockGraph& graph, Items front,
                           const std::vector<BasicBlockId>& blocks, Items back,
                           const std::vector<ItemList>& lists,
                           const FxHashMap<Label, std::vector<ItemList>>& map,
                           const LabelSet& labels) {
  auto any_in = [&](Items items) {
    for (const LinearItem& item : items) {
      if (targets_label_in_set(item, labels)) return true;
    }
    return false;
  };
  if (any_in(front)) return true;
  for (BasicBlockId id : blocks) {
    if (any_in(graph.block(id))) return true;
  }
  if (any_in(back)) return true;
  for (const ItemList& list : lists) {
    if (any_in(list)) return true;
  }
  for (const auto& [label, entries] : map) {
    for (const ItemList& list : entries) {
      if (any_in(list)) return true;
    }
  }
  return false;
}

}  // namespace tulo::assembler::block_graph
