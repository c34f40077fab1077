/*
 * Cuts a linear item stream into basic blocks, lets passes edit them, finds the reachable ones and
 * joins them into a stream again. Blocks live in the arena `blocks_`, where an identifier is the
 * position plus one; `emission_order_` says separately which blocks are placed and in what order,
 * so a block can exist without being placed. `label_index_` maps labels to blocks and follows the
 * editing methods here, but a caller that edits through `block_mut` has to reindex afterwards.
 * Fall-through means the next block in emission order, so reordering blocks changes control flow
 * unless the jumps are adjusted too.
 */
#include "assembler/block_graph.h"

#include <algorithm>

#include "common/invariant.h"
#include "common/str_cat.h"

namespace tulo::assembler::block_graph {

namespace {

// An instruction after which the block ends: a jump (any non-value operand) or a scope exit.
bool ends_block(const LinearItem& item) {
  return !item.has_value_operand() || ir::is_scope_exit(item.opcode);
}

}  // namespace

// Bits are only ORed in, so a set bit says that such an instruction was seen once, not that it is
// still there. One instruction can set several: LOAD_FAST_CHECK counts both as a fast load and as
// itself.
void item_summary_flags(uint16_t& flags, const LinearItem& item) {
  if (!item.is_instruction()) return;
  ir::OpargKind kind = item.oparg_kind();
  if (kind != ir::OpargKind::Value) (void)item.oparg();  // resolved-operand check
  bool forward = kind == ir::OpargKind::Forward;
  switch (item.opcode) {
    case Opcode::JUMP_BACKWARD:
    case Opcode::JUMP_BACKWARD_NO_INTERRUPT:
    case Opcode::JUMP_FORWARD:
      if (forward) flags |= summary::kUnconditionalForwardJump;
      break;
    case Opcode::POP_JUMP_IF_FALSE:
    case Opcode::POP_JUMP_IF_TRUE:
      if (forward) flags |= summary::kForwardTruthJump;
      break;
    case Opcode::SWAP:
      flags |= summary::kSwap;
      break;
    case Opcode::LOAD_FAST:
    case Opcode::LOAD_FAST_BORROW:
    case Opcode::LOAD_FAST_LOAD_FAST:
      flags |= summary::kFastLoad;
      break;
    case Opcode::LOAD_FAST_CHECK:
      flags |= summary::kFastLoad | summary::kLoadFastCheck;
      break;
    case Opcode::STORE_FAST:
      flags |= summary::kStoreFast;
      break;
    case Opcode::TO_BOOL:
    case Opcode::UNARY_NOT:
      flags |= summary::kTruthTest;
      break;
    case Opcode::COPY:
      if (item.is_value(1)) flags |= summary::kCopyOne;
      break;
    case Opcode::IS_OP:
      flags |= summary::kIsOp;
      break;
    default:
      break;
  }
  // These tests stand outside the switch because they do not depend on one opcode; a forward
  // POP_JUMP_IF_FALSE keeps its bit from above and can gain more here.
  if (ir::is_conditional_jump(item.opcode)) flags |= summary::kConditionalJump;
  if (item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) flags |= summary::kEmptyBorrowedLoadBlock;
  if (item.has_label_operand()) flags |= summary::kLabelOperand;
}

// The pointer points into the block's list, so it must not be used after the list has been
// changed.
const LinearItem* last_instruction(const ItemList& block) {
  for (auto it = block.rbegin(); it != block.rend(); ++it) {
    if (it->is_instruction()) return &*it;
  }
  return nullptr;
}

bool has_instruction(const ItemList& block) { return last_instruction(block) != nullptr; }

// A block without instructions falls through, and so does one ending in a conditional jump; only
// an unconditional transfer stops control.
bool block_falls_through(const ItemList& block) {
  const LinearItem* last = last_instruction(block);
  return last == nullptr || !ir::is_unconditional_transfer(last->opcode);
}

// ---------------------------------------------------------------------------------------

std::pair<std::vector<ItemList>, uint16_t> BlockGraph::split_items_into_blocks(
    ItemList items, const LabelSet& head_labels) {
  // For [L1, LOAD_FAST, jump, L2, L3, return] with L3 a head label, the jump cuts at 3 and L3 cuts
  // at 4, giving [0,3), [3,4) and [4,6). Without L3 in `head_labels`, L2 and L3 would share a
  // block.
  uint16_t flags = 0;
  // First find the cut points, so that a single-block stream keeps its list.
  std::vector<size_t> cuts;  // start index of every block after the first
  bool current_has_instruction = false;
  size_t current_count = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const LinearItem& item = items[i];
    if (item.is_instruction()) {
      item_summary_flags(flags, item);
      ++current_count;
      current_has_instruction = true;
      // No cut is made after the very last item, which would add an empty block at the end.
      if (ends_block(item) && i + 1 < items.size()) {
        cuts.push_back(i + 1);
        current_count = 0;
        current_has_instruction = false;
      }
      continue;
    }
    bool cut = false;
    // A label after an instruction opens a block, so in a freshly split block the labels come
    // before the instructions.
    if (current_has_instruction) {
      // The count must be above zero here: a head label that already stands first in its block
      // needs no cut, and cutting would leave an empty block.
      cut = true;
    } else if (current_count > 0 && !head_labels.empty() && head_labels.contains(item.label())) {
      cut = true;
    }
    if (cut) {
      cuts.push_back(i);
      current_count = 0;
      current_has_instruction = false;
    }
    ++current_count;
  }
  std::vector<ItemList> blocks;
  if (items.empty()) return {std::move(blocks), flags};
  if (cuts.empty()) {
    blocks.push_back(std::move(items));
    return {std::move(blocks), flags};
  }
  blocks.reserve(cuts.size() + 1);
  size_t start = 0;
  for (size_t k = 0; k <= cuts.size(); ++k) {
    size_t end = k < cuts.size() ? cuts[k] : items.size();
    blocks.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(start),
                        items.begin() + static_cast<std::ptrdiff_t>(end));
    start = end;
  }
  return {std::move(blocks), flags};
}

BlockGraph BlockGraph::from_items(ItemList items, const LabelSet& head_labels) {
  BlockGraph graph;
  auto [blocks, flags] = split_items_into_blocks(std::move(items), head_labels);
  graph.blocks_ = std::move(blocks);
  graph.taken_.assign(graph.blocks_.size(), 0);
  graph.summary_flags_ = flags;
  graph.emission_order_.reserve(graph.blocks_.size());
  for (size_t i = 0; i < graph.blocks_.size(); ++i) {
    graph.emission_order_.push_back(BasicBlockId::from_position(i));
  }
  graph.rebuild_label_index();
  return graph;
}

// Zero is tested before `position()` is used, since it is the index's mark for an unbound label
// and names no block.
void BlockGraph::check_block(BasicBlockId id) const {
  TULO_CHECK(id.raw() != 0 && id.position() < blocks_.size(), "block ", id.raw(),
             " lies outside the block arena");
}

const ItemList& BlockGraph::block(BasicBlockId id) const {
  check_block(id);
  return blocks_[id.position()];
}

ItemList& BlockGraph::block_mut(BasicBlockId id) {
  check_block(id);
  return blocks_[id.position()];
}

std::optional<BasicBlockId> BlockGraph::block_of_label(Label label) const {
  if (label.raw() == 0 || label.raw() > label_index_.size()) return std::nullopt;
  uint32_t raw = label_index_[label.raw() - 1];
  if (raw == 0) return std::nullopt;
  return BasicBlockId::from_raw(raw);
}

// The latest binding wins, which is how a label moves when its marker is copied to another block.
// Slots skipped by the growth hold 0: recording label 5 in an empty index leaves labels 1 to 4
// unbound.
void BlockGraph::record_label(Label label, BasicBlockId block) {
  if (label_index_.size() < label.raw()) label_index_.resize(label.raw(), 0);
  label_index_[label.raw() - 1] = block.raw();
}

ItemList BlockGraph::to_linear_items() const {
  size_t total = 0;
  for (BasicBlockId id : emission_order_) total += block(id).size();
  ItemList out;
  out.reserve(total);
  for (BasicBlockId id : emission_order_) {
    const ItemList& items = block(id);
    out.insert(out.end(), items.begin(), items.end());
  }
  return out;
}

// Consumes the graph, and blocks not in the emission order are dropped. A single placed block is
// moved out whole, without copying its items.
ItemList BlockGraph::into_linear_items() && {
  if (emission_order_.empty()) return {};
  if (emission_order_.size() == 1) return std::move(block_mut(emission_order_[0]));
  size_t total = 0;
  for (BasicBlockId id : emission_order_) total += block(id).size();
  ItemList out;
  out.reserve(total);
  for (BasicBlockId id : emission_order_) {
    // A block listed twice would already be empty at its second turn and its items would silently
    // go missing, so the repetition is caught here.
    TULO_CHECK(!taken_[id.position()], "block appears more than once in emission order");
    taken_[id.position()] = 1;
    ItemList& items = blocks_[id.position()];
    out.insert(out.end(), items.begin(), items.end());
    ItemList().swap(items);
  }
  return out;
}

// The new block is bound in the label index at once but is not placed in the emission order.
// Growing the arena can move the blocks, so references obtained from `block` or `block_mut` must
// not be kept across this call. The summary bits are not touched.
BasicBlockId BlockGraph::add_block(ItemList items) {
  BasicBlockId id = BasicBlockId::from_position(blocks_.size());
  for (const LinearItem& item : items) {
    if (item.is_label()) record_label(item.label(), id);
  }
  blocks_.push_back(std::move(items));
  taken_.push_back(0);
  return id;
}

BasicBlockId BlockGraph::insert_block_in_order(size_t emission_position, ItemList items) {
  // Checked before the block is added, so that a bad position leaves no unplaced block behind. A
  // position equal to the order's size appends.
  TULO_CHECK(emission_position <= emission_order_.size(), "emission position ",
             emission_position, " lies beyond the emission order");
  BasicBlockId id = add_block(std::move(items));
  emission_order_.insert(emission_order_.begin() + static_cast<std::ptrdiff_t>(emission_position), id);
  return id;
}

void BlockGraph::append_items_to_block(BasicBlockId id, ItemList items) {
  ItemList& target = block_mut(id);
  for (const LinearItem& item : items) {
    if (item.is_label()) record_label(item.label(), id);
  }
  target.insert(target.end(), items.begin(), items.end());
}

// Splits like `from_items` and adds the summary bits, but leaves placing the returned blocks in
// the emission order to the caller.
std::vector<BasicBlockId> BlockGraph::extend_from_items(ItemList items, const LabelSet& head_labels) {
  auto [blocks, flags] = split_items_into_blocks(std::move(items), head_labels);
  summary_flags_ |= flags;
  std::vector<BasicBlockId> ids;
  ids.reserve(blocks.size());
  for (ItemList& items_of_block : blocks) ids.push_back(add_block(std::move(items_of_block)));
  return ids;
}

void BlockGraph::insert_item(BasicBlockId id, size_t position, const LinearItem& item) {
  ItemList& target = block_mut(id);
  TULO_CHECK(position <= target.size(), "insertion position ", position, " lies beyond block ",
             id.raw());
  if (item.is_label()) record_label(item.label(), id);
  target.insert(target.begin() + static_cast<std::ptrdiff_t>(position), item);
}

void BlockGraph::insert_label(BasicBlockId id, size_t position, Label label) {
  insert_item(id, position, LinearItem::marker(label));
}

LinearItem BlockGraph::remove_item(BasicBlockId id, size_t position) {
  ItemList& target = block_mut(id);
  TULO_CHECK(position < target.size(), "item position ", position, " lies outside block ", id.raw());
  LinearItem removed = target[position];
  target.erase(target.begin() + static_cast<std::ptrdiff_t>(position));
  if (removed.is_label()) {
    // The binding is cleared only if it still names this block; a label since recorded for another
    // block keeps its new place.
    auto bound = block_of_label(removed.label());
    if (bound && *bound == id) label_index_[removed.label().raw() - 1] = 0;
  }
  return removed;
}

// The indices of a run all refer to the block as it was before the call. A block must therefore
// not come back in a later run, whose indices would meet the shortened list.
void BlockGraph::remove_items(const std::vector<ItemPosition>& positions) {
  size_t i = 0;
  while (i < positions.size()) {
    size_t run_end = i + 1;
    while (run_end < positions.size() && positions[run_end].block == positions[i].block) ++run_end;
    BasicBlockId id = positions[i].block;
    if (run_end - i == 1) {
      remove_item(id, positions[i].index);
    } else {
      ItemList& target = block_mut(id);
      if (positions[i].index < target.size()) {
        // Marking first and compacting afterwards keeps the indices valid: dropping 1 and 3 from
        // [a, b, c, d] leaves [a, c], whereas erasing 1 first would move d to 2. An index repeated
        // in the run marks the same byte and removes one item.
        std::vector<uint8_t> drop(target.size(), 0);
        for (size_t k = i; k < run_end; ++k) {
          if (positions[k].index < target.size()) drop[positions[k].index] = 1;
        }
        size_t out = 0;
        for (size_t k = 0; k < target.size(); ++k) {
          if (drop[k]) {
            if (target[k].is_label()) {
              auto bound = block_of_label(target[k].label());
              if (bound && *bound == id) label_index_[target[k].label().raw() - 1] = 0;
            }
            continue;
          }
          target[out++] = target[k];
        }
        target.resize(out);
      }
    }
    i = run_end;
  }
}

void BlockGraph::index_block_labels(BasicBlockId id, size_t first_position) {
  const ItemList& items = block(id);
  for (size_t k = first_position; k < items.size(); ++k) {
    if (items[k].is_label()) record_label(items[k].label(), id);
  }
}

// Only placed blocks are read, so labels whose markers lie in unplaced blocks become unbound. If a
// label has markers in two placed blocks, the later one in emission order wins.
void BlockGraph::rebuild_label_index() {
  std::fill(label_index_.begin(), label_index_.end(), 0);
  for (BasicBlockId id : emission_order_) index_block_labels(id, 0);
}

// The result is a snapshot: inserting, removing or reordering afterwards makes its positions
// stale.
std::vector<ItemPosition> BlockGraph::emission_items_iter() const {
  size_t total = 0;
  for (BasicBlockId id : emission_order_) total += block(id).size();
  std::vector<ItemPosition> positions;
  positions.reserve(total);
  for (BasicBlockId id : emission_order_) {
    for (size_t k = 0; k < blocks_[id.position()].size(); ++k) positions.push_back({k, id});
  }
  return positions;
}

// Reports the first bad identifier only. A list that leaves blocks out passes.
std::optional<std::string> validate_block_list(size_t block_count,
                                               const std::vector<BasicBlockId>& blocks) {
  std::vector<uint8_t> seen(block_count, 0);
  for (BasicBlockId id : blocks) {
    size_t position = id.position();
    if (id.raw() == 0 || position >= block_count) {
      return str_cat("block ", position, " is outside the arena");
    }
    if (seen[position]) return str_cat("block ", position, " appears more than once");
    seen[position] = 1;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Reachability

std::optional<RegionRange> exception_region_positions(const BlockGraph& graph,
                                                      const std::vector<size_t>& emission_positions,
                                                      const RegionLabels& region) {
  // `emission_positions` is indexed by arena position and holds this value for blocks that are not
  // placed.
  constexpr size_t kDetached = SIZE_MAX;
  auto start_block = graph.block_of_label(region.start);
  auto end_block = graph.block_of_label(region.end);
  auto handler_block = graph.block_of_label(region.handler);
  if (!start_block || !end_block || !handler_block) return std::nullopt;
  size_t start = emission_positions[start_block->position()];
  size_t end = emission_positions[end_block->position()];
  // A range whose end block is detached reaches to the end of the order.
  if (end == kDetached) end = graph.emission_order().size();
  // With the start set to the order's size, a range whose start block is not placed covers no
  // placed block.
  if (start == kDetached) start = graph.emission_order().size();
  // Both labels in one block would give the empty range [start, start), so the range is widened to
  // cover that block. If the block is not placed, the end lies one past the order's size.
  if (*start_block == *end_block) end = start + 1;
  return RegionRange{start, end, *handler_block};
}

// A worklist walk from the first placed block; the result is indexed by arena position, not by
// emission position. Each range pushes its handler once, when a block it covers is found
// reachable, and is then dropped.
std::vector<uint8_t> BlockGraph::mark_reachable(const std::vector<RegionLabels>& regions) const {
  std::vector<uint8_t> marked(blocks_.size(), 0);
  if (emission_order_.empty()) return marked;
  std::vector<size_t> position_of(blocks_.size(), SIZE_MAX);
  for (size_t p = 0; p < emission_order_.size(); ++p) {
    check_block(emission_order_[p]);
    position_of[emission_order_[p].position()] = p;
  }
  std::vector<RegionRange> ranges;
  for (const RegionLabels& region : regions) {
    if (auto range = exception_region_positions(*this, position_of, region)) ranges.push_back(*range);
  }
  // With more than four ranges, testing each range for each block is replaced by rounds: walk
  // until the stack is empty, then test all the remaining ranges together.
  const bool batched = ranges.size() > 4;
  std::vector<BasicBlockId> stack = {emission_order_[0]};
  for (;;) {
    while (!stack.empty()) {
      BasicBlockId id = stack.back();
      stack.pop_back();
      if (marked[id.position()]) continue;
      marked[id.position()] = 1;
      const ItemList& items = blocks_[id.position()];
      const LinearItem* last = last_instruction(items);
      size_t position = position_of[id.position()];
      bool falls = last == nullptr || !ir::is_unconditional_transfer(last->opcode);
      // A jump can reach a block that is not placed; it is marked, but has no next block and lies
      // in no range. The SIZE_MAX test comes first because adding one to it would wrap to 0.
      if (falls && position != SIZE_MAX && position + 1 < emission_order_.size()) {
        stack.push_back(emission_order_[position + 1]);
      }
      // Only the last instruction is followed, so a jump left in the middle of a block would give
      // no edge.
      if (last != nullptr && last->has_label_operand()) {
        if (auto target = block_of_label(last->oparg().label())) stack.push_back(*target);
      }
      if (!batched && position != SIZE_MAX) {
        size_t kept = 0;
        for (size_t r = 0; r < ranges.size(); ++r) {
          if (ranges[r].start <= position && position < ranges[r].end) {
            stack.push_back(ranges[r].handler);
          } else {
            ranges[kept++] = ranges[r];
          }
        }
        ranges.resize(kept);
      }
    }
    if (!batched || ranges.empty()) break;
    // Batched handler step: a range whose covered positions contain a marked block pushes
    // its handler.
    std::vector<size_t> prefix(emission_order_.size() + 1, 0);
    for (size_t p = 0; p < emission_order_.size(); ++p) {
      // Counts the marked blocks before each position. Marks 1, 0, 1, 0 give 0, 1, 1, 2, 2: range
      // [1,3) compares 1 with 2 and is reached, range [1,2) compares 1 with 1 and waits for
      // another round.
      prefix[p + 1] = prefix[p] + marked[emission_order_[p].position()];
    }
    size_t kept = 0;
    for (size_t r = 0; r < ranges.size(); ++r) {
      const RegionRange& range = ranges[r];
      // Clipped because a range can end one past the order, beyond the last entry of `prefix`.
      size_t end = std::min(range.end, emission_order_.size());
      if (range.start < end && prefix[range.start] < prefix[end]) {
        stack.push_back(range.handler);
      } else {
        ranges[kept++] = range;
      }
    }
    ranges.resize(kept);
    // A round that pushes no handler can mark nothing new, so the walk is complete. Otherwise at
    // least one range was dropped, which bounds the number of rounds.
    if (stack.empty()) break;
  }
  return marked;
}

// ---------------------------------------------------------------------------------------
// Continuation merging

namespace {

// The labels at the head of a block, up to the first instruction (or a label 0 marker).
LabelList leading_labels(const ItemList& block) {
  LabelList labels;
  for (const LinearItem& item : block) {
    if (!item.is_label() || item.label().raw() == 0) break;
    labels.push_back(item.label());
  }
  return labels;
}

}  // namespace

// All checks come before the first change. A continuation block must have no entry other than
// falling in from the block before it, since after the merge it is no longer a block of its own.
std::optional<std::string> BlockGraph::normalize_emission(const LabelList& continuation_labels,
                                                          const LabelSet& entered_labels) {
  if (continuation_labels.empty()) return std::nullopt;
  static const char* kEntry = "original array continuation acquired a control-flow entry";
  static const char* kPrefix = "original array continuation lost its adjacent prefix";
  static const char* kHead = "original array continuation is not a normalized block head";
  LabelSet set;
  for (Label label : continuation_labels) {
    if (!set.insert(label).second) return std::string(kEntry);
    if (!block_of_label(label) || entered_labels.contains(label)) return std::string(kEntry);
  }
  for (BasicBlockId id : emission_order_) {
    for (const LinearItem& item : block(id)) {
      if (item.is_instruction() && item.has_label_operand() && set.contains(item.oparg().label())) {
        return std::string(kEntry);
      }
    }
  }
  std::vector<uint8_t> is_continuation(emission_order_.size(), 0);
  LabelSet gathered;
  for (size_t p = 0; p < emission_order_.size(); ++p) {
    LabelList heads = leading_labels(block(emission_order_[p]));
    bool any = std::any_of(heads.begin(), heads.end(), [&](Label l) { return set.contains(l); });
    if (!any) continue;
    if (p == 0) return std::string(kPrefix);
    // A label outside the set has not been checked for entries, so a block that it also heads
    // cannot be merged.
    if (!std::all_of(heads.begin(), heads.end(), [&](Label l) { return set.contains(l); })) {
      return std::string(kPrefix);
    }
    const ItemList& before = block(emission_order_[p - 1]);
    // Both tests are needed, because a block holding only labels counts as falling through.
    if (!has_instruction(before) || !block_falls_through(before)) return std::string(kPrefix);
    is_continuation[p] = 1;
    for (Label l : heads) gathered.insert(l);
  }
  // A label missing here is bound but does not head a placed block: its marker sits after an
  // instruction or in an unplaced block.
  if (gathered.size() != set.size()) return std::string(kHead);
  std::vector<BasicBlockId> order;
  order.reserve(emission_order_.size());
  for (size_t p = 0; p < emission_order_.size(); ++p) {
    BasicBlockId id = emission_order_[p];
    if (!is_continuation[p]) {
      order.push_back(id);
      continue;
    }
    TULO_CHECK(!order.empty(), "validated continuation prefix");
    ItemList& absorbed = blocks_[id.position()];
    // Merging into the last kept block handles chains: of blocks 1, 2, 3, 4 with 2 and 3
    // continuations, block 1 absorbs both and the order becomes 1, 4.
    ItemList& into = blocks_[order.back().position()];
    into.insert(into.end(), absorbed.begin(), absorbed.end());
    // The emptied block stays in the arena, so that the identifiers of the others do not shift.
    ItemList().swap(absorbed);
  }
  emission_order_ = std::move(order);
  // The absorbed markers now lie inside the merged block, and the index must name that block
  // instead of the emptied ones.
  rebuild_label_index();
  return std::nullopt;
}

}  // namespace tulo::assembler::block_graph
