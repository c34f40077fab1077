// The instruction IR: one fixed-size record per instruction or label marker, from emission
// until the final layout writes the bytes. The code generator, the block graph, the passes
// and the layout all move the same `LinearItem`s around by value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/hash_map.h"
#include "common/invariant.h"
#include "common/source_location.h"
#include "common/typed_index.h"
#include "target/opcode.h"

namespace tulo::assembler::ir {

// ---------------------------------------------------------------------------------------
// Typed indices

struct LabelTag {
  static constexpr const char* kName = "label";
};
struct OperandPatchTag {
  static constexpr const char* kName = "operand patch";
};
struct FoldRecordTag {
  static constexpr const char* kName = "fold record";
};

// A jump target within one unit; 1-based, 0 is never a label.
using Label = OneBasedIndex<LabelTag>;
// A deferred operand, resolved when the unit is finished.
using OperandPatchId = OneBasedIndex<OperandPatchTag>;
// The admission list of a folded constant.
using FoldRecordId = OneBasedIndex<FoldRecordTag>;

using LabelSet = FxHashSet<Label>;
using LabelList = std::vector<Label>;

// The number of an emission stream, unique within a run (drawn from a process-wide counter).
using EmissionStreamId = uint64_t;

// ---------------------------------------------------------------------------------------
// Opcodes: see target/opcode.h.

using target::Opcode;
using target::opcode_from_name;
using target::opcode_name;
using target::raw;

// RAISE_VARARGS, RERAISE, RETURN_CONST (3.12/3.13) and RETURN_VALUE: the scope exits.
constexpr bool is_scope_exit(Opcode op) {
  return op == Opcode::RAISE_VARARGS || op == Opcode::RERAISE || op == Opcode::RETURN_CONST ||
         op == Opcode::RETURN_VALUE;
}
constexpr bool is_unconditional_jump(Opcode op) {
  return op == Opcode::JUMP_BACKWARD || op == Opcode::JUMP_BACKWARD_NO_INTERRUPT ||
         op == Opcode::JUMP_FORWARD;
}
// POP_JUMP_IF_FALSE, POP_JUMP_IF_NONE, POP_JUMP_IF_NOT_NONE, POP_JUMP_IF_TRUE.
constexpr bool is_conditional_jump(Opcode op) {
  return raw(op) >= raw(Opcode::POP_JUMP_IF_FALSE) && raw(op) <= raw(Opcode::POP_JUMP_IF_TRUE);
}
// An instruction that never falls through: an unconditional jump or a scope exit.
constexpr bool is_unconditional_transfer(Opcode op) {
  return is_unconditional_jump(op) || is_scope_exit(op);
}
constexpr bool is_constant_load(Opcode op) {
  return op == Opcode::LOAD_COMMON_CONSTANT || op == Opcode::LOAD_CONST ||
         op == Opcode::LOAD_SMALL_INT;
}

// ---------------------------------------------------------------------------------------
// Operands

enum class OpargKind : uint8_t { Value = 0, Deferred = 1, Forward = 2, Backward = 3 };

// The operand of an instruction. For Deferred, Forward and Backward `value` is the raw id
// (1-based); the item stores it packed as id - 1.
struct Oparg {
  OpargKind kind = OpargKind::Value;
  uint32_t value = 0;

  static constexpr Oparg plain(uint32_t v) { return {OpargKind::Value, v}; }
  static Oparg deferred(OperandPatchId id) { return {OpargKind::Deferred, id.raw()}; }
  static Oparg forward(Label label) { return {OpargKind::Forward, label.raw()}; }
  static Oparg backward(Label label) { return {OpargKind::Backward, label.raw()}; }

  // Decodes a stored operand; a label or patch payload of 0xFFFFFFFF stops the process.
  static Oparg from_packed(uint32_t payload, uint8_t kind_byte) {
    auto kind = static_cast<OpargKind>((kind_byte >> 2) & 3);
    if (kind == OpargKind::Value) return {kind, payload};
    TULO_CHECK(payload != 0xFFFFFFFFu, "assertion failed: value <= Self::MAX_VALUE");
    return {kind, payload + 1};
  }

  constexpr bool is_value() const { return kind == OpargKind::Value; }
  constexpr bool is_label() const {
    return kind == OpargKind::Forward || kind == OpargKind::Backward;
  }
  Label label() const { return Label::from_raw(value); }
  OperandPatchId patch() const { return OperandPatchId::from_raw(value); }
  constexpr uint32_t packed_payload() const { return kind == OpargKind::Value ? value : value - 1; }

  constexpr bool operator==(const Oparg&) const = default;
};

// ---------------------------------------------------------------------------------------
// Instruction metadata: bits 0-4 kind + 1 (kinds 0..22), bits 5-7 the original-block slot
// counter (0..4), bit 8 unconditional inline metadata, bits 9-11 flags the legacy pipeline
// clears, bit 12 cleared whenever the operand, kind or slot counter changes; never 0.

inline constexpr uint16_t kMetadataKindMask = 0x001F;
inline constexpr uint16_t kMetadataSlotMask = 0x00E0;
inline constexpr uint16_t kMetadataUnconditionalInline = 0x0100;  // unconditional_inline_metadata
inline constexpr uint16_t kMetadataLegacyFlags = 0x0E00;
inline constexpr uint16_t kMetadataChangeBit = 0x1000;
inline constexpr uint16_t kMetadataMergeDropped = 0x2000;
inline constexpr uint8_t kMaxMetadataKind = 22;
inline constexpr uint8_t kMaxSlotCounter = 4;
// The pseudo-operation marker kind (a converted POP_BLOCK NOP and friends).
inline constexpr uint8_t kPseudoOpMarkerKind = 8;

// The kind of a stored word; stops on a field outside 1..23.
uint8_t metadata_kind(uint16_t word);
// The slot counter of a stored word; stops on a counter above 4.
uint8_t metadata_slots(uint16_t word);
// A word with the given kind and counter and no flags.
constexpr uint16_t make_metadata(uint8_t kind, uint8_t slots = 0) {
  return static_cast<uint16_t>((kind + 1) | (slots << 5));
}

// The kind grid: three rows and seven columns, plus kinds 21 (row 0, column 0) and 22
// (row 2, column 3). Callers check that the kind is at most 22.
uint8_t metadata_kind_row(uint8_t kind);
uint8_t metadata_kind_column(uint8_t kind);
// The grid kind of a (row, column) cell; never 21 or 22.
uint8_t metadata_kind_compose(uint8_t row, uint8_t column);

// ---------------------------------------------------------------------------------------
// Mark bits of a LinearItem, by field.

// load_marks (bits 6-15: hidden_exception_owner_slots, 0..1023).
inline constexpr uint16_t kLoadRestrictedBorrow = 0x01;
inline constexpr uint16_t kLoadNoBorrow = 0x02;
inline constexpr uint16_t kLoadMaybeNullRestore = 0x04;         // maybe_null_restore
inline constexpr uint16_t kLoadConditionMode = 0x08;            // extra load-mark mode
inline constexpr uint16_t kLoadPostAnalysisClosure = 0x10;      // post_analysis_closure_load
inline constexpr uint16_t kLoadInitialized = 0x20;              // initialized_load
inline constexpr uint16_t kLoadFlagMask = 0x3F;
inline constexpr uint16_t kMaxHiddenOwnerSlots = 1023;

// block_flags (bits 6-7: the two-bit barrier field, borrow_fallthrough).
inline constexpr uint8_t kBlockInlineAllowed = 0x01;                 // inline_allowed
inline constexpr uint8_t kBlockTryExit = 0x02;
inline constexpr uint8_t kBlockArtificialEvalBreak = 0x04;           // artificial_eval_break
inline constexpr uint8_t kBlockInheritsPredecessorLocation = 0x08;   // inherits_predecessor_location
inline constexpr uint8_t kBlockConditionJump = 0x10;                 // cleared on retargeting
inline constexpr uint8_t kBlockNoLocationPreserved = 0x20;           // no_location_preserved
inline constexpr uint8_t kBlockBarrierShift = 6;

// jump_policy (bits 0-1: the NOP-retention state, `interruptible`).
inline constexpr uint16_t kJumpRetentionMask = 0x0003;
inline constexpr uint16_t kJumpNoInlining = 0x0004;                  // no_jump_inlining
inline constexpr uint16_t kJumpNoThreadingThroughTarget = 0x0008;    // no_threading_through_target
inline constexpr uint16_t kJumpDefersRedundantRemoval = 0x0010;      // defers_redundant_removal
inline constexpr uint16_t kJumpPreservesNopAfterThreading = 0x0020;  // preserves_nop_after_threading
inline constexpr uint16_t kJumpEmptyBorrowedLoadBlock = 0x0040;      // empty_borrowed_load_block
inline constexpr uint16_t kJumpPreservesExplicitNop = 0x0080;        // preserves_explicit_nop
inline constexpr uint16_t kJumpNormalizedConditionalBackedge = 0x0100;
inline constexpr uint16_t kJumpNoBorrowedLoadThreading = 0x0200;
inline constexpr uint16_t kJumpOriginalEmptyJoin = 0x0400;           // is_original_empty_join
inline constexpr uint16_t kJumpOriginalSharedEmptyJoin = 0x0800;
inline constexpr uint16_t kJumpRecordedUnchanged = 0x1000;           // recorded_unchanged
inline constexpr uint16_t kJumpAuthoredPass = 0x2000;
inline constexpr uint16_t kJumpMatchOperand = 0x4000;                // set by `match`
inline constexpr uint16_t kJumpAuthoredBranchMarker = 0x8000;        // authored_branch_marker

// fusion_policy (bits 2-3: the operand kind).
inline constexpr uint8_t kFusionNoFusionWithPrevious = 0x01;
inline constexpr uint8_t kFusionNoFusionWithNext = 0x02;
inline constexpr uint8_t kFusionOperandKindMask = 0x0C;
inline constexpr uint8_t kFusionAuthoredBreakJump = 0x10;           // statement-exit JUMP_FORWARD
inline constexpr uint8_t kFusionTransitiveSmallExitInlining = 0x20;
inline constexpr uint8_t kFusionUsesNextLocation = 0x40;
inline constexpr uint8_t kFusionConvertedPopBlock = 0x80;            // is_converted_pop_block

inline constexpr uint8_t kLabelMarkerTag = 0xFF;
inline constexpr uint32_t kNoStackDepth = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------------------
// LinearItem: a label marker (item_tag 0xFF, the label in the first word) or an instruction.

struct LinearItem {
  SourceLocation location;        // in a label marker, `location.line` holds the label
  uint32_t operand = 0;           // packed operand payload
  uint32_t stack_depth = kNoStackDepth;  // depth after the instruction; all ones: not recorded
  uint32_t fold_record = 0;       // FoldRecordId, 0 for none
  uint16_t load_marks = 0;
  uint8_t block_flags = 0;
  uint8_t block_flags_extra = 0;  // auxiliary mark byte; 0 and 255 mean none
  uint16_t jump_policy = 0;
  uint16_t metadata = 1;
  Opcode opcode = Opcode::CACHE;
  uint8_t fusion_policy = 0;
  uint8_t item_tag = 0;
  uint8_t bool_sequence = 0;      // 0 empty, 1 (true), 2 (false), 3 (true, false), 4 (false, true)

  // --- construction
  static LinearItem marker(Label label) {
    LinearItem item;
    item.location = SourceLocation{label.raw(), 0, 0, 0};
    item.stack_depth = 0;
    item.metadata = 0;
    item.item_tag = kLabelMarkerTag;
    return item;
  }
  // A plain instruction: no marks, kind 0 unless given.
  static LinearItem instruction(Opcode opcode, Oparg oparg, SourceLocation location,
                                uint32_t stack_depth = kNoStackDepth, uint8_t kind = 0) {
    LinearItem item;
    item.location = location;
    item.operand = oparg.packed_payload();
    item.stack_depth = stack_depth;
    item.metadata = make_metadata(kind);
    item.opcode = opcode;
    item.fusion_policy = static_cast<uint8_t>(static_cast<uint8_t>(oparg.kind) << 2);
    return item;
  }

  // --- form
  bool is_label() const { return item_tag == kLabelMarkerTag; }
  bool is_instruction() const { return item_tag != kLabelMarkerTag; }
  Label label() const { return Label::from_raw(location.line); }
  bool is(Opcode op) const { return is_instruction() && opcode == op; }

  // --- operand
  OpargKind oparg_kind() const { return static_cast<OpargKind>((fusion_policy >> 2) & 3); }
  Oparg oparg() const { return Oparg::from_packed(operand, fusion_policy); }
  bool has_value_operand() const { return oparg_kind() == OpargKind::Value; }
  bool has_label_operand() const {
    OpargKind k = oparg_kind();
    return k == OpargKind::Forward || k == OpargKind::Backward;
  }
  bool is_value(uint32_t v) const { return has_value_operand() && operand == v; }
  // The target of a Forward or Backward operand (decoded with the range check).
  std::optional<Label> label_operand() const {
    if (!has_label_operand()) return std::nullopt;
    return oparg().label();
  }
  std::optional<Label> forward_target() const {
    if (oparg_kind() != OpargKind::Forward) return std::nullopt;
    return oparg().label();
  }
  bool jumps_to(Label target) const {
    return is_instruction() && has_label_operand() && oparg().value == target.raw();
  }

  // --- marks
  uint16_t hidden_owner_slots() const { return load_marks >> 6; }
  uint8_t metadata_kind() const { return ir::metadata_kind(metadata); }
  uint8_t slot_counter() const { return ir::metadata_slots(metadata); }
  uint8_t nop_retention() const { return jump_policy & kJumpRetentionMask; }  // `interruptible`
  uint8_t barrier() const { return block_flags >> kBlockBarrierShift; }        // borrow_fallthrough
  bool has_line() const { return location.has_line(); }
  bool has_stack_depth() const { return stack_depth != kNoStackDepth; }
  bool is_converted_pop_block() const { return fusion_policy & kFusionConvertedPopBlock; }
  bool preserves_explicit_nop() const { return jump_policy & kJumpPreservesExplicitNop; }
  bool defers_redundant_removal() const { return jump_policy & kJumpDefersRedundantRemoval; }
  bool preserves_nop_after_threading() const {
    return jump_policy & kJumpPreservesNopAfterThreading;
  }
  bool is_original_empty_join() const { return jump_policy & kJumpOriginalEmptyJoin; }
  bool recorded_unchanged() const { return jump_policy & kJumpRecordedUnchanged; }
  // The flag bits of fusion_policy without the operand kind.
  uint8_t fusion_marks() const { return fusion_policy & ~kFusionOperandKindMask; }

  // --- changes (each keeps the record-equality bookkeeping of the passes)
  // Stores an operand; a changed one clears recorded_unchanged, the `match` mark and the
  // metadata change bit.
  void set_oparg(Oparg oparg);
  // The passes' variant: also resets a NOP-retention state of 2 (unless an authored `pass`
  // jump) and clears the condition-jump mark of block_flags.
  void retarget_oparg(Oparg oparg);
  // Recomposes the kind from its column and a new row (selectors 0, 1, 2).
  void set_metadata_row(uint8_t selector);
  // Sets the kind; a changed kind clears recorded_unchanged and the metadata change bit.
  void set_metadata_kind(uint8_t kind);
  // Adds n to the slot counter, saturating at 4.
  void add_original_block_slots(uint8_t n);
  // Sets the hidden owner slots count (at most 1023), keeping the six flag bits.
  void set_hidden_owner_slots(uint16_t count) {
    load_marks = static_cast<uint16_t>((load_marks & kLoadFlagMask) | (count << 6));
  }
  void set_barrier(uint8_t value) {
    block_flags = static_cast<uint8_t>((block_flags & 0x3F) | (value << kBlockBarrierShift));
  }
  void set_nop_retention(uint8_t state) {
    jump_policy = static_cast<uint16_t>((jump_policy & ~kJumpRetentionMask) | (state & 3));
  }
  // Requires an original empty join with both NOP-retention marks; clears the two marks.
  void clear_nop_retention_marks();

  // Every field equal (label markers: equal labels).
  bool operator==(const LinearItem& other) const;
  // Every field but bool_sequence.
  bool same_except_bool_sequence(const LinearItem& other) const;
};

static_assert(sizeof(LinearItem) == 40, "LinearItem stays 40 bytes");

using ItemList = std::vector<LinearItem>;
using Items = std::span<const LinearItem>;

// The merge of two fused instructions into one with the given opcode and value operand.
LinearItem merge_instruction_metadata(Opcode opcode, uint32_t oparg, const LinearItem& first,
                                      const LinearItem& second);
// Clears bits 9-11 of the metadata of one stored instruction (legacy pipeline clean-up);
// stops when the word would become 0.
void clear_legacy_metadata_flags(LinearItem& item);

// ---------------------------------------------------------------------------------------
// Item predicates (each walks its items in order and stops at the first that decides).

bool all_at_location(Items items, const SourceLocation& location);
bool any_location_differs(Items items, const SourceLocation& location);
bool any_located_or_slotted(Items items);
bool any_marked(Items items);
bool any_not_converted_pop_block_marker(Items items);
bool find_jump_to(Items items, Label label);
bool find_jump_to_label(Items items, std::span<const Label> labels);
// Backwards from the end over label markers: none when only markers, else scope exit or not.
std::optional<bool> next_is_terminal(Items items);
bool is_unmarked_with_depth(const LinearItem& item);
// The position of the first item equal to the instruction, or none.
std::optional<size_t> position_of_equal_instruction(const LinearItem& instruction, Items items);
size_t count_equal_instructions(const LinearItem& instruction, Items items);

// A converted POP_BLOCK NOP: NOP, Value 0, is_converted_pop_block, kind 8.
bool is_converted_pop_block_nop(const LinearItem& item);
// ...with no hidden owner slots and slot counter 0.
bool is_plain_converted_pop_block_marker(const LinearItem& item);
// Falls through: none of the unconditional transfers.
bool falls_through_opcode(Opcode op);

// Block-graph and pass queries over runs of items.
bool is_block_boundary(const LinearItem& item);
std::optional<Label> last_jump_target(Items items);
bool falls_through(Items items);
bool all_plain_instructions(Items items);
bool all_plain_kind_zero(Items items);
bool any_not_unlocated_jump_forward(Items items);
bool any_marked_or_kinded(Items items);
bool any_kind_other_than_9(Items items);
bool all_plain_on_line(Items items, uint32_t line);
bool any_nonzero_kind(Items items, const LinearItem* extra = nullptr);
bool any_slot_or_count(Items items, const LinearItem* extra = nullptr);
bool any_marked_in_block(Items block, Items more = {});
bool any_borrow_marked(Items first, Items second, const LinearItem* extra = nullptr);
bool any_kind_in_records(Items items, std::span<const std::pair<uint32_t, LinearItem>> records);
bool any_location_mismatch(Items items, const LinearItem* extra, const LinearItem& reference);
bool any_span_mismatch(Items items, const LinearItem* extra, const SourceLocation& reference);
bool any_not_located_forward_jump_at_depth(
    std::span<const std::pair<uint32_t, LinearItem>> records, Items items,
    const LinearItem& reference);
size_t instructions_equivalent(size_t count, const LinearItem& reference, const LinearItem& item);
size_t count_jumps_to_any_of_three(size_t count, Label a, Label b, Label c,
                                   const LinearItem& item);

// The count plus 1 when the item's label operand is bound to `block` in the label map.
template <typename LabelMap, typename Block>
size_t count_jumps_to_mapped_label(size_t count, const LabelMap& map, Block block,
                                   const LinearItem& item) {
  if (!item.is_instruction() || !item.has_label_operand()) return count;
  auto it = map.find(item.oparg().label());
  return (it != map.end() && it->second == block) ? count + 1 : count;
}

// One step of the unreachable-block removal: a label item leaves both sets and hands its
// constant indices over (true); an instruction contributes the operand of a slotted
// LOAD_CONST and raises the maximum depth (false).
bool account_unreachable_item(LabelSet& first, LabelSet& second,
                              FxHashMap<Label, std::vector<uint32_t>>& label_constants,
                              std::vector<uint32_t>& constants, uint32_t& max_depth,
                              const LinearItem& item);

using DepthPattern = std::array<std::optional<uint32_t>, 6>;
DepthPattern depth_pattern(uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3, uint32_t d4,
                           uint32_t d5);
bool window_matches_depths(Items items, const DepthPattern& pattern);
void labels_in_set(std::span<const Label> labels, const LabelSet& set, LabelList& out);
// Labels of the markers at the end, last first, skipping label 0; empty with the flag set.
LabelList trailing_labels(Items items, bool skip = false);
ItemList next_instruction_from_end(Items items, size_t skip, size_t take);
std::optional<LinearItem> nth_instruction_from_end(Items items, size_t k);

// Post-statement window helpers.
bool any_not_converted_pop_block(Items items);
bool any_location_or_depth_differs(Items items, const LinearItem& reference);
bool any_slotted(Items items);
bool all_pop_except_zero(Items items);

// Finally-region predicates.
bool all_plain_at_location(Items items, const SourceLocation& location);
bool counts_match_pattern(Items items, size_t start);
bool all_kind_zero_at_location(Items items, const SourceLocation& location);
bool none_marked(Items items);
bool all_jumps_to_label(Items items, Label label);

// A copy of the items from the first marker of the run of markers before `position`.
ItemList copy_tail_from_label_run(Items items, size_t position);

// ---------------------------------------------------------------------------------------
// Label index of one item sequence.

struct LabelIndex {
  FxHashMap<Label, size_t> label_positions;   // a label bound twice maps to its last marker
  LabelSet duplicate_labels;
  FxOrderedMap<Label, std::vector<size_t>> forward_jump_sources;
  LabelSet jump_targets;
  LabelSet exit_jump_targets;  // targets of jumps with the statement-exit mark
};

LabelIndex build_label_index(Items items);
// Builds the index into a cell that is filled once ("reentrant init" when it became filled
// during the build).
void index_labels_into_sets(std::optional<LabelIndex>& cell, Items items);

}  // namespace tulo::assembler::ir

namespace tulo::assembler {
using ir::EmissionStreamId;
using ir::FoldRecordId;
using ir::ItemList;
using ir::Items;
using ir::Label;
using ir::LabelList;
using ir::LabelSet;
using ir::LinearItem;
using ir::Opcode;
using ir::Oparg;
using ir::OpargKind;
using ir::OperandPatchId;
}  // namespace tulo::assembler
