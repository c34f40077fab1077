// The native label numbers that the 3.12 and 3.13 pipeline keeps for blocks of the graph, to
// reproduce decisions those releases take from their own label numbering.
#pragma once

#include <cstdint>
#include <functional>

#include "assembler/block_graph.h"
#include "common/hash_map.h"
#include "common/python_version.h"

namespace tulo::assembler::legacy_native_labels {

struct LegacyNativeLabels {
  bool active = false;
  FxHashMap<block_graph::BasicBlockId, uint32_t> native_numbers;
};

// Consecutive blocks (in emission order) with the same group count as one block of the
// release's own graph.
using BlockGroups = FxHashMap<block_graph::BasicBlockId, uint64_t>;

// One more than the largest number of a numbered block with an instruction; 1 when none.
uint32_t collect_native_labels(const LegacyNativeLabels& labels, const block_graph::BlockGraph& graph);

// Numbers the block from the counter unless it has a number already.
void collect_native_labels_tail(LegacyNativeLabels& labels, block_graph::BasicBlockId block, uint32_t& next);

// Whether the item jumps into a block without instructions that its group does not continue
// into a block with instructions.
bool classify_item(const block_graph::BlockGraph& graph, const BlockGroups& groups, const LinearItem& item);

}  // namespace tulo::assembler::legacy_native_labels

namespace tulo::assembler::block_graph {

// What the two rewrites of the older targets' pipeline read and change of its state.
struct LegacyGraphState {
  BlockGraph& graph;
  uint32_t& label_counter;
  PythonVersion target;
  legacy_native_labels::LegacyNativeLabels* native_labels = nullptr;  // null: no numbering
};

// The jumps and fall-throughs that reach each block; a block without an entry is never copied.
using PredecessorCounts = FxHashMap<BasicBlockId, uint64_t>;
// The items of a copy of one block of an exit run (the pipeline's exit-block copy).
using CopyExitBlock = std::function<ItemList(BasicBlockId source)>;

// Gives each jump into a location-less exit block reached several times its own copy, then
// hands locations down inside blocks and into single-predecessor successors.
void legacy_split_exits(LegacyGraphState& state, PredecessorCounts& predecessors,
                        const legacy_native_labels::BlockGroups& groups, const CopyExitBlock& copy_exit_block);

// Removes the NOPs whose line is carried by a neighbour, block by block.
void legacy_remove_redundant_nops(LegacyGraphState& state, const legacy_native_labels::BlockGroups& groups,
                                  bool remove_marked_nops);

}  // namespace tulo::assembler::block_graph
