// Pure tests, collectors and window scans over items and item slices, shared by the marking
// operations, the finishing of a unit and the passes. Nothing here changes the stream except
// remove_second_item.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "assembler/ir.h"
#include "assembler/records.h"
#include "common/hash_map.h"
#include "common/python_version.h"
#include "python/ast.h"

namespace tulo::assembler {

struct InstructionSnapshot;

// ---------------------------------------------------------------------------------------
// Tests of one item

// An instruction with a label operand in the list (either direction).
const LinearItem* label_operand_in_list_a(const LinearItem& item, std::span<const Label> labels);
const LinearItem* operand_label_in_set(const LinearItem& item, std::span<const Label> labels);
// POP_JUMP_IF_* with a label operand in the list.
std::optional<LinearItem> conditional_jump_target(const LinearItem& item, std::span<const Label> labels);
// POP_JUMP_IF_* with a Forward label in the list: the label, 0 otherwise.
uint32_t conditional_jump_label(const LinearItem& item, std::span<const Label> labels);
// POP_JUMP_IF_FALSE, _NONE or _NOT_NONE exactly at the location with a Forward label in the
// list: the label, 0 otherwise.
uint32_t matches_located_conditional(const LinearItem& item, const SourceLocation& location,
                                     std::span<const Label> labels);
// POP_JUMP_IF_FALSE with a Forward operand to the label.
std::optional<LinearItem> label_operand_in_list_b(const LinearItem& item, Label label);
// SEND with a Forward operand to the label.
std::optional<LinearItem> is_jump_to(const LinearItem& item, Label label);
const LinearItem* jump_into_label_set(const LinearItem& item, const LabelSet& labels);
std::optional<LinearItem> copy_if_jump_into_label_set(const LinearItem& item, const LabelSet& labels);
const LinearItem* jump_to_label(const LinearItem& item, Label label);
const LinearItem* label_item_in_set(const LinearItem& item, const LabelSet& labels);
inline bool label_set_contains(Label label, const LabelSet& labels) { return labels.contains(label); }

// ---------------------------------------------------------------------------------------
// Equality and fixed shapes

// Every field equal but the Boolean admission byte.
bool same_instruction(const LinearItem& a, const LinearItem& b);
template <typename Record, typename Project>
bool same_as_record(const LinearItem& item, const Record& record, Project project) {
  return same_instruction(item, project(record));
}
bool pairwise_items_equal(Items a, Items b);
bool match_21_item_window(Items items, const std::array<LinearItem, 21>& expected);
bool opcode_sequence_10(Items items, const std::array<Opcode, 10>& pattern);
// LOAD_CONST, LOAD_CONST, LOAD_CONST, CALL, POP_TOP.
bool is_constant_call_statement(Items items);
// POP_EXCEPT, LOAD_CONST, STORE_FAST, DELETE_FAST.
bool is_handler_name_cleanup(Items items);
bool u32_slice_contains(std::span<const uint32_t> values, uint32_t value);
bool all_pop_top_zero(Items items);
// Whether two consecutive instructions may form a superinstruction (the prediction made at
// emission time).
bool pair_fuses(const LinearItem& a, const LinearItem& b);
// A chain of conditional expressions none of whose tests has a static truth value.
bool is_undecided_conditional_chain(const python::Expr& expression);

// ---------------------------------------------------------------------------------------
// Collectors (slice order unless stated)

ItemList collect_slice_instructions(Items items);
// Copies of the next n instructions (labels skipped).
ItemList collect_item_records(Items items, size_t n);
// (base + index, copy) of the next n instructions.
std::vector<std::pair<uint64_t, LinearItem>> collect_records_c(Items items, size_t n, uint64_t base);
std::vector<const LinearItem*> collect_items_tail(Items items);
ItemList collect_via_b(Items items, const LabelSet& labels);
std::vector<const LinearItem*> collect_jumps_to_labels(Items items, std::span<const Label> labels);
// The labels of the label markers (label 0 skipped).
LabelList collect_label_ids(Items items);
// The labels of the run of markers ending the slice, last first; stops at an instruction or
// label 0.
LabelList collect_trailing_labels(Items items);
// `first` (when present) followed by the labels of the run directly before `position`, nearest
// first.
LabelList collect_label_run(Items items, size_t position, std::optional<Label> first);
// The labels of a slice of label markers only.
LabelList collect_records_d(Items items);
std::vector<const ExceptionRegion*> collect_pairs(const std::vector<ExceptionRegion>& regions,
                                                  std::span<const Label> labels);
std::vector<const ExceptionRegion*> collect_records_a(const std::vector<ExceptionRegion>& regions,
                                                      const std::array<Label, 15>& labels);
struct KeyedLocationRecord {
  uint32_t key = 0;
  uint32_t value = 0;
  SourceLocation location;
};
std::vector<KeyedLocationRecord> collect_records_b(const std::vector<KeyedLocationRecord>& records,
                                                   uint32_t key);

// ---------------------------------------------------------------------------------------
// Small operations

// Removes and returns the second item, which must be an instruction.
LinearItem remove_second_item(ItemList& items);
// Carries a remembered instruction into a new emission stream when it still describes the
// unchanged instruction below `bound`.
bool migrate_handle(InstructionSnapshot& snapshot, EmissionStreamId old_stream,
                    EmissionStreamId new_stream, size_t bound, Items items);
// Whether a (label, label) pair stays: false only when the pair's labels stand at consecutive
// positions and the item at the first is an authored break JUMP_FORWARD whose label sits at
// `target_position`.
bool keep_label_pair(const LabelPair& pair, const FxHashMap<Label, size_t>& positions, Items items,
                     size_t target_position);
std::vector<LabelPair> collect_via_a(const std::vector<LabelPair>& pairs,
                                     const FxHashMap<Label, size_t>& positions, Items items,
                                     size_t target_position);
bool trailing_label_try_fold(Items items, Label skipped, const LabelSet& a, const LabelSet& b);

// ---------------------------------------------------------------------------------------
// Window scans of the passes

// pushes - pops of one instruction on the target.
int64_t net_stack_effect(Opcode opcode, PythonVersion target, uint32_t oparg);

struct SwapWindow {
  size_t store_start = 0;
  size_t store_count = 0;
  size_t swap_count = 0;
  size_t extra_slots = 0;
  size_t rotations = 0;
};
// A SWAP rotation after an unpack (or a single rotation) at the head of the slice.
std::optional<SwapWindow> scan_window_swaps(Items items);
// The unpack-and-store window of six instructions: 1 or 2, or none.
std::optional<uint8_t> match_unpack_store_window(Items window);
// After leading labels: LOAD_CONST, LOAD_CONST, SWAP 2, STORE_FAST a, STORE_FAST b on one line.
std::optional<std::array<LinearItem, 5>> match_constant_pair_swap_store(Items items);
// 0, 1 or 2 (undecided): a straight run of assertion guards ending in a terminal.
uint8_t count_leading_instructions(Items items, size_t end, std::vector<uint8_t>* used);
// 0, 1 or 2 (undecided): straight-line code whose forward conditional jumps skip code that ends
// in a terminal or rejoins at the target.
uint8_t scan_constant_loads(Items items, std::vector<uint8_t>* used);
// The used-constant flags of the constant loads in the reachable blocks.
std::vector<uint8_t> mark_reachable_constant_loads(const std::vector<ItemList>& blocks,
                                                   std::span<const uint32_t> reachable_ids,
                                                   std::span<const uint8_t> mask,
                                                   size_t constant_count);

// Constant-loading opcodes: LOAD_CONST and the older targets' KW_NAMES and RETURN_CONST.
bool is_constant_loading(Opcode op);
// RETURN_VALUE, RAISE_VARARGS, RERAISE and RETURN_CONST.
bool is_terminal(Opcode op);

}  // namespace tulo::assembler
