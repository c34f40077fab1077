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
};

// The three labels of a protected range that the graph reads.
struct RegionLabels {
  Label start;
  Label end;
  Label handler;
};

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
