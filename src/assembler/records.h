// The side tables of an Assembler: facts the code generator records about the code it
// emits, for the closing of the stream and the pass pipeline. Records hold copies of items,
// never references into the stream.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "assembler/ir.h"
#include "common/hash_map.h"
#include "common/source_location.h"

namespace tulo::assembler {

// A protected range of the stream and the handler CPython's exception table names for it.
struct ExceptionRegion {
  // Bit 0 set: the passes resolved the region; its current range is then given by
  // resolved_start/resolved_end (item positions). Every region created here has 0.
  uint32_t range_kind = 0;
  Label start;  // current start (the region begins at this label's marker)
  Label end;    // current end (exclusive)
  uint64_t resolved_start = 0;
  uint64_t resolved_end = 0;
  Label original_start;  // the bounds as the code generator declared them
  Label original_end;
  Label handler;
  uint32_t depth = 0;
  // The flag byte the passes own (a reworked, secondary region loses to any covering one).
  uint8_t reworked = 0;
  uint8_t lasti = 0;  // the handler receives the offset of the raising instruction

  bool operator==(const ExceptionRegion&) const = default;
};

struct SetupMarker {
  Label label;
  uint32_t has_location = 0;
  SourceLocation location;
};

struct LabelPair {
  Label first;
  Label second;
  bool operator==(const LabelPair&) const = default;
};

struct CallExitShape {
  LinearItem call;
  LinearItem pop_top;
};

struct JumpForwardTail {
  Label tail_label;
  Label target;
  LinearItem jump;
};

struct PopBlockTailPair {
  LinearItem first;
  LinearItem marker;
  Label label;
};

struct PopBlockTailTriple {
  LinearItem first;
  LinearItem pop_top;
  LinearItem marker;
  Label label;
};

struct HandlerNameCleanup {
  ItemList cleanup;
  LinearItem handler_nop;
  std::optional<LinearItem> pop_top;
  std::optional<std::array<LinearItem, 7>> plan;         // the long loop test after a `continue`
  std::optional<std::array<LinearItem, 4>> second_plan;  // the short loop test
  std::optional<LinearItem> removed_marker;
  uint64_t shape_code = 0;
  uint32_t else_label = 0;  // a Label, 0 when absent
  Label first_label;
  Label second_label;
  uint16_t shape = 0;
};

struct ItemsWithLabel {
  ItemList items;
  Label label;
};

struct FastLoadSwapShape {
  LinearItem load;
  ItemList items;  // the ten items after the load
  Label label;
};

struct PopBlockConditionWindow {
  std::optional<LinearItem> leading_nop;
  std::optional<LinearItem> middle_marker;
  LinearItem first_marker;
  LinearItem last_marker;
  LinearItem load;
  LinearItem jump;
};

struct ConstantLoadTriple {
  LinearItem first_marker;
  LinearItem second_marker;
  LinearItem load;
  Label label;
};

struct ConditionTailRecord {
  LabelList labels;
  std::optional<ItemList> following;
  LinearItem last;
  Label label;
};

struct LabelTailCopy {
  ItemList items;
  Label label;
  uint32_t first_value = 0;
  uint32_t second_value = 0;
};

struct AwaitLoop {
  ItemList handler_items;
  LinearItem send;
  LinearItem end_send;
  Label exit_label;
};

struct PassBoundary {
  SourceLocation location;  // of the `pass` statement
  uint64_t position = 0;    // the stream length when it was set
  uint64_t count = 0;       // `pass` statements recorded at that position
};

// The call, attribute and truth-test instructions, the two converted POP_BLOCK NOPs, the
// statement NOP and the conditional jump.
struct CallConditionWindow {
  Label label;
  std::array<LinearItem, 9> items;
};
struct AttributeConditionWindow {
  Label label;
  std::array<LinearItem, 7> items;
};

struct StoreTruthTestWindow {
  ItemList items;
  Label join_label;
  Label label;
  uint32_t value = 0;
};

struct OwnerlessCompoundTryNop {
  Label first;
  Label second;
  LinearItem jump;
};

struct SyntheticManagerJoin {
  uint32_t value = 0;
  LinearItem jump;
};

struct OriginalLiteralFold {
  SourceLocation location;
  Opcode opcode = Opcode::CACHE;
  uint16_t count = 0;
};

struct FinalizerBreakEntryWindow {
  LabelList labels;
  std::array<LinearItem, 4> items;  // the NOP and the first three instructions of the copy
};

struct SharedFinalizerHandlerShape {
  ItemList stretch;
  LinearItem jump;
  Label label;
};

struct CallReturnUnwindTail {
  SourceLocation location;
  ItemList items;
};

struct HandlerExitNoneTest {
  ItemList items;
  uint64_t plain_count = 0;
  Label label;
};

struct HandlerExitTail {
  Label label;
  uint32_t value = 0;
  std::array<LinearItem, 10> items;
};

struct MembershipConditionTail {
  LinearItem load;
  std::array<LinearItem, 7> window;
  Label label;
  LabelList labels;
};

struct ComparisonChainCleanup {
  Label cleanup_label;
  Label end_label;
  std::array<LinearItem, 6> items;
};

struct LabelKindEntry {
  uint32_t first = 0;
  uint32_t second = 0;
  uint32_t kind = 0;
};

struct LabelledItem {
  Label label;
  LinearItem item;
};

struct ValueItem {
  uint32_t value = 0;
  LinearItem item;
};

// An entry of the constant folder's records whose kept instruction the operand-patch check
// keeps equal to the stream.
struct ConstantFoldRecord {
  LinearItem kept_instruction;
};

// (original start, original end) of a region group, as one hash key.
inline uint64_t region_group_key(Label start, Label end) {
  return (uint64_t{start.raw()} << 32) | end.raw();
}

// The items captured after a label's own marker.
struct LabelSnapshot {
  Label label;
  ItemList items;
};

// A segment of condition code with the setup markers bound inside it.
struct ConditionChain {
  ItemList items;
  std::vector<SetupMarker> markers;
  Label guard;
  Label snapshot;
};

// A run the exception-owner analysis accepted as a region, with its anchor and guard labels
// (0 for none).
struct RegionSnapshot {
  ItemList items;
  uint32_t anchor = 0;
  uint32_t guard = 0;
};

// The items from a label to the end of the stream when a Boolean operand's exception owner
// was deferred.
struct DeferredBooleanOwner {
  Label label;
  ItemList items;
};

// Two labels and the locations of the two NOPs between them that a stream boundary must keep.
struct ProtectedNopWindow {
  Label first;
  Label second;
  SourceLocation first_nop;
  SourceLocation second_nop;
};

struct UnwindingRegion {
  ItemList items;
  Label join;
};

// A with-exit group (or two) before a None test, with what stands before it.
struct CertifiedCleanup {
  ItemList exit_group;
  std::optional<ItemList> second;            // the earlier group, or the copies before the group
  std::optional<std::array<LinearItem, 5>> handler_exit;
  std::optional<LinearItem> window_nop;
  std::optional<LinearItem> first_pop_block;
  std::optional<LinearItem> second_pop_block;
  uint64_t mode = 0;
  uint8_t flag = 0;
  std::array<std::optional<LinearItem>, 3> test;
  std::optional<LinearItem> to_bool;
  uint64_t value = 0;
  uint32_t tail = 0;
};

struct PopBlockLoadWindow {
  ItemList items;
  Label label;
};

struct HandlerReturnNoneTest {
  Label label;
  std::array<LinearItem, 6> items;
};

struct WithReturnAfterAwait {
  Label label;
  std::array<LinearItem, 10> window;
  std::array<LinearItem, 3> test;
};

struct WithExitNoneTest {
  ItemList items;
  LinearItem not_taken;
  std::array<LinearItem, 4> after;
  uint64_t before_window = 0;
  uint32_t value = 0;
};

struct ExceptNameCleanupExit {
  Label label;
  std::array<LinearItem, 5> items;
};

// The location and item index the try compiler marked as a region's owner, when active.
struct OwnerMarker {
  SourceLocation location;
  uint64_t index = 0;
  bool active = false;
};

struct AssemblerRecords {
  // --- marking and recording operations
  std::vector<SetupMarker> setup_markers;
  FxHashMap<Label, uint32_t> setup_marker_links;
  std::vector<LabelPair> region_exits;
  LabelSet region_exit_labels;
  LabelSet condition_region_exit_labels;
  std::vector<LabelPair> call_exits;
  FxHashMap<Label, CallExitShape> call_exit_shapes;
  std::vector<LabelPair> call_exit_pairs;
  FxHashMap<Label, CallExitShape> call_exit_pair_shapes;
  std::vector<LabelPair> guarded_try_else_exits;  // (condition target, exit)
  FxHashMap<Label, uint64_t> block_boundary_counts;

  // --- statement window records
  std::vector<JumpForwardTail> jump_forward_tails;
  std::vector<PopBlockTailPair> pop_block_tail_pairs;
  std::vector<PopBlockTailTriple> pop_block_tail_triples;
  std::vector<HandlerNameCleanup> handler_name_cleanups;
  std::vector<ItemsWithLabel> pop_except_swap_tails;
  std::vector<ItemsWithLabel> handler_exit_truth_tests;
  std::vector<FastLoadSwapShape> fast_load_swap_shapes;
  std::vector<PopBlockConditionWindow> pop_block_condition_windows;
  std::vector<ConstantLoadTriple> constant_load_triples;
  std::vector<ConditionTailRecord> condition_tail_records;
  std::vector<ItemsWithLabel> handler_none_test_windows;
  std::vector<CallConditionWindow> pop_block_call_condition_windows;
  std::vector<AttributeConditionWindow> pop_block_attribute_condition_windows;
  std::vector<std::array<LinearItem, 6>> pop_block_truth_test_windows;
  std::vector<ItemsWithLabel> call_statement_windows;
  std::vector<CallReturnUnwindTail> call_return_unwind_tails;
  std::vector<StoreTruthTestWindow> store_truth_test_windows;
  FxHashMap<Label, LinearItem> unlocated_pop_block_returns;
  std::vector<OwnerlessCompoundTryNop> ownerless_compound_try_nops;
  std::vector<SyntheticManagerJoin> synthetic_manager_joins;
  std::vector<LabelPair> populated_try_else_exits;  // (else start, exit target)
  std::vector<HandlerExitNoneTest> handler_exit_none_tests;
  std::vector<HandlerExitTail> handler_exit_tails;
  std::vector<MembershipConditionTail> membership_condition_tails;
  std::vector<ComparisonChainCleanup> comparison_chain_cleanups;
  std::vector<OriginalLiteralFold> original_literal_folds;
  ItemList fold_owner_slot_instructions;
  LabelSet moved_owner_slot_labels;
  std::vector<ItemList> finalizer_break_truth_tests;
  std::vector<FinalizerBreakEntryWindow> finalizer_break_entry_windows;
  std::vector<SharedFinalizerHandlerShape> shared_finalizer_handler_shapes;
  std::vector<ItemList> shared_finalizer_truth_tests;
  std::vector<ConstantFoldRecord> constant_fold_records;

  // --- labels and regions
  std::vector<LabelTailCopy> label_tail_copies;
  std::vector<ExceptionRegion> await_region_copies;
  std::vector<AwaitLoop> await_loops;
  FxOrderedMap<uint64_t, std::vector<ExceptionRegion>> grouped_exception_regions;

  // --- filled by the code generator as it binds labels and read by the shape checks
  LabelSet join_labels;           // labels bound after a NOT_TAKEN (and other joins)
  LabelSet original_join_labels;  // the same labels as the code generator bound them
  LabelSet fresh_tracked_labels;  // drawn and bound as block boundaries only
  LabelSet bound_tracked_labels;
  LabelSet held_labels;
  LabelSet match_join_labels;     // qualifying joins of `match` jumps
  LabelSet triplet_join_labels;
  LabelSet removable_exit_labels;  // loop-exit labels whose markers may be dropped
  LabelSet try_handler_labels;
  LabelSet captured_handler_cleanup_labels;
  FxHashMap<Label, SourceLocation> label_locations;
  FxHashMap<Label, LabelKindEntry> label_kinds;
  ItemList original_condition_boundaries;
  std::vector<LabelledItem> comprehension_normal_exits;
  std::vector<ValueItem> normal_comprehension_restores;
  FxHashMap<Label, ItemList> comprehension_regions;
  std::optional<PassBoundary> pass_boundary;

  // --- graph preparation and the exception-owner analysis
  LabelSet primary_guard_labels;  // every jump target, added by graph preparation
  LabelSet secondary_guard_labels;
  LabelSet chain_marker_labels;
  std::vector<LabelSnapshot> label_snapshots;
  std::vector<ConditionChain> condition_chains;
  std::vector<RegionSnapshot> region_snapshots;

  // --- marking interface
  LabelSet boolean_copy_labels;  // the label before each COPY of a Boolean operand
  std::vector<DeferredBooleanOwner> deferred_boolean_owners;
  std::vector<ProtectedNopWindow> protected_nop_windows;
  std::vector<UnwindingRegion> unwinding_region_records;
  std::vector<CertifiedCleanup> certified_cleanup_records;
  std::vector<PopBlockLoadWindow> pop_block_load_windows;
  std::vector<HandlerReturnNoneTest> handler_return_none_tests;
  std::vector<std::array<LinearItem, 4>> attribute_none_tests;
  std::vector<WithReturnAfterAwait> with_return_after_await_windows;
  std::vector<WithExitNoneTest> with_exit_none_test_windows;
  std::vector<ExceptNameCleanupExit> except_name_cleanup_exits;
  FxHashMap<uint32_t, LabelPair> call_exit_tail_labels;
  std::optional<OwnerMarker> owner_marker;
};

// Calls fn on every instruction copy the record tables hold (label items and absent optional
// copies are skipped).
void for_each_recorded_instruction(AssemblerRecords& records,
                                   const std::function<void(LinearItem&)>& fn);

// The clean-up the pipeline of 3.12 and 3.13 runs before its blocks become one item list:
// bits 9 to 11 of the metadata of every recorded instruction copy are cleared.
void rebuild_legacy_metadata(AssemblerRecords& records);

}  // namespace tulo::assembler
