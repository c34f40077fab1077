/*
 * Tracks numbers for graph blocks: one function derives the next free number from numbered blocks
 * that still hold instructions, another hands out numbers from a counter the caller keeps, and a
 * third judges a jump by what follows its target. None of them changes the graph.
 */
#include "assembler/legacy_native_labels.h"

#include <algorithm>

namespace tulo::assembler::legacy_native_labels {

using block_graph::BasicBlockId;

uint32_t collect_native_labels(const LegacyNativeLabels& labels, const block_graph::BlockGraph& graph) {
  uint32_t largest = 0;
  bool any = false;
  for (BasicBlockId id : graph.emission_order()) {
    if (!block_graph::has_instruction(graph.block(id))) continue;
    auto found = labels.native_numbers.find(id);
    if (found == labels.native_numbers.end()) continue;
    largest = any ? std::max(largest, found->second) : found->second;
    any = true;
  }
  return any ? largest + 1 : 1;
}

void collect_native_labels_tail(LegacyNativeLabels& labels, BasicBlockId block, uint32_t& next) {
  if (labels.native_numbers.contains(block)) return;
  labels.native_numbers[block] = next++;
}

bool classify_item(const block_graph::BlockGraph& graph, const BlockGroups& groups, const LinearItem& item) {
  if (!item.is_instruction() || !item.has_label_operand()) return false;
  auto target = graph.block_of_label(item.oparg().label());
  if (!target || block_graph::has_instruction(graph.block(*target))) return false;
  auto group = groups.find(*target);
  if (group == groups.end()) return true;
  const auto& order = graph.emission_order();
  auto at = std::find(order.begin(), order.end(), *target);
  if (at == order.end()) return true;
  // Looks past the empty target for code in the same group. If the next block shares the group and
  // has an instruction, the answer is false; if another group starts first, it is true.
  for (++at; at != order.end(); ++at) {
    auto next_group = groups.find(*at);
    if (next_group == groups.end() || next_group->second != group->second) return true;
    if (block_graph::has_instruction(graph.block(*at))) return false;
  }
  return true;
}

}  // namespace tulo::assembler::legacy_native_labels
