// Graph preparation on the graph route: the block graph of the unit and the tables the pass
// pipeline and the exception-owner analysis read.
#include <algorithm>

#include "assembler/passes/mod.h"
#include "common/invariant.h"

namespace tulo::assembler::passes {

namespace {

using block_graph::BasicBlockId;
using block_graph::BlockGraph;

constexpr uint32_t kDeferredNonePlaceholder = 0xFFFFFFFFu;

// The graph from a closed stream: a block holding only labels takes the block after it.
std::pair<BlockGraph, std::vector<uint8_t>> graph_from_closed_stream(block_graph::ClosedStream closed) {
  std::vector<ItemList> blocks;
  std::vector<uint8_t> marks;
  for (BasicBlockId id : closed.graph.emission_order()) {
    ItemList& items = closed.graph.block_mut(id);
    uint8_t mark = id.position() < closed.marks.size() ? closed.marks[id.position()] : 0;
    if (!blocks.empty() && !block_graph::has_instruction(blocks.back())) {
      blocks.back().insert(blocks.back().end(), items.begin(), items.end());
      marks.back() |= mark;
      continue;
    }
    blocks.push_back(std::move(items));
    marks.push_back(mark);
  }
  BlockGraph graph;
  graph.add_summary_flags(closed.graph.summary_flags());
  for (ItemList& items : blocks) graph.emission_order_mut().push_back(graph.add_block(std::move(items)));
  graph.rebuild_label_index();
  marks.resize(std::min(marks.size(), graph.block_count()));
  return {std::move(graph), std::move(marks)};
}

// The block's items after its leading labels.
std::pair<size_t, size_t> instruction_span(const ItemList& block) {
  size_t first = 0;
  while (first < block.size() && block[first].is_label()) ++first;
  return {first, block.size()};
}

bool same_depth(const LinearItem& a, const LinearItem& b) { return a.stack_depth == b.stack_depth; }

int32_t line_of(const LinearItem& item) { return static_cast<int32_t>(item.location.line); }

// Form 1 of a jump record: a RAISE-guarded exit block that only forwards to C, reached by the
// recorded jump and one None test; the recorded block jumps to C directly.
bool apply_forwarding_exit(PreparedAssembly& unit, BasicBlockId a, BasicBlockId b, const LinearItem& t,
                           const std::vector<size_t>& emission_position) {
  BlockGraph& graph = unit.graph;
  if (!unit.exception_regions.empty()) return false;
  const ItemList& block_b = graph.block(b);
  auto [first, end] = instruction_span(block_b);
  if (end - first != 1) return false;
  for (size_t k = 0; k < first; ++k) {
    Label label = block_b[k].label();
    if (!unit.records->primary_guard_labels.contains(label) || unit.assembler.jump_tracked_labels.contains(label)) {
      return false;
    }
  }
  const LinearItem& forward = block_b[first];
  if (!forward.is(Opcode::JUMP_FORWARD) || forward.oparg_kind() != OpargKind::Forward) return false;
  auto c = graph.block_of_label(forward.oparg().label());
  if (!c) return false;
  if (!forward.location.is_none() || forward.block_flags != ir::kBlockNoLocationPreserved ||
      forward.block_flags_extra != 0 || forward.jump_policy != 0 || forward.metadata_kind() != 0 ||
      forward.slot_counter() != 0 || forward.load_marks >= 64 || !same_depth(forward, t)) {
    return false;
  }
  if (t.metadata_kind() != 0) return false;
  size_t pa = emission_position[a.position()];
  size_t pb = emission_position[b.position()];
  size_t pc = emission_position[c->position()];
  if (!(pa < pb && pb < pc) || pb == 0) return false;
  const LinearItem* before = block_graph::last_instruction(graph.block(graph.emission_order()[pb - 1]));
  if (before == nullptr || before->opcode != Opcode::RAISE_VARARGS) return false;

  // Exactly two jumps into B: T itself and one None test J.
  std::vector<const LinearItem*> jumps;
  std::vector<bool> jump_is_last;
  for (BasicBlockId id : graph.emission_order()) {
    const ItemList& items = graph.block(id);
    const LinearItem* last = block_graph::last_instruction(items);
    for (const LinearItem& item : items) {
      if (!item.is_instruction() || !item.has_label_operand()) continue;
      auto target = graph.block_of_label(item.oparg().label());
      if (!target || *target != b) continue;
      jumps.push_back(&item);
      jump_is_last.push_back(&item == last);
    }
  }
  if (jumps.size() != 2) return false;
  size_t own = *jumps[0] == t ? 0 : *jumps[1] == t ? 1 : 2;
  if (own == 2) return false;
  const LinearItem* j = jumps[1 - own];
  if (!jump_is_last[1 - own]) return false;
  if (!(j->is(Opcode::POP_JUMP_IF_NONE) || j->is(Opcode::POP_JUMP_IF_NOT_NONE)) ||
      j->oparg_kind() != OpargKind::Forward) {
    return false;
  }
  if (line_of(*j) < 0 || j->location.line != t.location.line || !same_depth(*j, forward) ||
      j->slot_counter() != 0 || j->metadata_kind() != 0) {
    return false;
  }
  uint16_t hidden = j->hidden_owner_slots();
  if (hidden != 0) {
    bool templated = hidden == 3 && std::any_of(unit.records->condition_tail_records.begin(),
                                                unit.records->condition_tail_records.end(),
                                                [&](const ConditionTailRecord& r) { return r.last == *j; });
    if (!templated) return false;
  }
  Oparg target = forward.oparg();
  ItemList& items_a = graph.block_mut(a);
  for (LinearItem& item : items_a) {
    if (!item.is_instruction()) continue;
    item.retarget_oparg(target);
    break;
  }
  graph.block_mut(b)[first].block_flags &= static_cast<uint8_t>(~ir::kBlockNoLocationPreserved);
  return true;
}

// Form 2 of a jump record: B returns a constant or a local; the recorded block's first
// instruction must not be inlined into it.
bool apply_return_exit(PreparedAssembly& unit, BasicBlockId a, BasicBlockId b) {
  BlockGraph& graph = unit.graph;
  const ItemList& block_b = graph.block(b);
  auto [first, end] = instruction_span(block_b);
  size_t k = first;
  const LinearItem* nop = nullptr;
  if (k < end && block_b[k].is(Opcode::NOP)) nop = &block_b[k++];
  if (k + 2 > end) return false;
  const LinearItem& x = block_b[k];
  const LinearItem& y = block_b[k + 1];
  for (size_t r = k + 2; r < end; ++r) {
    if (!block_b[r].is_label()) return false;
  }
  if (!x.is_instruction() || !y.is(Opcode::RETURN_VALUE)) return false;
  if (nop != nullptr) {
    if (!x.is(Opcode::LOAD_CONST) || x.location != y.location || x.stack_depth != 1 || y.stack_depth != 0) {
      return false;
    }
    LinearItem reference = LinearItem::instruction(Opcode::NOP, Oparg::plain(0), x.location, 0);
    if (!(*nop == reference)) return false;
  } else if (!x.is(Opcode::LOAD_CONST) && !x.is(Opcode::LOAD_FAST)) {
    return false;
  }
  if (line_of(x) < 0 || line_of(y) < 0) return false;
  for (const LinearItem* item : {&x, &y}) {
    if (item->slot_counter() != 0 || item->hidden_owner_slots() != 0) return false;
  }
  for (LinearItem& item : graph.block_mut(a)) {
    if (!item.is_instruction()) continue;
    item.jump_policy |= ir::kJumpNoInlining;
    break;
  }
  return true;
}

void apply_jump_records(PreparedAssembly& unit, const std::vector<std::pair<Label, LinearItem>>& records) {
  BlockGraph& graph = unit.graph;
  std::vector<size_t> emission_position(graph.block_count(), SIZE_MAX);
  for (size_t p = 0; p < graph.emission_order().size(); ++p) {
    emission_position[graph.emission_order()[p].position()] = p;
  }
  for (const auto& [label, t] : records) {
    if (t.oparg_kind() != OpargKind::Forward) continue;
    auto a = graph.block_of_label(label);
    auto b = graph.block_of_label(t.oparg().label());
    if (!a || !b) continue;
    const LinearItem* last = block_graph::last_instruction(graph.block(*a));
    if (last == nullptr || !(*last == t)) continue;
    if (apply_forwarding_exit(unit, *a, *b, t, emission_position)) continue;
    apply_return_exit(unit, *a, *b);
  }
}

// Condition chains: a snapshot label's segment from the nearest guard label, with the setup
// markers bound in it, when exactly one of them is live.
void record_condition_chains(AssemblerRecords& records, const ItemList& items) {
  if (records.label_snapshots.empty() || records.chain_marker_labels.empty()) return;
  const std::vector<SetupMarker>& markers = records.setup_markers;
  bool dead_chain_marker = std::any_of(markers.begin(), markers.end(), [&](const SetupMarker& m) {
    return m.has_location != 1 && records.chain_marker_labels.contains(m.label);
  });
  bool live = std::any_of(markers.begin(), markers.end(), [](const SetupMarker& m) { return m.has_location == 1; });
  if (!dead_chain_marker || !live) return;
  for (const LabelSnapshot& snapshot : records.label_snapshots) {
    size_t count = 0;
    size_t at = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].is_label() && items[i].label() == snapshot.label) {
        ++count;
        at = i;
      }
    }
    if (count != 1 || at == 0) continue;
    if (items.size() - at < snapshot.items.size()) continue;
    if (!std::equal(snapshot.items.begin(), snapshot.items.end(), items.begin() + static_cast<std::ptrdiff_t>(at))) {
      continue;
    }
    std::optional<size_t> guard;
    for (size_t k = at; k > 0 && items[k - 1].is_label(); --k) {
      Label label = items[k - 1].label();
      if (records.secondary_guard_labels.contains(label) && records.primary_guard_labels.contains(label)) {
        guard = k - 1;
        break;
      }
    }
    if (!guard) continue;
    size_t end = at + snapshot.items.size();
    LabelSet bound;
    for (size_t i = *guard; i < end; ++i) {
      if (items[i].is_label()) bound.insert(items[i].label());
    }
    std::vector<SetupMarker> inside;
    for (const SetupMarker& marker : markers) {
      if (bound.contains(marker.label)) inside.push_back(marker);
    }
    size_t live_count = std::count_if(inside.begin(), inside.end(), [](const SetupMarker& m) { return m.has_location == 1; });
    bool dead_in_chain = std::any_of(inside.begin(), inside.end(), [&](const SetupMarker& m) {
      return m.has_location != 1 && records.chain_marker_labels.contains(m.label);
    });
    if (live_count != 1 || !dead_in_chain) continue;
    records.condition_chains.push_back(ConditionChain{
        ItemList(items.begin() + static_cast<std::ptrdiff_t>(*guard), items.begin() + static_cast<std::ptrdiff_t>(end)),
        std::move(inside), items[*guard].label(), snapshot.label});
  }
}

// Placeholder NOPs for the POP_BLOCKs of the older targets, after the labels that count them.
void insert_pop_block_holes(BlockGraph& graph, const FxHashMap<Label, uint64_t>& holes) {
  struct Insertion {
    BasicBlockId block;
    size_t position;
    uint64_t count;
    uint32_t depth;
  };
  std::vector<Insertion> insertions;
  for (BasicBlockId id : graph.emission_order()) {
    const ItemList& items = graph.block(id);
    uint32_t depth = ir::kNoStackDepth;
    for (size_t k = 0; k < items.size(); ++k) {
      if (items[k].is_instruction()) {
        depth = items[k].stack_depth;
        continue;
      }
      auto found = holes.find(items[k].label());
      if (found == holes.end() || found->second == 0) continue;
      insertions.push_back({id, k + 1, found->second, depth});
    }
  }
  for (auto it = insertions.rbegin(); it != insertions.rend(); ++it) {
    LinearItem nop = LinearItem::instruction(Opcode::NOP, Oparg::plain(0), SourceLocation::none(), it->depth,
                                             ir::kPseudoOpMarkerKind);
    nop.jump_policy = ir::kJumpNoInlining;
    nop.fusion_policy |= ir::kFusionConvertedPopBlock;
    for (uint64_t n = 0; n < it->count; ++n) graph.insert_item(it->block, it->position, nop);
  }
}

void resolve_region(ExceptionRegion& region, const FxHashMap<Label, uint64_t>& positions) {
  if (region.range_kind & 1) return;
  auto start = positions.find(region.start);
  auto end = positions.find(region.end);
  TULO_CHECK(start != positions.end() && end != positions.end(), "no entry found for key");
  region.resolved_start = start->second;
  region.resolved_end = end->second;
  region.range_kind |= 1;
}

}  // namespace

PreparedAssembly prepare_graph(Assembler assembler) {
  const PythonVersion target = assembler.target();
  std::optional<std::vector<uint8_t>> closed_marks;
  BlockGraph graph;
  if (assembler.closed_stream) {
    auto [built, marks] = graph_from_closed_stream(std::move(*assembler.closed_stream));
    assembler.closed_stream.reset();
    graph = std::move(built);
    closed_marks = std::move(marks);
  } else {
    graph = BlockGraph::from_items(assembler.take_linear_stream(), LabelSet{});
  }

  PreparedAssembly unit(std::move(assembler));
  Assembler& tables = unit.assembler;
  unit.graph = std::move(graph);
  unit.closed_block_marks = std::move(closed_marks);
  unit.records = std::move(tables.records);
  unit.exception_regions = std::move(tables.exception_regions);
  tables.exception_regions.clear();
  unit.protected_labels = std::move(tables.label_protection_map);
  tables.label_protection_map.clear();
  unit.last_label = tables.label_counter;
  unit.shallow_nesting = tables.shallow_nesting;
  unit.docstring_flag = tables.docstring_flag;
  unit.early_boolean_admissions = tables.early_boolean_admissions;
  unit.assertion_flag = tables.assertion_scan_flag & 1;
  unit.binary_operation_flag = tables.binary_operation_flag & 1;
  unit.use_next_location = tables.uses_next_location_pending;
  unit.target = target;
  AssemblerRecords& records = *unit.records;

  // Deferred None constants of the older targets.
  if ((target == PythonVersion::Py312 || target == PythonVersion::Py313) && tables.none_constant_index) {
    for (BasicBlockId id : unit.graph.emission_order()) {
      for (LinearItem& item : unit.graph.block_mut(id)) {
        if (item.is(Opcode::LOAD_CONST) && item.is_value(kDeferredNonePlaceholder)) {
          item.set_oparg(Oparg::plain(*tables.none_constant_index));
        }
      }
    }
  }

  apply_jump_records(unit, tables.labelled_forward_jumps);

  // Item positions of the bound labels (a label bound twice keeps its last position).
  FxHashMap<Label, uint64_t> positions;
  {
    uint64_t position = 0;
    for (BasicBlockId id : unit.graph.emission_order()) {
      for (const LinearItem& item : unit.graph.block(id)) {
        if (item.is_label()) positions[item.label()] = position;
        ++position;
      }
    }
  }
  std::erase_if(records.await_region_copies, [&](const ExceptionRegion& region) {
    return !positions.contains(region.original_start) || !positions.contains(region.original_end) ||
           !positions.contains(region.handler);
  });
  for (ExceptionRegion& region : unit.exception_regions) resolve_region(region, positions);
  for (ExceptionRegion& region : records.await_region_copies) resolve_region(region, positions);
  for (auto it = records.grouped_exception_regions.begin(); it != records.grouped_exception_regions.end(); ++it) {
    for (ExceptionRegion& region : it.value()) resolve_region(region, positions);
  }

  for (BasicBlockId id : unit.graph.emission_order()) {
    for (const LinearItem& item : unit.graph.block(id)) {
      if (item.is_instruction() && item.has_label_operand()) records.primary_guard_labels.insert(item.oparg().label());
    }
  }

  bool regions = !unit.exception_regions.empty() || !records.grouped_exception_regions.empty();
  bool conditions = (unit.graph.summary_flags() & block_graph::summary::kForwardTruthJump) ||
                    !records.label_snapshots.empty();
  if (regions && conditions) record_condition_chains(records, unit.graph.to_linear_items());

  if (!records.block_boundary_counts.empty()) insert_pop_block_holes(unit.graph, records.block_boundary_counts);

  unit.joined_labels = tables.separated_labels;
  for (Label label : tables.separated_join_labels) unit.joined_labels.insert(label);
  return unit;
}

}  // namespace tulo::assembler::passes
