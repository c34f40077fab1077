// Two graph rewrites of the 3.12 and 3.13 pipeline: copies of shared location-less exits with
// line propagation, and redundant NOP removal.
#include <algorithm>

#include "assembler/legacy_native_labels.h"
#include "common/invariant.h"

namespace tulo::assembler::block_graph {

namespace {

using legacy_native_labels::BlockGroups;

bool unlocated(const LinearItem& item) { return static_cast<int32_t>(item.location.line) < 0; }

bool is_exit_instruction(const LinearItem& item, PythonVersion target) {
  Opcode op = item.opcode;
  if (op == Opcode::RETURN_VALUE || op == Opcode::RAISE_VARARGS || op == Opcode::RERAISE) return true;
  if (at_least(target, PythonVersion::Py314)) return false;
  if (op == Opcode::RETURN_CONST) return true;
  if (target != PythonVersion::Py313) return false;
  if (op == Opcode::JUMP_BACKWARD) return true;
  if (op == Opcode::JUMP_FORWARD || op == Opcode::JUMP_BACKWARD_NO_INTERRUPT) {
    return item.nop_retention() == 3 || (item.fusion_policy & ir::kFusionAuthoredBreakJump);
  }
  return false;
}

bool ends_flow(Opcode op) {
  return ir::is_unconditional_jump(op) || op == Opcode::RAISE_VARARGS || op == Opcode::RERAISE ||
         op == Opcode::RETURN_CONST || op == Opcode::RETURN_VALUE;
}

// The 3.13 NOP that keeps its missing location.
bool keeps_missing_location(const LinearItem& item, PythonVersion target) {
  return target == PythonVersion::Py313 && item.is(Opcode::NOP) && item.is_converted_pop_block() &&
         (item.block_flags & ir::kBlockNoLocationPreserved);
}

std::optional<uint64_t> group_of(const BlockGroups& groups, BasicBlockId id) {
  auto found = groups.find(id);
  if (found == groups.end()) return std::nullopt;
  return found->second;
}

void split_exits(LegacyGraphState& state, PredecessorCounts& predecessors, const BlockGroups& groups,
                 const CopyExitBlock& copy_exit_block) {
  BlockGraph& graph = state.graph;
  std::optional<uint32_t> next_native;
  if (state.native_labels && state.native_labels->active) {
    next_native = legacy_native_labels::collect_native_labels(*state.native_labels, graph);
  }
  const std::vector<BasicBlockId> order = graph.emission_order();
  for (BasicBlockId s : order) {
    ItemList& items = graph.block_mut(s);
    auto target_label = ir::last_jump_target(items);
    if (!target_label) continue;
    auto t = graph.block_of_label(*target_label);
    if (!t) continue;
    auto count = predecessors.find(*t);
    if (count == predecessors.end() || count->second < 2) continue;

    std::vector<BasicBlockId> run = {*t};
    if (auto group = group_of(groups, *t)) {
      const auto& current = graph.emission_order();
      auto at = std::find(current.begin(), current.end(), *t);
      if (at != current.end()) {
        for (++at; at != current.end() && group_of(groups, *at) == group; ++at) run.push_back(*at);
      }
    }
    ItemList run_instructions;
    for (BasicBlockId id : run) {
      for (const LinearItem& item : graph.block(id)) {
        if (item.is_instruction()) run_instructions.push_back(item);
      }
    }
    if (run_instructions.empty() || !is_exit_instruction(run_instructions.back(), state.target)) continue;
    if (!std::all_of(run_instructions.begin(), run_instructions.end(), unlocated)) continue;

    TULO_CHECK(state.label_counter < 0xFFFFFFFEu, "label index exceeds its 32-bit range");
    Label label = Label::from_raw(++state.label_counter);
    ItemList copy = {LinearItem::marker(label)};
    for (BasicBlockId id : run) {
      ItemList piece = copy_exit_block(id);
      copy.insert(copy.end(), piece.begin(), piece.end());
    }
    const LinearItem* source_jump = last_instruction(graph.block(s));
    auto first = std::find_if(copy.begin(), copy.end(), [](const LinearItem& item) { return item.is_instruction(); });
    TULO_CHECK(first != copy.end(), "eligible legacy exit contains an instruction");
    first->location = source_jump->location;
    auto& current = graph.emission_order_mut();
    auto after = std::find(current.begin(), current.end(), run.back());
    size_t position = after == current.end() ? current.size() : static_cast<size_t>(after - current.begin()) + 1;
    BasicBlockId added = graph.insert_block_in_order(position, std::move(copy));
    if (next_native) legacy_native_labels::collect_native_labels_tail(*state.native_labels, added, *next_native);
    ItemList& source = graph.block_mut(s);
    for (auto it = source.rbegin(); it != source.rend(); ++it) {
      if (!it->is_instruction()) continue;
      it->retarget_oparg(Oparg::forward(label));
      break;
    }
    --predecessors[*t];
    predecessors[added] = 1;
  }
}

void propagate_lines(LegacyGraphState& state, PredecessorCounts& predecessors) {
  BlockGraph& graph = state.graph;
  const std::vector<BasicBlockId> order = graph.emission_order();
  for (size_t p = 0; p < order.size(); ++p) {
    ItemList& items = graph.block_mut(order[p]);
    SourceLocation running = SourceLocation::none();
    const LinearItem* previous = nullptr;
    for (LinearItem& item : items) {
      if (!item.is_instruction()) continue;
      if (!unlocated(item)) {
        running = item.location;
      } else {
        bool keeps = (state.target == PythonVersion::Py312 && item.is(Opcode::POP_TOP) && previous != nullptr &&
                      previous->is(Opcode::RETURN_GENERATOR)) ||
                     keeps_missing_location(item, state.target);
        if (!keeps) item.location = running;
      }
      previous = &item;
    }
    const LinearItem* last = last_instruction(items);
    std::vector<BasicBlockId> successors;
    if ((last == nullptr || !ends_flow(last->opcode)) && p + 1 < order.size()) successors.push_back(order[p + 1]);
    if (last != nullptr && last->has_label_operand()) {
      if (auto target = graph.block_of_label(last->oparg().label())) successors.push_back(*target);
    }
    for (BasicBlockId x : successors) {
      if (predecessors.empty()) break;
      for (;;) {
        auto count = predecessors.find(x);
        if (count == predecessors.end() || count->second != 1) break;
        if (state.target == PythonVersion::Py312 && !has_instruction(graph.block(x))) {
          auto at = std::find(order.begin(), order.end(), x);
          if (at == order.end() || at + 1 == order.end()) break;
          x = *(at + 1);
          continue;
        }
        for (LinearItem& item : graph.block_mut(x)) {
          if (!item.is_instruction()) continue;
          if (unlocated(item) && !keeps_missing_location(item, state.target)) item.location = running;
          break;
        }
        break;
      }
    }
  }
}

}  // namespace

void legacy_split_exits(LegacyGraphState& state, PredecessorCounts& predecessors, const BlockGroups& groups,
                        const CopyExitBlock& copy_exit_block) {
  split_exits(state, predecessors, groups, copy_exit_block);
  propagate_lines(state, predecessors);
}

void legacy_remove_redundant_nops(LegacyGraphState& state, const BlockGroups& groups, bool remove_marked_nops) {
  BlockGraph& graph = state.graph;
  const std::vector<BasicBlockId> order = graph.emission_order();
  auto kept_by_marks = [&](const LinearItem& nop) {
    if (remove_marked_nops) return false;
    if (nop.preserves_explicit_nop()) return true;
    return state.target == PythonVersion::Py312 && nop.is_converted_pop_block();
  };
  int64_t carried_line = -1;
  for (size_t p = 0; p < order.size(); ++p) {
    BasicBlockId id = order[p];
    int64_t previous_line = -1;
    if (p > 0) {
      BasicBlockId before = order[p - 1];
      auto before_group = group_of(groups, before);
      const LinearItem* last = last_instruction(graph.block(before));
      bool ended = last != nullptr && (last->opcode == Opcode::RETURN_VALUE || last->opcode == Opcode::RETURN_CONST ||
                                       last->opcode == Opcode::RAISE_VARARGS || last->opcode == Opcode::RERAISE ||
                                       !last->has_value_operand());
      if (before_group && !ended && group_of(groups, id) == before_group) previous_line = carried_line;
    }
    ItemList& items = graph.block_mut(id);
    std::vector<ItemPosition> removed;
    for (size_t k = 0; k < items.size(); ++k) {
      LinearItem& item = items[k];
      if (!item.is_instruction()) continue;
      bool keep = true;
      if (item.is(Opcode::NOP) && !kept_by_marks(item)) {
        int64_t line = static_cast<int32_t>(item.location.line);
        size_t next = k + 1;
        while (next < items.size() && !items[next].is_instruction()) ++next;
        if (line < 0 || line == previous_line) {
          keep = false;
        } else if (next < items.size()) {
          LinearItem& following = items[next];
          if (unlocated(following)) {
            following.location = item.location;
            keep = false;
          } else if (static_cast<int32_t>(following.location.line) == line) {
            keep = false;
          }
        } else {
          const LinearItem* found = nullptr;
          for (size_t q = p + 1; q < order.size() && found == nullptr; ++q) {
            for (const LinearItem& candidate : graph.block(order[q])) {
              if (!candidate.is_instruction()) continue;
              if (candidate.is(Opcode::NOP) && unlocated(candidate) && !kept_by_marks(candidate)) continue;
              found = &candidate;
              break;
            }
          }
          if (found != nullptr && static_cast<int32_t>(found->location.line) == line) keep = false;
        }
      }
      if (!keep) {
        removed.push_back(ItemPosition{k, id});
        continue;
      }
      previous_line = static_cast<int32_t>(item.location.line);
    }
    carried_line = previous_line;
    graph.remove_items(removed);
  }
}

}  // namespace tulo::assembler::block_graph
