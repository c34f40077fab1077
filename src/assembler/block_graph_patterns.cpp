// Scans over the items of the graph in emission order (a label run may continue across a
// block boundary): recorded item patterns, label runs ending in marked jumps, authored
// breaks; and the common-constant loads of 3.15.
#include "assembler/block_graph.h"
#include "common/invariant.h"
#include "compiler/constant/constant_pool.h"

namespace tulo::assembler::block_graph {

namespace {

constexpr uint16_t kMetadataMarkedJump = 0x1000;

uint64_t pair_key(Label a, Label b) { return (uint64_t{a.raw()} << 32) | b.raw(); }

bool resets_label_run(Opcode op) {
  return op == Opcode::END_ASYNC_FOR || op == Opcode::FOR_ITER || ir::is_conditional_jump(op) ||
         op == Opcode::SEND;
}

}  // namespace

PositionSet BlockGraph::pattern_positions(const PatternMap& patterns) const {
  PositionSet selected;
  if (patterns.empty()) return selected;
  std::vector<ItemPosition> positions = emission_items_iter();
  auto item_at = [&](size_t p) -> const LinearItem& {
    return blocks_[positions[p].block.position()][positions[p].index];
  };
  for (size_t p = 0; p < positions.size(); ++p) {
    const LinearItem& head = item_at(p);
    if (!head.is_label()) continue;
    auto found = patterns.find(head.label());
    if (found == patterns.end()) continue;
    const ItemPattern& pattern = found->second;
    if (pattern.items.empty() || pattern.items.size() > positions.size() - p) continue;
    bool all = true;
    for (size_t k = 0; k < pattern.items.size() && all; ++k) {
      all = pattern.items[k] == item_at(p + k);
    }
    if (!all) continue;
    for (size_t k = 0; k < pattern.items.size(); ++k) {
      if (pattern.items[k].is_instruction() && pattern.selected.contains(k)) {
        selected.insert(positions[p + k]);
      }
    }
  }
  return selected;
}

BlockGraph::JumpPairs BlockGraph::marked_jump_label_pairs(const LabelSet& entry_labels,
                                                          PatternMap patterns) {
  PositionSet selected = pattern_positions(patterns);
  JumpPairs pairs;
  uint32_t current = 0;  // a Label, 0 for none
  bool seen = false;
  auto reset = [&] {
    current = 0;
    seen = false;
  };
  for (BasicBlockId id : emission_order_) {
    const ItemList& items = block(id);
    for (size_t k = 0; k < items.size(); ++k) {
      const LinearItem& item = items[k];
      if (item.is_label()) {
        current = item.label().raw();
        if (entry_labels.contains(item.label())) seen = false;
        continue;
      }
      if (resets_label_run(item.opcode)) {
        (void)item.oparg();
        reset();
        continue;
      }
      if (ir::is_unconditional_jump(item.opcode)) {
        auto target = item.label_operand();
        if (seen && !(item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) && item.barrier() == 0 &&
            current != 0 && target &&
            ((item.metadata & kMetadataMarkedJump) || selected.contains(ItemPosition{k, id}))) {
          pairs.insert(pair_key(Label::from_raw(current), *target));
        }
        reset();
        continue;
      }
      if (ir::is_block_boundary(item)) {
        (void)item.oparg();
        reset();
        continue;
      }
      if (item.opcode != Opcode::NOP && item.opcode != Opcode::NOT_TAKEN) seen = true;
    }
  }
  for (BasicBlockId id : emission_order_) {
    for (LinearItem& item : blocks_[id.position()]) {
      if (!item.is_instruction()) continue;
      TULO_CHECK((item.metadata & ~kMetadataMarkedJump) != 0, "instruction metadata reserves zero");
      item.metadata &= static_cast<uint16_t>(~kMetadataMarkedJump);
    }
  }
  return pairs;
}

FxHashMap<Label, BlockGraph::BreakEntry> BlockGraph::authored_break_map(const LabelSet& entry_labels,
                                                                        PatternMap patterns) const {
  FxHashMap<Label, BreakEntry> breaks;
  PositionSet selected = pattern_positions(patterns);
  if (selected.empty()) return breaks;
  uint32_t current = 0;  // Labels, 0 for none
  uint32_t entry = 0;
  for (BasicBlockId id : emission_order_) {
    const ItemList& items = block(id);
    for (size_t k = 0; k < items.size(); ++k) {
      const LinearItem& item = items[k];
      if (item.is_label()) {
        current = item.label().raw();
        if (entry_labels.contains(item.label())) entry = item.label().raw();
        continue;
      }
      if (item.opcode == Opcode::JUMP_FORWARD && (item.fusion_policy & ir::kFusionAuthoredBreakJump) &&
          current != 0 && entry != 0 && !(item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) &&
          patterns.contains(Label::from_raw(entry)) && item.oparg_kind() == OpargKind::Forward &&
          selected.contains(ItemPosition{k, id})) {
        breaks[Label::from_raw(current)] = BreakEntry{Label::from_raw(entry), item.oparg().label()};
      }
      if (resets_label_run(item.opcode) || ir::is_unconditional_jump(item.opcode) ||
          ir::is_block_boundary(item)) {
        current = 0;
        entry = 0;
      }
    }
  }
  return breaks;
}

void BlockGraph::use_common_constants(const compiler::constant::ConstantPool& pool, bool& changed) {
  using compiler::constant::ConstantKind;
  for (BasicBlockId id : emission_order_) {
    for (LinearItem& item : blocks_[id.position()]) {
      if (!item.is(Opcode::LOAD_CONST) || !item.has_value_operand()) continue;
      const compiler::constant::ConstantValue& value = pool.get(item.operand);
      std::optional<uint32_t> common;
      switch (value.kind()) {
        case ConstantKind::None:
          common = 7;
          break;
        case ConstantKind::Str:
          if (value.text().empty()) common = 8;
          break;
        case ConstantKind::Bool:
          common = value.as_bool() ? 9 : 10;
          break;
        case ConstantKind::NegativeInt:
          if (value.as_negative_int() == -1) common = 11;
          break;
        default:
          break;
      }
      if (!common) continue;
      item.opcode = Opcode::LOAD_COMMON_CONSTANT;
      item.set_oparg(Oparg::plain(*common));
      changed = true;
    }
  }
}

}  // namespace tulo::assembler::block_graph
