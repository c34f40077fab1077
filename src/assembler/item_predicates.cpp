// Tests of single items, equality and fixed shapes, and the collectors over item slices.
#include <algorithm>

#include "assembler/assembler.h"
#include "assembler/scans.h"
#include "common/invariant.h"
#include "compiler/constant/folding.h"

namespace tulo::assembler {

namespace {

bool in_list(std::span<const Label> labels, Label label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

std::optional<Label> forward_label(const LinearItem& item) {
  if (!item.is_instruction()) return std::nullopt;
  return item.forward_target();
}

bool opcodes_are(Items items, std::initializer_list<Opcode> opcodes) {
  if (items.size() != opcodes.size()) return false;
  size_t k = 0;
  for (Opcode op : opcodes) {
    if (!items[k].is_instruction() || items[k].opcode != op) return false;
    ++k;
  }
  return true;
}

}  // namespace

bool is_constant_loading(Opcode op) {
  return op == Opcode::LOAD_CONST || op == Opcode::KW_NAMES || op == Opcode::RETURN_CONST;
}

bool is_terminal(Opcode op) { return ir::is_scope_exit(op); }

// ---------------------------------------------------------------------------------------

const LinearItem* label_operand_in_list_a(const LinearItem& item, std::span<const Label> labels) {
  if (!item.is_instruction()) return nullptr;
  auto label = item.label_operand();
  return label && in_list(labels, *label) ? &item : nullptr;
}

const LinearItem* operand_label_in_set(const LinearItem& item, std::span<const Label> labels) {
  return label_operand_in_list_a(item, labels);
}

std::optional<LinearItem> conditional_jump_target(const LinearItem& item, std::span<const Label> labels) {
  if (!item.is_instruction() || !ir::is_conditional_jump(item.opcode)) return std::nullopt;
  if (!label_operand_in_list_a(item, labels)) return std::nullopt;
  return item;
}

uint32_t conditional_jump_label(const LinearItem& item, std::span<const Label> labels) {
  if (!item.is_instruction() || !ir::is_conditional_jump(item.opcode)) return 0;
  auto label = forward_label(item);
  return label && in_list(labels, *label) ? label->raw() : 0;
}

uint32_t matches_located_conditional(const LinearItem& item, const SourceLocation& location,
                                     std::span<const Label> labels) {
  if (!item.is_instruction()) return 0;
  Opcode op = item.opcode;
  if (op != Opcode::POP_JUMP_IF_FALSE && op != Opcode::POP_JUMP_IF_NONE &&
      op != Opcode::POP_JUMP_IF_NOT_NONE) {
    return 0;
  }
  if (item.location != location) return 0;
  auto label = forward_label(item);
  return label && in_list(labels, *label) ? label->raw() : 0;
}

std::optional<LinearItem> label_operand_in_list_b(const LinearItem& item, Label label) {
  if (!item.is(Opcode::POP_JUMP_IF_FALSE)) return std::nullopt;
  auto target = forward_label(item);
  if (!target || *target != label) return std::nullopt;
  return item;
}

std::optional<LinearItem> is_jump_to(const LinearItem& item, Label label) {
  if (!item.is(Opcode::SEND)) return std::nullopt;
  auto target = forward_label(item);
  if (!target || *target != label) return std::nullopt;
  return item;
}

const LinearItem* jump_into_label_set(const LinearItem& item, const LabelSet& labels) {
  if (!item.is_instruction()) return nullptr;
  auto label = item.label_operand();
  return label && labels.contains(*label) ? &item : nullptr;
}

std::optional<LinearItem> copy_if_jump_into_label_set(const LinearItem& item, const LabelSet& labels) {
  if (!jump_into_label_set(item, labels)) return std::nullopt;
  return item;
}

const LinearItem* jump_to_label(const LinearItem& item, Label label) {
  if (!item.is_instruction()) return nullptr;
  auto target = item.label_operand();
  return target && *target == label ? &item : nullptr;
}

const LinearItem* label_item_in_set(const LinearItem& item, const LabelSet& labels) {
  return item.is_label() && labels.contains(item.label()) ? &item : nullptr;
}

// ---------------------------------------------------------------------------------------

bool same_instruction(const LinearItem& a, const LinearItem& b) { return a.same_except_bool_sequence(b); }

bool pairwise_items_equal(Items a, Items b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (!same_instruction(a[k], b[k])) return false;
  }
  return true;
}

bool match_21_item_window(Items items, const std::array<LinearItem, 21>& expected) {
  return pairwise_items_equal(items, expected);
}

bool opcode_sequence_10(Items items, const std::array<Opcode, 10>& pattern) {
  if (items.size() != 10) return false;
  for (size_t k = 0; k < 10; ++k) {
    if (!items[k].is_instruction() || items[k].opcode != pattern[k]) return false;
  }
  return true;
}

bool is_constant_call_statement(Items items) {
  return opcodes_are(items, {Opcode::LOAD_CONST, Opcode::LOAD_CONST, Opcode::LOAD_CONST, Opcode::CALL,
                             Opcode::POP_TOP});
}

bool is_handler_name_cleanup(Items items) {
  return opcodes_are(items, {Opcode::POP_EXCEPT, Opcode::LOAD_CONST, Opcode::STORE_FAST, Opcode::DELETE_FAST});
}

bool u32_slice_contains(std::span<const uint32_t> values, uint32_t value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

bool all_pop_top_zero(Items items) {
  return std::all_of(items.begin(), items.end(),
                     [](const LinearItem& item) { return item.is(Opcode::POP_TOP) && item.is_value(0); });
}

bool pair_fuses(const LinearItem& a, const LinearItem& b) {
  if (a.fusion_policy & ir::kFusionNoFusionWithNext) return false;
  if (a.barrier() != 0) return false;
  if (b.fusion_policy & ir::kFusionNoFusionWithPrevious) return false;
  if (!a.has_value_operand() || !b.has_value_operand()) return false;
  if ((a.operand | b.operand) >= 16) return false;
  if (a.location.line != b.location.line) return false;
  if (a.opcode == Opcode::STORE_FAST && b.opcode == Opcode::STORE_FAST && a.operand == b.operand) {
    return false;
  }
  switch (a.opcode) {
    case Opcode::LOAD_FAST:
      return b.opcode == Opcode::LOAD_FAST;
    case Opcode::LOAD_FAST_BORROW:
      return b.opcode == Opcode::LOAD_FAST_BORROW;
    case Opcode::STORE_FAST:
      return b.opcode == Opcode::LOAD_FAST || b.opcode == Opcode::LOAD_FAST_BORROW ||
             b.opcode == Opcode::LOAD_FAST_CHECK || b.opcode == Opcode::STORE_FAST;
    default:
      return false;
  }
}

bool is_undecided_conditional_chain(const python::Expr& expression) {
  using compiler::constant::StaticTruth;
  const python::Expr* current = &expression;
  for (;;) {
    const auto* conditional = current->if_is<python::IfExp>();
    if (conditional == nullptr) return true;
    const python::Expr& test = *conditional->test;
    bool undecided = test.is<python::Tuple>() ||
                     compiler::constant::expression_truthiness(test) == StaticTruth::Unknown;
    if (!undecided || !is_undecided_conditional_chain(*conditional->body)) return false;
    current = conditional->orelse;
  }
}

// ---------------------------------------------------------------------------------------

ItemList collect_slice_instructions(Items items) {
  ItemList out;
  out.reserve(4);
  for (const LinearItem& item : items) {
    if (item.is_instruction()) out.push_back(item);
  }
  return out;
}

ItemList collect_item_records(Items items, size_t n) {
  ItemList out;
  out.reserve(4);
  for (const LinearItem& item : items) {
    if (out.size() == n) break;
    if (item.is_instruction()) out.push_back(item);
  }
  return out;
}

std::vector<std::pair<uint64_t, LinearItem>> collect_records_c(Items items, size_t n, uint64_t base) {
  std::vector<std::pair<uint64_t, LinearItem>> out;
  out.reserve(4);
  for (size_t k = 0; k < items.size() && out.size() < n; ++k) {
    if (items[k].is_instruction()) out.emplace_back(base + k, items[k]);
  }
  return out;
}

std::vector<const LinearItem*> collect_items_tail(Items items) {
  std::vector<const LinearItem*> out;
  out.reserve(4);
  for (const LinearItem& item : items) {
    if (item.is_instruction()) out.push_back(&item);
  }
  return out;
}

ItemList collect_via_b(Items items, const LabelSet& labels) {
  ItemList out;
  out.reserve(4);
  for (const LinearItem& item : items) {
    if (jump_into_label_set(item, labels)) out.push_back(item);
  }
  return out;
}

std::vector<const LinearItem*> collect_jumps_to_labels(Items items, std::span<const Label> labels) {
  std::vector<const LinearItem*> out;
  out.reserve(4);
  for (const LinearItem& item : items) {
    if (label_operand_in_list_a(item, labels)) out.push_back(&item);
  }
  return out;
}

LabelList collect_label_ids(Items items) {
  LabelList out;
  out.reserve(4);
  for (const LinearItem& item : items) {
    if (item.is_label() && item.label().raw() != 0) out.push_back(item.label());
  }
  return out;
}

LabelList collect_trailing_labels(Items items) {
  LabelList out;
  out.reserve(4);
  for (size_t k = items.size(); k > 0; --k) {
    const LinearItem& item = items[k - 1];
    if (!item.is_label() || item.label().raw() == 0) break;
    out.push_back(item.label());
  }
  return out;
}

LabelList collect_label_run(Items items, size_t position, std::optional<Label> first) {
  LabelList out;
  out.reserve(4);
  if (first) out.push_back(*first);
  TULO_CHECK(position <= items.size(), "label run position ", position, " lies beyond the stream");
  for (size_t k = position; k > 0; --k) {
    if (!items[k - 1].is_label()) break;
    out.push_back(items[k - 1].label());
  }
  return out;
}

LabelList collect_records_d(Items items) {
  LabelList out;
  out.reserve(items.size());
  for (const LinearItem& item : items) {
    TULO_CHECK(item.is_label(), "entered unreachable code: a label run holds only labels");
    out.push_back(item.label());
  }
  return out;
}

std::vector<const ExceptionRegion*> collect_pairs(const std::vector<ExceptionRegion>& regions,
                                                  std::span<const Label> labels) {
  std::vector<const ExceptionRegion*> out;
  for (const ExceptionRegion& region : regions) {
    if (in_list(labels, region.start) || in_list(labels, region.end) || in_list(labels, region.handler)) {
      out.push_back(&region);
    }
  }
  return out;
}

std::vector<const ExceptionRegion*> collect_records_a(const std::vector<ExceptionRegion>& regions,
                                                      const std::array<Label, 15>& labels) {
  return collect_pairs(regions, labels);
}

std::vector<KeyedLocationRecord> collect_records_b(const std::vector<KeyedLocationRecord>& records,
                                                   uint32_t key) {
  std::vector<KeyedLocationRecord> out;
  for (const KeyedLocationRecord& record : records) {
    if (record.key != key) continue;
    if (record.value == 0xFFFFFFFFu) break;
    out.push_back(record);
  }
  return out;
}

// ---------------------------------------------------------------------------------------

LinearItem remove_second_item(ItemList& items) {
  TULO_CHECK(items.size() >= 2, "removing the second item requires two items");
  LinearItem removed = items[1];
  TULO_CHECK(removed.is_instruction(), "the removed second item is an instruction");
  items.erase(items.begin() + 1);
  return removed;
}

bool migrate_handle(InstructionSnapshot& snapshot, EmissionStreamId old_stream,
                    EmissionStreamId new_stream, size_t bound, Items items) {
  if (snapshot.stream != old_stream || snapshot.index >= bound || snapshot.index >= items.size()) {
    return false;
  }
  if (!same_instruction(items[snapshot.index], snapshot.item)) return false;
  snapshot.stream = new_stream;
  return true;
}

bool keep_label_pair(const LabelPair& pair, const FxHashMap<Label, size_t>& positions, Items items,
                     size_t target_position) {
  auto first = positions.find(pair.first);
  auto second = positions.find(pair.second);
  if (first == positions.end() || second == positions.end()) return true;
  if (second->second != first->second + 1) return true;
  if (first->second >= items.size()) return true;
  const LinearItem& item = items[first->second];
  if (!item.is(Opcode::JUMP_FORWARD) || !(item.fusion_policy & ir::kFusionAuthoredBreakJump) ||
      item.oparg_kind() != OpargKind::Forward) {
    return true;
  }
  auto target = positions.find(item.oparg().label());
  return target == positions.end() || target->second != target_position;
}

std::vector<LabelPair> collect_via_a(const std::vector<LabelPair>& pairs,
                                     const FxHashMap<Label, size_t>& positions, Items items,
                                     size_t target_position) {
  std::vector<LabelPair> out;
  for (const LabelPair& pair : pairs) {
    if (keep_label_pair(pair, positions, items, target_position)) out.push_back(pair);
  }
  return out;
}

bool trailing_label_try_fold(Items items, Label skipped, const LabelSet& a, const LabelSet& b) {
  for (size_t k = items.size(); k > 0; --k) {
    const LinearItem& item = items[k - 1];
    if (!item.is_label() || item.label().raw() == 0) return true;
    Label label = item.label();
    if (label != skipped && a.contains(label) && b.contains(label)) return true;
  }
  return false;
}

}  // namespace tulo::assembler
