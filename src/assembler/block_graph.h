// The basic-block graph of one code unit, the form in which the passes optimise it. A block
// is a plain list of items (label markers and instructions side by side, as in the linear
// stream); edges are not stored but derived from each block's last instruction and from the
// unit's exception regions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assembler/ir.h"
#include "assembler/records.h"

namespace tulo::compiler::constant {
class ConstantPool;
}  // namespace tulo::compiler::constant

namespace tulo::assembler::block_graph {

struct BasicBlockTag {
  static constexpr const char* kName = "block";
};
// 1-based: the block at arena position k is k + 1; 0 (in the label index) means unbound.
using BasicBlockId = OneBasedIndex<BasicBlockTag>;

// Summary bits: which kinds of instruction may be present (bits are never cleared).
namespace summary {
inline constexpr uint16_t kUnconditionalForwardJump = 0x0001;
inline constexpr uint16_t kForwardTruthJump = 0x0002;
inline constexpr uint16_t kSwap = 0x0004;
inline constexpr uint16_t kFastLoad = 0x0008;
inline constexpr uint16_t kStoreFast = 0x0010;
inline constexpr uint16_t kTruthTest = 0x0020;
inline constexpr uint16_t kEmptyBorrowedLoadBlock = 0x0040;
inline constexpr uint16_t kLabelOperand = 0x0080;
inline constexpr uint16_t kConditionalJump = 0x0100;
inline constexpr uint16_t kCopyOne = 0x0200;
inline constexpr uint16_t kLoadFastCheck = 0x0400;
inline constexpr uint16_t kIsOp = 0x0800;
}  // namespace summary

// ORs the summary bits of one instruction into `flags` (label markers add nothing).
void item_summary_flags(uint16_t& flags, const LinearItem& item);

// An item's place in the graph.
struct ItemPosition {
  size_t index = 0;
  BasicBlockId block;
  friend bool operator==(const ItemPosition&, const ItemPosition&) = default;
  size_t fx_hash() const {
    FxHasher h;
    h.write_u64(index);
    h.write_u64(block.raw());
    return h.finish();
  }
};
using PositionSet = FxHashSet<ItemPosition>;

// A region mapped onto item positions by `BlockGraph::label_lookup`.
struct LabelLookup {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t original_start = 0;
  uint64_t original_end = 0;
  Label handler;
};

// The three labels of a protected range that the graph reads.
struct RegionLabels {
  Label start;
  Label end;
  Label handler;
};

// The labels of the regions as the graph reads them.
std::vector<RegionLabels> region_labels(const std::vector<ExceptionRegion>& regions);

// A region mapped onto the emission order: [start, end) emission positions and the handler.
struct RegionRange {
  size_t start = 0;
  size_t end = 0;
  BasicBlockId handler;
};

// Whether a block's last instruction lets control fall into the next block.
bool block_falls_through(const ItemList& block);
// The last instruction of a block (label markers skipped), if any.
const LinearItem* last_instruction(const ItemList& block);
bool has_instruction(const ItemList& block);

class BlockGraph {
 public:
  BlockGraph() = default;

  // Splits the items into blocks (labels in `head_labels` open a block of their own even
  // after other labels); emission order 1..n.
  static BlockGraph from_items(ItemList items, const LabelSet& head_labels);
  // The blocks of the splitting rule and the OR of their summary flags.
  static std::pair<std::vector<ItemList>, uint16_t> split_items_into_blocks(
      ItemList items, const LabelSet& head_labels);

  ItemList to_linear_items() const;
  ItemList into_linear_items() &&;

  BasicBlockId add_block(ItemList items);
  BasicBlockId insert_block_in_order(size_t emission_position, ItemList items);
  void append_items_to_block(BasicBlockId block, ItemList items);
  std::vector<BasicBlockId> extend_from_items(ItemList items, const LabelSet& head_labels);
  void insert_item(BasicBlockId block, size_t position, const LinearItem& item);
  void insert_label(BasicBlockId block, size_t position, Label label);
  LinearItem remove_item(BasicBlockId block, size_t position);
  // Positions in runs by block, ascending within a run.
  void remove_items(const std::vector<ItemPosition>& positions);
  void index_block_labels(BasicBlockId block, size_t first_position);
  void rebuild_label_index();
  std::vector<ItemPosition> emission_items_iter() const;

  // Blocks reached from the entry through fall-through, jumps and exception handlers.
  std::vector<uint8_t> mark_reachable(const std::vector<RegionLabels>& regions) const;
  std::vector<uint8_t> mark_reachable(const std::vector<ExceptionRegion>& regions) const {
    return mark_reachable(region_labels(regions));
  }
  // A region's bounds as positions of `positions` (current bounds from the region's resolved
  // positions when it carries them), or none when a label is missing or the handler is 0.
  static std::optional<LabelLookup> label_lookup(const FxHashMap<Label, uint64_t>& positions,
                                                 const ExceptionRegion& region);

  // --- segment plans
  // Whether the blocks in emission order are exactly what the splitting rule makes of their
  // concatenated items.
  bool segment_for_emission(const LabelSet& head_labels) const;
  // Re-partitions the items of the blocks in emission order by the splitting rule.
  void apply_segment_plan(const LabelSet& head_labels);

  // --- queries
  const ItemList& block_items(BasicBlockId id) const { return block(id); }
  bool any_block_has_flagged_instruction(const std::vector<BasicBlockId>& blocks) const;
  // Every item of a front run, the listed blocks and a back run, with its position (the
  // front run continues the numbering of `front_block`).
  struct PositionedItem {
    size_t index = 0;
    BasicBlockId block;
    LinearItem item;
  };
  std::vector<PositionedItem> collect_block_item_records(Items front, BasicBlockId front_block,
                                                         size_t front_start,
                                                         const std::vector<BasicBlockId>& blocks,
                                                         Items back, BasicBlockId back_block) const;
  // Appends positioned copies of the instructions at the positions (labels skipped).
  void collect_position_records(std::vector<PositionedItem>& out,
                                std::vector<ItemPosition> positions) const;

  // --- labelled pattern scans
  struct ItemPattern {
    ItemList items;
    FxHashSet<uint64_t> selected;  // offsets into `items`
  };
  using PatternMap = FxHashMap<Label, ItemPattern>;
  using JumpPairs = FxHashSet<uint64_t>;  // (label << 32) | target label
  struct BreakEntry {
    Label entry;
    Label target;
  };
  PositionSet pattern_positions(const PatternMap& patterns) const;
  JumpPairs marked_jump_label_pairs(const LabelSet& entry_labels, PatternMap patterns);
  FxHashMap<Label, BreakEntry> authored_break_map(const LabelSet& entry_labels,
                                                  PatternMap patterns) const;

  // --- 3.15 common constants
  // LOAD_CONST of None, "", True, False or -1 becomes LOAD_COMMON_CONSTANT.
  void use_common_constants(const compiler::constant::ConstantPool& pool, bool& changed);

  // Merges blocks headed by continuation labels into the block before them, after checking
  // that this is safe; returns an error text (and changes nothing) otherwise.
  std::optional<std::string> normalize_emission(const LabelList& continuation_labels,
                                                const LabelSet& entered_labels);

  // --- access
  size_t block_count() const { return blocks_.size(); }
  const ItemList& block(BasicBlockId id) const;
  ItemList& block_mut(BasicBlockId id);
  const std::vector<BasicBlockId>& emission_order() const { return emission_order_; }
  std::vector<BasicBlockId>& emission_order_mut() { return emission_order_; }
  // The block holding the label's marker, or none.
  std::optional<BasicBlockId> block_of_label(Label label) const;
  const std::vector<uint32_t>& label_index() const { return label_index_; }
  uint16_t summary_flags() const { return summary_flags_; }
  void add_summary_flags(uint16_t flags) { summary_flags_ |= flags; }

 private:
  void record_label(Label label, BasicBlockId block);
  void check_block(BasicBlockId id) const;

  std::vector<ItemList> blocks_;
  std::vector<uint8_t> taken_;  // blocks already moved out by into_linear_items
  std::vector<BasicBlockId> emission_order_;
  std::vector<uint32_t> label_index_;
  uint16_t summary_flags_ = 0;
};

// Checks a list of block identifiers against an arena of `block_count` blocks.
std::optional<std::string> validate_block_list(size_t block_count,
                                               const std::vector<BasicBlockId>& blocks);

// Maps a region onto emission positions, or none when one of its labels is unbound.
std::optional<RegionRange> exception_region_positions(const BlockGraph& graph,
                                                      const std::vector<size_t>& emission_positions,
                                                      const RegionLabels& region);

}  // namespace tulo::assembler::block_graph

namespace tulo::assembler {
using block_graph::BasicBlockId;
using block_graph::BlockGraph;
}  // namespace tulo::assembler

namespace tulo::assembler::block_graph {

// The superinstruction two adjacent instructions fuse into, or none.
std::optional<LinearItem> fuse_instruction_pair(const LinearItem& first, const LinearItem& second);
// Fuses adjacent pairs of one item list in place; true when the list became shorter.
bool fuse_superinstructions(ItemList& items);
// Turns the first of two equal stores on one line into POP_TOP, in every placed block.
void pop_top_duplicate_store_fast(BlockGraph& graph, bool& changed);
// The boolean peepholes around TO_BOOL and UNARY_NOT (`py315` marks CONTAINS_OP pairs).
void simplify_bool_pair(LinearItem& first, LinearItem& second, bool py315);
// Ascending indices of the COPY 1 / POP_TOP pairs of one run of items.
std::vector<size_t> copy_pop_pair_indices(Items items);

}  // namespace tulo::assembler::block_graph

namespace tulo::assembler::block_graph {

// A stream closed by constant reachability: its block graph and one reachability byte per
// block, kept for the pass driver.
struct ClosedStream {
  BlockGraph graph;
  std::vector<uint8_t> marks;
};

// ---------------------------------------------------------------------------------------
// Item queries of the passes

// The instruction at a position, or none for a label marker.
std::optional<LinearItem> block_item_instruction(const BlockGraph& graph, BasicBlockId block,
                                                 size_t index);
bool is_end_async_for_at(const BlockGraph& graph, BasicBlockId block, size_t index,
                         const SourceLocation& location);
// From the iterator position `cursor` on: the next instruction other than NOP, with base +
// the number of positions consumed (labels and NOPs included).
std::optional<std::pair<LinearItem, uint64_t>> find_in_emission_order(
    const BlockGraph& graph, const std::vector<ItemPosition>& positions, size_t& cursor,
    uint64_t base, uint64_t& counter);
// An instruction whose label operand is the label.
bool operand_targets_label(const LinearItem& item, Label label);
// An instruction whose label operand is in the set.
bool targets_label_in_set(const LinearItem& item, const LabelSet& labels);
// JUMP_BACKWARD, JUMP_BACKWARD_NO_INTERRUPT or JUMP_FORWARD to a label bound to the block.
bool is_jump_to_label(const BlockGraph& graph, BasicBlockId block, const LinearItem& item);
// Another instruction whose label is bound to a block in `a` and not in `b`.
bool jump_target_block(const BlockGraph& graph, const FxHashSet<BasicBlockId>& a,
                       const FxHashSet<BasicBlockId>& b, const LinearItem& item);
std::optional<std::pair<size_t, LinearItem>> copy_with_label_operand(
    const BlockGraph& graph, BasicBlockId block, std::pair<size_t, LinearItem> entry);
// The instructions of `items` whose label has a marker in `markers`.
ItemList collect_mapped_items(Items items, Items markers);
// The label markers at the front of the run.
ItemList collect_leading_labels(Items items);
// The records whose label (first field) has a marker in the run.
template <typename Record>
std::vector<Record> collect_listed_label_records(const std::vector<Record>& records, Items items) {
  std::vector<Record> out;
  for (const Record& record : records) {
    Label label = record.label;
    for (const LinearItem& item : items) {
      if (item.is_label() && item.label() == label) {
        out.push_back(record);
        break;
      }
    }
  }
  return out;
}

// A walk over the items of a list of blocks that keeps its place between calls.
struct BlockListCursor {
  size_t block = 0;
  size_t item = 0;
};
// True at the first instruction of the listed blocks that names the label; the cursor stays
// just after it.
bool any_block_targets_label(const BlockGraph& graph, const std::vector<BasicBlockId>& blocks,
                             BlockListCursor& cursor, Label label);
// The first instruction of the listed blocks that the predicate accepts.
template <typename Predicate>
std::optional<LinearItem> find_block_item(const BlockGraph& graph,
                                          const std::vector<BasicBlockId>& blocks,
                                          Predicate&& accepts) {
  for (BasicBlockId id : blocks) {
    for (const LinearItem& item : graph.block(id)) {
      if (item.is_instruction() && accepts(item)) return item;
    }
  }
  return std::nullopt;
}
// The instructions of a front run, the listed blocks and a back run, in order.
ItemList chained_instructions(const BlockGraph& graph, Items front,
                              const std::vector<BasicBlockId>& blocks, Items back);
// Whether an instruction of the chain jumps to a label of the set: a front run, the listed
// blocks and a back run, then the lists of `lists`, then the lists held in `map`'s values.
bool any_jump_to_label_set(const BlockGraph& graph, Items front,
                           const std::vector<BasicBlockId>& blocks, Items back,
                           const std::vector<ItemList>& lists,
                           const FxHashMap<Label, std::vector<ItemList>>& map,
                           const LabelSet& labels);

}  // namespace tulo::assembler::block_graph
