// Constant reachability of 3.14 and 3.15: constants that no reachable instruction loads are
// removed before the passes run, and every constant operand and recorded copy is renumbered.
#include <algorithm>

#include "assembler/compiler.h"
#include "assembler/scans.h"
#include "common/invariant.h"

namespace tulo::assembler {

namespace {

using compiler::constant::IndexMapEntry;

constexpr uint32_t kDeferredNone = 0xFFFFFFFFu;

struct Used {
  std::vector<uint8_t> flags;

  bool all_but_first() const {
    return std::all_of(flags.begin() + (flags.empty() ? 0 : 1), flags.end(), [](uint8_t f) { return f != 0; });
  }
};

// The cheap scan: straight-line code up to the first jump, or the instruction after a
// terminator. True when it saw the whole stream or every constant.
bool linear_scan(Items items, Used& used) {
  bool after_terminal = false;
  for (const LinearItem& item : items) {
    if (item.is_label()) continue;
    if (after_terminal || !item.has_value_operand()) return false;
    if (is_constant_loading(item.opcode) && item.operand < used.flags.size()) used.flags[item.operand] = 1;
    if (used.all_but_first()) return true;
    after_terminal = is_terminal(item.opcode);
  }
  return true;
}

bool tables_allow_scans(const Assembler& a) {
  return a.exception_regions.empty() && a.label_protection_map.empty() && a.exit_join_labels.empty() &&
         a.borrow_exit_links.empty() && a.pending_condition_targets.empty() && (a.binary_operation_flag & 1) == 0;
}

void mark_graph_loads(const block_graph::BlockGraph& graph, const std::vector<uint8_t>& reachable, Used& used) {
  for (block_graph::BasicBlockId id : graph.emission_order()) {
    if (!reachable[id.position()]) continue;
    for (const LinearItem& item : graph.block(id)) {
      if (!item.is_instruction() || !is_constant_loading(item.opcode)) continue;
      if (!item.has_value_operand()) {
        (void)item.oparg();  // a label or patch must be a valid one
        continue;
      }
      if (item.operand < used.flags.size()) used.flags[item.operand] = 1;
      if (used.all_but_first()) return;
    }
  }
}

bool kept(const std::vector<IndexMapEntry>& map, uint32_t index) { return index < map.size() && map[index].present; }

// The renumbered operand of a recorded LOAD_CONST copy, or none when its constant is gone.
bool renumber_copy(LinearItem& item, const std::vector<IndexMapEntry>& map) {
  if (!item.has_value_operand()) {
    (void)item.oparg();
    return false;
  }
  if (!kept(map, item.operand)) return false;
  item.set_oparg(Oparg::plain(map[item.operand].new_index));
  return true;
}

void renumber_stream_loads(std::span<LinearItem> items, const std::vector<IndexMapEntry>& map,
                           std::optional<uint32_t> none_index, const ItemList& fold_copies) {
  for (LinearItem& item : items) {
    if (!item.is(Opcode::LOAD_CONST)) continue;
    TULO_CHECK(item.has_value_operand(), "LOAD_CONST has a jump operand");
    bool owner_slot = item.recorded_unchanged();
    size_t equal_copies = 0;
    if (owner_slot) {
      equal_copies = static_cast<size_t>(std::count_if(fold_copies.begin(), fold_copies.end(),
                                                       [&](const LinearItem& copy) { return copy == item; }));
    }
    uint32_t old = item.operand;
    if (old == kDeferredNone) {
      TULO_CHECK(none_index.has_value(), "deferred None constant should be resolved");
      TULO_CHECK(kept(map, *none_index), "deferred None constant should be retained");
      item.set_oparg(Oparg::plain(map[*none_index].new_index));
    } else {
      TULO_CHECK(old < map.size(), "constant index ", old, " lies outside the constant table");
      if (!map[old].present) {
        item.opcode = Opcode::NOP;
        item.set_oparg(Oparg::plain(0));
        continue;
      }
      item.set_oparg(Oparg::plain(map[old].new_index));
    }
    TULO_CHECK(item.metadata != 0, "instruction metadata reserves zero");
    if (owner_slot) {
      if (equal_copies == 1) {
        item.jump_policy |= ir::kJumpRecordedUnchanged;
      } else {
        item.jump_policy &= static_cast<uint16_t>(~ir::kJumpRecordedUnchanged);
      }
    }
  }
}

void renumber_records(AssemblerRecords& records, const std::vector<IndexMapEntry>& map) {
  for (LinearItem& copy : records.fold_owner_slot_instructions) {
    if (!copy.is(Opcode::LOAD_CONST) || !copy.recorded_unchanged()) continue;
    if (!copy.has_value_operand()) {
      (void)copy.oparg();
      continue;
    }
    if (copy.operand == kDeferredNone || !kept(map, copy.operand)) continue;
    copy.set_oparg(Oparg::plain(map[copy.operand].new_index));
    copy.jump_policy |= ir::kJumpRecordedUnchanged;
  }
  std::erase_if(records.membership_condition_tails,
                [&](MembershipConditionTail& record) { return !renumber_copy(record.load, map); });
  std::erase_if(records.constant_load_triples, [&](ConstantLoadTriple& record) {
    return !record.load.is(Opcode::LOAD_CONST) || !renumber_copy(record.load, map);
  });
  std::erase_if(records.handler_exit_none_tests, [&](HandlerExitNoneTest& record) {
    for (LinearItem& item : record.items) {
      if (item.is(Opcode::LOAD_CONST) && !renumber_copy(item, map)) return true;
    }
    return false;
  });
}

}  // namespace

void analyze_constant_reachability(Compiler& c) {
  Assembler& a = c.assembler;
  if (!at_least(a.target(), PythonVersion::Py314)) return;
  const size_t n = c.constants.values.size();
  if (n < 2 && !a.none_constant_index) return;
  if (a.is_stream_open()) {
    a.drop_unreferenced_record_labels();
    a.prepare_records_for_graph();
  }
  Used used{std::vector<uint8_t>(n, 0)};
  if (!n) used.flags.clear();

  bool decided = false;
  if (a.closed_stream) {
    mark_graph_loads(a.closed_stream->graph, a.closed_stream->marks, used);
    decided = true;
  } else if (linear_scan(a.linear_items(), used)) {
    decided = true;
  }
  if (!decided && (a.assertion_scan_flag & 1) && tables_allow_scans(a)) {
    uint8_t answer = count_leading_instructions(a.linear_items(), a.linear_items().size(), &used.flags);
    if (answer != 2) {
      a.assertion_scan_answer = answer;
      a.linear_route_requested = answer == 1;
      decided = true;
    }
  }
  if (!decided && a.target() == PythonVersion::Py314 && a.label_counter != 0 && tables_allow_scans(a) &&
      !a.uses_next_location_pending && a.records->call_return_unwind_tails.empty() &&
      a.noted_locations.empty()) {
    decided = scan_constant_loads(a.linear_items(), &used.flags) != 2;
  }
  if (!decided) {
    block_graph::BlockGraph graph = block_graph::BlockGraph::from_items(a.take_linear_stream(), a.jump_tracked_labels);
    std::vector<uint8_t> reachable = graph.mark_reachable(a.exception_regions);
    mark_graph_loads(graph, reachable, used);
    a.closed_stream = std::make_unique<block_graph::ClosedStream>(
        block_graph::ClosedStream{std::move(graph), std::move(reachable)});
  }
  if (a.none_constant_index) {
    TULO_CHECK(*a.none_constant_index < n, "constant index ", *a.none_constant_index, " lies outside the table");
    used.flags[*a.none_constant_index] = 1;
  }

  std::vector<bool> marks(used.flags.begin(), used.flags.end());
  std::vector<IndexMapEntry> map = c.constants.retain_marked(marks);
  uint64_t base = 0;
  for (uint64_t i = 0; i < c.late_constant_base && i < map.size(); ++i) base += map[i].present;
  c.late_constant_base = base;
  auto rewrite = [&](std::vector<uint32_t>& indices) {
    std::vector<uint32_t> out;
    for (uint32_t index : indices) {
      if (kept(map, index)) out.push_back(map[index].new_index);
    }
    indices = std::move(out);
  };
  for (auto it = a.late_constant_groups.begin(); it != a.late_constant_groups.end(); ++it) rewrite(it.value());
  for (std::vector<uint32_t>& list : a.fold_admissions) rewrite(list);

  const ItemList fold_copies = a.records->fold_owner_slot_instructions;
  if (a.closed_stream) {
    block_graph::BlockGraph& graph = a.closed_stream->graph;
    for (block_graph::BasicBlockId id : graph.emission_order()) {
      renumber_stream_loads(graph.block_mut(id), map, a.none_constant_index, fold_copies);
    }
  } else {
    renumber_stream_loads(a.linear_items_mut(), map, a.none_constant_index, fold_copies);
  }
  renumber_records(*a.records, map);
  if (a.none_constant_index) a.none_constant_index = map[*a.none_constant_index].new_index;
  c.qualname_constant = compiler::constant::remap_index(c.qualname_constant, map);
}

}  // namespace tulo::assembler
