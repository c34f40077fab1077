// Re-partitioning the graph by the splitting rule after passes moved items between blocks,
// and the mapping of exception regions onto the graph.
#include "assembler/block_graph.h"
#include "common/invariant.h"

namespace tulo::assembler::block_graph {

namespace {

// The block-splitting rule as a running state: which items close a segment before or after
// themselves.
class SplitRule {
 public:
  explicit SplitRule(const LabelSet& head_labels) : head_labels_(head_labels) {}

  // True when the item opens a new segment (the current one ends before it).
  bool starts_segment(const LinearItem& item) const {
    // Only a label can open a segment, and not while the current one is empty, so no segment has
    // length zero. After an instruction any label opens one; before the first instruction only a
    // label from head_labels_ does. In L1, LOAD, L2, JUMP the cut falls before L2.
    if (item.is_instruction() || count_ == 0) return false;
    if (has_instruction_) return true;
    return !head_labels_.empty() && head_labels_.contains(item.label());
  }
  void begin_segment() {
    count_ = 0;
    has_instruction_ = false;
  }
  // Adds the item; true when the segment ends after it.
  bool add(const LinearItem& item) {
    ++count_;
    if (!item.is_instruction()) return false;
    has_instruction_ = true;
    // A jump, whose operand is not a plain value, or a scope exit ends the segment, so the next
    // item begins a new one even without a label.
    return !item.has_value_operand() || ir::is_scope_exit(item.opcode);
  }
  size_t count() const { return count_; }

 private:
  // Held by reference, so the caller's set must outlive the rule.
  const LabelSet& head_labels_;
  size_t count_ = 0;
  bool has_instruction_ = false;
};

}  // namespace

std::vector<RegionLabels> region_labels(const std::vector<ExceptionRegion>& regions) {
  std::vector<RegionLabels> labels;
  labels.reserve(regions.size());
  for (const ExceptionRegion& region : regions) labels.push_back({region.start, region.end, region.handler});
  return labels;
}

std::optional<LabelLookup> BlockGraph::label_lookup(const FxHashMap<Label, uint64_t>& positions,
                                                    const ExceptionRegion& region) {
  auto find = [&](Label label) -> std::optional<uint64_t> {
    auto it = positions.find(label);
    if (it == positions.end()) return std::nullopt;
    return it->second;
  };
  LabelLookup lookup;
  // An odd range_kind takes the positions stored in the region; otherwise both range labels must
  // be in the map. The original labels are looked up in either case, and a missing one or a zero
  // handler gives nullopt.
  if (region.range_kind & 1) {
    lookup.start = region.resolved_start;
    lookup.end = region.resolved_end;
  } else {
    auto start = find(region.start);
    auto end = find(region.end);
    if (!start || !end) return std::nullopt;
    lookup.start = *start;
    lookup.end = *end;
  }
  auto original_start = find(region.original_start);
  auto original_end = find(region.original_end);
  if (!original_start || !original_end || region.handler.raw() == 0) return std::nullopt;
  lookup.original_start = *original_start;
  lookup.original_end = *original_end;
  lookup.handler = region.handler;
  return lookup;
}

// Tests, without changing the graph, whether the blocks already lie as the rule cuts them. Both
// walks cover the same items in the same order, so equal lengths one after another prove equal
// boundaries. Blocks of 2 and 3 items against segments of 3 and 2 fail at the first close().
bool BlockGraph::segment_for_emission(const LabelSet& head_labels) const {
  SplitRule rule(head_labels);
  size_t next_block = 0;
  auto close = [&]() {
    if (next_block >= emission_order_.size()) return false;
    return block(emission_order_[next_block++]).size() == rule.count();
  };
  for (BasicBlockId id : emission_order_) {
    for (const LinearItem& item : block(id)) {
      if (rule.starts_segment(item)) {
        if (!close()) return false;
        rule.begin_segment();
      }
      if (rule.add(item)) {
        if (!close()) return false;
        rule.begin_segment();
      }
    }
  }
  if (rule.count() > 0 && !close()) return false;
  // Blocks left over, such as a trailing empty one, also count as a mismatch.
  return next_block == emission_order_.size();
}

void BlockGraph::apply_segment_plan(const LabelSet& head_labels) {
  std::fill(label_index_.begin(), label_index_.end(), 0);
  size_t total = 0;
  for (BasicBlockId id : emission_order_) total += block(id).size();

  // The plan: segment lengths by the splitting rule.
  std::vector<size_t> plan;
  {
    // The lengths are worked out before the drain, because the rule walks the blocks while they
    // still hold their items.
    SplitRule rule(head_labels);
    for (BasicBlockId id : emission_order_) {
      for (const LinearItem& item : block(id)) {
        item_summary_flags(summary_flags_, item);
        if (rule.starts_segment(item)) {
          plan.push_back(rule.count());
          rule.begin_segment();
        }
        if (rule.add(item)) {
          plan.push_back(rule.count());
          rule.begin_segment();
        }
      }
    }
    if (rule.count() > 0) plan.push_back(rule.count());
  }

  // Drain the items in the old order and cut them into the segments.
  std::vector<BasicBlockId> old_order = std::move(emission_order_);
  // A moved-from vector has no promised content, so it is cleared before the new order is
  // appended.
  emission_order_.clear();
  ItemList drained;
  drained.reserve(total);
  for (BasicBlockId id : old_order) {
    ItemList& items = blocks_[id.position()];
    drained.insert(drained.end(), items.begin(), items.end());
    ItemList().swap(items);
  }
  size_t at = 0;
  for (size_t k = 0; k < plan.size(); ++k) {
    TULO_CHECK(at + plan[k] <= drained.size(), "block segment plan exceeds available items");
    ItemList segment(drained.begin() + static_cast<std::ptrdiff_t>(at),
                     drained.begin() + static_cast<std::ptrdiff_t>(at + plan[k]));
    at += plan[k];
    // Old blocks are refilled first and keep their ids; only segments beyond them get new blocks.
    // With lengths 2, 3 and 1 for two old blocks, the third segment becomes an added block.
    // Surplus old blocks stay empty and out of the emission order.
    if (k < old_order.size()) {
      blocks_[old_order[k].position()] = std::move(segment);
      emission_order_.push_back(old_order[k]);
    } else {
      emission_order_.push_back(add_block(std::move(segment)));
    }
  }
  TULO_CHECK(at == drained.size(), "block segment plan did not consume every item");
  // The index was zeroed at the start and labels may now lie in other blocks, so it is rebuilt
  // once the final order stands.
  rebuild_label_index();
}

}  // namespace tulo::assembler::block_graph
