// The per-unit instruction builder: the linear stream the code generator emits into, its
// labels, operand patches and exception regions, and the marking, recording and query
// operations through which the code generator tells the passes what it meant.
//
// Operations that act on one instruction take a reason text (or carry their own) and quote it
// in their invariant stops. Shape checks never fail: a shape that does not match answers
// false or records nothing.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "assembler/block_graph.h"
#include "assembler/ir.h"
#include "assembler/records.h"
#include "common/hash_map.h"
#include "common/invariant.h"
#include "common/python_version.h"
#include "common/source_location.h"

namespace tulo::assembler {

inline constexpr std::string_view kClosedStreamMessage =
    "linear instructions are unavailable after constant reachability analysis";

// Draws the next emission stream number (the process-wide counter starts at 1); a draw of 0
// means the counter wrapped around and stops the process.
EmissionStreamId next_emission_stream_id();

// A handle to the instruction just emitted; valid while it names the last instruction of the
// same emission stream (label markers bound after it do not invalidate it).
struct EmittedInstruction {
  EmissionStreamId stream = 0;
  uint32_t index = 0;
  bool operator==(const EmittedInstruction&) const = default;
};

struct OperandPatch {
  std::optional<uint32_t> resolution;  // absent until the unit's finishing step resolves it
  uint32_t item_index = 0;             // the instruction whose operand defers to this patch
};

struct LocationOverride {
  EmittedInstruction handle;
  SourceLocation location;
};

struct PendingFoldedCondition {
  LabelList labels;
  Label label;
};

// A recorded tail: k labels followed by three instructions.
struct LabelTailPattern {
  LabelList labels;
  std::array<LinearItem, 3> instructions;
};

// The native-label table of the older targets, keyed by this assembler's labels.
struct NativeLabelLinks {
  FxHashMap<Label, Label> native_labels;
  FxHashMap<Label, Label> condition_true_labels;
  FxHashMap<Label, Label> condition_false_labels;
  bool enabled = false;
  bool conflict = false;
};

struct GuardedFinalizerCleanup {
  uint64_t start = 0;  // item index where the copy begins
  ItemList items;
};

struct FoldedSourceMarker {
  uint32_t key = 0;
  Label label;
  SourceLocation location;
};

// A jump remembered with its handle, to check later that it is still unchanged.
struct JumpSnapshot {
  EmittedInstruction handle;
  LinearItem item;
};

// One loop-exit marker per label (created and reset by reset_label_entry).
struct LoopExitMarker {
  uint32_t count = 0;
  uint8_t surviving_break = 0;
  uint8_t has_small_exit_entry = 0;
};

struct PendingConditionTarget {
  LabelList waiting;  // forward labels still unbound when the record was made
  Label label;
};

struct InstructionSnapshot {
  EmissionStreamId stream = 0;
  uint32_t index = 0;
  LinearItem item;
};

struct CertifiedComprehensionAssignment {
  LabelList labels;
  std::array<LinearItem, 3> items;
};

// State of the incremental scan of the condition emitter.
struct ScanCursor {
  uint64_t position = 0;
  bool seen = false;
  Opcode last_opcode = Opcode::CACHE;
  bool not_taken_then_pop = false;
  bool stopped = false;
};

class Assembler {
 public:
  explicit Assembler(PythonVersion target);
  Assembler(Assembler&&) noexcept = default;
  Assembler& operator=(Assembler&&) noexcept = default;

  // ---------------------------------------------------------------------------------------
  // Linear stream and emission

  // Appends an instruction at the current location and returns its handle.
  EmittedInstruction push_instruction(Opcode opcode, Oparg oparg,
                                      std::optional<uint32_t> stack_depth,
                                      bool restricted_borrow, uint8_t kind) {
    uint16_t load_marks = 0;
    if (restricted_borrow) load_marks |= ir::kLoadRestrictedBorrow;
    if (opcode == Opcode::LOAD_FAST) {
      if (target_ == PythonVersion::Py314 && no_borrow_mode) {
        load_marks |= ir::kLoadRestrictedBorrow | ir::kLoadNoBorrow;
      }
      if (extra_load_mark_mode) load_marks |= ir::kLoadConditionMode;
    }
    if (!constant_pop_seen) note_constant_pop(opcode, oparg.kind);
    require_open();
    size_t index = items_.size();
    TULO_CHECK(index <= 0xFFFFFFFFu, "assembler item index should fit in u32");
    LinearItem& item = append_instruction(opcode, oparg.packed_payload(), oparg.kind,
                                          stack_depth.value_or(ir::kNoStackDepth), kind);
    item.load_marks = load_marks;
    return {stream_id, static_cast<uint32_t>(index)};
  }

  // The code generator's ordinary emission with a value operand.
  void emit(Opcode opcode, uint32_t value, uint32_t stack_depth, uint8_t kind) {
    if (kind != 0 || opcode == Opcode::LOAD_FAST) [[unlikely]] {
      push_instruction(opcode, Oparg::plain(value), stack_depth, false, kind);
      return;
    }
    if (!constant_pop_seen) note_constant_pop(opcode, OpargKind::Value);
    require_open();
    append_instruction(opcode, value, OpargKind::Value, stack_depth, 0);
  }

  // Emits an instruction whose operand is a new operand patch, resolved when the unit is
  // finished.
  OperandPatchId emit_with_operand_patch(Opcode opcode, uint32_t stack_depth);

  // A new label: the counter plus one.
  Label new_label() {
    TULO_CHECK(label_counter < 0xFFFFFFFEu, "label index exceeds its 32-bit range");
    return Label::from_raw(++label_counter);
  }
  // Appends a label marker.
  void bind_label(Label label) {
    require_open();
    items_.push_back(LinearItem::marker(label));
  }

  // Handle resolution; the reason text fills the stop messages.
  LinearItem& emitted_instruction_mut(EmittedInstruction handle, std::string_view reason);
  LinearItem& emitted_jump_mut(EmittedInstruction handle, std::string_view reason);
  // The last instruction, which must be a jump.
  LinearItem& last_jump_mut(std::string_view reason);
  // The last instruction ("{} requires a preceding instruction").
  LinearItem& last_instruction_mut(std::string_view reason);

  // Label binding and insertion variants.
  void bind_label_tracked(Label label);
  void bind_new_tracked_label();
  void insert_label_at(size_t index, Label label);
  void insert_label_after_last_instruction(Label label);
  void insert_label_before_last_instructions(Label label, uint8_t n);

  // Label tables.
  void note_label_after_instruction(Label label);
  void note_label_in_sets(Label label, uint64_t value);
  void note_trailing_labels();
  void note_label_pair(Label label, Label native_label);
  void settle_native_label_links();
  // Marks the native-label links as conflicting (their flag word 0x100).
  void set_native_label_conflict();
  bool any_label_tracked(std::span<const Label> labels) const;
  bool any_label_in_both_sets(std::span<const Label> labels, const LabelSet& a,
                              const LabelSet& b) const;
  template <typename Map>
  bool any_label_in_set_pair(std::span<const Label> labels, const LabelSet& set,
                             const Map& map) const {
    for (Label label : labels) {
      if (set.contains(label) || map.contains(label)) return true;
    }
    return false;
  }
  // Scanning items [0, end) backwards: the first label marker whose label is in the set.
  std::optional<Label> last_label_in_set(size_t end, const LabelSet& set) const;
  // ...whose label is in both sets.
  std::optional<Label> last_label_in_sets(size_t end, const LabelSet& a, const LabelSet& b) const;
  void reset_label_entry(Label label);

  // Reading.
  Items linear_items() const {
    require_open();
    return items_;
  }
  Items linear_slice() const { return linear_items(); }
  // The open stream, for the in-place rewrites of finishing and of the linear route.
  ItemList& linear_items_mut() {
    require_open();
    return items_;
  }
  std::optional<SourceLocation> last_instruction_location() const;

  // ---------------------------------------------------------------------------------------
  // Exception regions

  void push_exception_region(Label start, Label end, Label handler, uint32_t depth, bool lasti);
  void push_exception_region_with_range(Label original_start, Label original_end, Label handler,
                                        uint32_t depth, bool lasti, Label start, Label end);
  void ensure_exception_region_group(Label start, Label end);
  void push_keyed_exception_region(Label original_start, Label original_end, Label handler,
                                   uint32_t depth, bool lasti, Label start, Label end);
  void record_await_region(Label start, Label handler);

  // ---------------------------------------------------------------------------------------
  // Closing the linear stream

  // Validates the resolved operand patches and substitutes their values; the text of the
  // `Internal` error when they are inconsistent.
  std::optional<std::string> check_operand_patches();
  void close_linear_stream();
  void prepare_records_for_graph();
  void drop_unreferenced_record_labels();
  void check_recorded_pop_block_markers(uint64_t k, std::vector<LabelPair>& pairs);
  // Takes the items for the block graph; every later stream operation stops.
  ItemList take_linear_stream();
  bool is_stream_open() const { return !closed_; }

  // ---------------------------------------------------------------------------------------
  // Stream queries

  bool contains_opcode(Opcode opcode) const;
  bool contains_opcode_from(Opcode opcode, size_t start) const;
  bool last_instruction_is_nop() const;
  bool label_has_two_jumps(Label label) const;
  bool find_jump_forward_to(Label label) const;
  bool find_trailing_label() const;
  bool label_after_not_taken(Label a, Label b) const;
  bool follows_yield_resume() const;
  size_t count_labels_bound_before(std::span<const Label> labels, Label x) const;
  bool current_position_is_jump_target() const;
  size_t current_block_start() const;
  std::optional<std::pair<size_t, LinearItem>> nth_instruction(uint64_t n) const;
  bool ends_with_control_transfer() const;
  bool position_entered_only_by_forward_jump() const;
  std::optional<SourceLocation> inherited_fallthrough_location() const;
  bool nth_instruction_starts_large_block(uint64_t n) const;
  bool tail_matches_label_pattern() const;
  void record_label_tail_copy(size_t index, uint32_t a, uint32_t b);
  void record_labelled_forward_jump(Label a, Label b, const SourceLocation& location);
  bool advance_scan_cursor(ScanCursor& cursor) const;
  bool scan_after_nth_instruction(uint64_t n) const;

  // ---------------------------------------------------------------------------------------
  // Marking and recording operations

  void preserve_explicit_nop();
  void preserve_explicit_nop_at(Label setup_label, Label closing_label, uint32_t linked_value,
                                const SourceLocation& location, uint32_t stack_depth);
  void preserve_no_location_instruction();
  void preserve_no_location_emitted(EmittedInstruction handle);
  void prevent_fusion_with_next();
  void mark_converted_pop_block();
  void exclude_pseudo_op_marker();
  void add_hidden_owner_slots(uint64_t n);
  void record_original_block_slots(uint64_t n);
  void record_pre_fold_block_size(uint64_t n);
  void record_folded_operations_on_successor(size_t index, uint64_t n);
  void record_inlined_jump_slot();
  void record_folded_constant_admissions();
  void mark_jump_at_offset(uint64_t k);
  void mark_folded_condition_exit(EmittedInstruction handle);
  void retain_authored_pass_jump_nop(EmittedInstruction handle);
  LinearItem retain_directly_inlined_jump_nop(EmittedInstruction handle);
  bool retain_original_empty_join(EmittedInstruction handle);
  void retain_folded_nested_if_exit(EmittedInstruction handle);
  void retain_located_normal_borrow_join(EmittedInstruction handle);
  void record_normal_finally_borrow_exit(EmittedInstruction handle);
  void record_pending_borrow_barrier(EmittedInstruction handle);
  size_t record_setup_marker(Label label, bool with_location);
  void record_region_exit(Label start, Label end);
  void record_call_exit(Label label, Label exit, std::optional<SourceLocation> location);
  void record_call_exit_pair(Label label, Label exit, std::optional<SourceLocation> location);
  void record_guarded_try_else_exit(EmittedInstruction handle);
  void record_copied_finally_break_head(EmittedInstruction handle, Label break_label,
                                        size_t start, bool allow_several);
  void record_normal_pop_block_boundary(Label label);
  void record_small_exit_entry(Label label);
  void retain_marked_nop_for_label(Label label);
  void record_folded_source_marker(uint32_t key, Label label);
  void note_distinct_location(const SourceLocation& location);

  // ---------------------------------------------------------------------------------------
  // Statement-tail checks

  bool trailing_labels_need_jump() const;
  bool trailing_labels_reached_by_forward_jump() const;
  bool tail_jumps_to_trailing_labels() const;
  bool trailing_labels_join_conditions(bool allow_hidden) const;
  bool trailing_labels_join_jumps(std::span<const Opcode> admitted, bool allow_unlocated) const;
  bool check_handler_cleanup_tail(Label x, bool uncaptured_allowed) const;
  bool last_nop_shares_line() const;
  // A location, the empty location, or nothing. `condition_tail_shape` is the statement
  // compiler's answer for the POP_TOP form.
  std::optional<SourceLocation> condition_tail_location(bool condition_tail_shape) const;
  bool pop_top_tail_joins_two_exits(const SourceLocation& location) const;

  // ---------------------------------------------------------------------------------------
  // Statement window records

  void record_constant_load_triple(size_t p);
  void record_jump_forward_tail(Label a, Label b);
  void record_pop_block_tail(size_t p, Label label);
  void record_pop_block_condition_window(size_t a, size_t p, bool five_items);
  void record_fast_load_swap_shape(size_t p, size_t q);
  void record_pop_except_swap_tail(size_t p);
  void record_handler_exit_truth_test(size_t p);
  void record_handler_name_cleanup(Label a, Label b, size_t p, bool binds_name,
                                   std::optional<Label> else_label, bool with_pop_top);
  void record_condition_tail();

  // ---------------------------------------------------------------------------------------
  // Post-statement windows, loops, try statements (the code-generation share)

  void record_pop_block_condition_windows(size_t a, size_t b);
  void record_handler_none_test_window(size_t start);
  void rewrite_except_name_cleanup_before_none_test(size_t start);
  // Records the handler-name clean-up that begins with the handler's NOP at `start` (the
  // labels before its POP_EXCEPT and after its clean-up bound the record).
  void rewrite_handler_name_cleanup(size_t start, bool binds_name);
  void extend_call_window_to_none_test(size_t start);

  void record_original_loop_backedge();
  void record_surviving_break_entry(Label label);
  uint32_t copied_finally_continue_head(EmittedInstruction handle, Label head,
                                        const SourceLocation& location, size_t index);
  bool allow_copied_finally_continue_exit(EmittedInstruction handle, Label head,
                                          const SourceLocation& location, size_t index);
  uint32_t record_copied_finally_continue_head(EmittedInstruction handle, Label head,
                                               const SourceLocation& location, size_t index);

  void record_ownerless_compound_try_nop(Label a, Label b, EmittedInstruction handle);
  void record_store_truth_test_window(size_t s, Label x, uint32_t y);
  void record_unlocated_pop_block_return(uint64_t n);

  std::optional<SourceLocation> trailing_join_location() const;
  bool trailing_labels_reached_by_conditions() const;
  bool trailing_label_run_matches_location(Label k, const SourceLocation& location) const;
  // `block_matches` is the constant-pair store matcher's answer for the block before the
  // trailing labels (leading label markers, two LOAD_CONSTs, SWAP, two STORE_FASTs).
  bool constant_pair_store_tail(bool dropped_unreferenced_tail) const;
  // The matcher itself, over the block that ends at the trailing labels.
  bool block_before_trailing_labels_is_constant_pair_store() const;

  LinearItem retain_redundant_jump_nop_after_threading(EmittedInstruction handle);
  std::optional<LinearItem> retain_empty_join_and_inlined_jump_nop(EmittedInstruction handle);
  LinearItem mark_unretained_empty_block(EmittedInstruction handle);
  bool check_original_call_exit_join(EmittedInstruction handle);
  size_t record_synthetic_manager_join(EmittedInstruction handle, uint32_t value);
  LinearItem mark_initialized_load(EmittedInstruction handle);
  LinearItem allow_unlocated_terminal_block_inlining();
  LinearItem mark_borrow_fallthrough_barrier();

  void register_single_jump_label(Label label);
  bool prologue_setup_condition_shape() const;
  bool return_tail_check(const SourceLocation& location) const;
  uint64_t count_instructions_since(uint64_t n) const;

  void retire_condition_label_after_handler_exit(Label x, uint64_t n,
                                                 const SourceLocation& location);
  bool match_label_triplet_tail(Label a, Label b, const SourceLocation& location,
                                uint32_t depth, size_t k) const;
  bool raise_cleanup_exit_shape(size_t j, Label b) const;
  std::optional<LinearItem> certify_for_else_finally_exit(EmittedInstruction handle,
                                                          const SourceLocation& body_location,
                                                          const SourceLocation& exit_location);
  bool store_swap_shape() const;
  // The first region from index `from` with these current labels, both flags clear and the
  // depth.
  std::optional<size_t> next_matching_exception_region(size_t from, Label start, Label end,
                                                       Label handler, uint32_t depth) const;
  // After the label's marker (NOPs and NOT_TAKENs passed over), the first instruction when it
  // is a located, unmarked, falling-through instruction with a value operand.
  std::optional<std::pair<Label, LinearItem>> copy_items_after(Label label) const;
  // Whether a key of the map is in one of the tables; keys equal to one of the allowed labels
  // are let through by the first two tables.
  template <typename Map>
  bool scan_region_map(const Map& map, std::span<const LabelSet* const> tables,
                       std::span<const Label> allowed) const {
    for (const auto& entry : map) {
      Label key = entry.first;
      bool allowed_key = std::find(allowed.begin(), allowed.end(), key) != allowed.end();
      for (size_t t = 0; t < tables.size(); ++t) {
        if (t < 2 && allowed_key) continue;
        if (tables[t]->contains(key)) return true;
      }
    }
    return false;
  }
  bool any_label_in_records(std::span<const Label> labels,
                            std::span<const LabelSet* const> tables) const {
    for (Label label : labels) {
      for (const LabelSet* table : tables) {
        if (table->contains(label)) return true;
      }
    }
    return false;
  }
  void certify_comprehension_assignment(Label k);

  void record_original_literal_fold(uint64_t n);
  void move_hidden_owner_slot_across_label(Label label);
  void add_hidden_owner_slots_at(size_t index, uint16_t n);

  void prepare_no_location_block_for_inlining(EmittedInstruction handle);
  void copy_conditional_finalizer_iterator_break(EmittedInstruction jump, Label break_label,
                                                 size_t start, bool handler_prefix,
                                                 bool truth_test_flag, size_t truth_test_index,
                                                 bool allow_plain_shapes, size_t cleanup_start);
  void certify_shared_finalizer_iterator_break(EmittedInstruction jump, Label break_label,
                                               size_t start, size_t tail_start);
  void record_shared_finalizer_handler_shape(size_t start);
  void record_shared_finalizer_truth_test(size_t start);

  void record_call_return_unwind(size_t position, uint64_t loops);
  void scan_after_label_run(size_t first, size_t head, uint64_t loops,
                            const SourceLocation& location);
  void record_method_call_statement(size_t start);

  void record_located_pop_block_return();
  void record_populated_try_else_exit(EmittedInstruction jump);
  void record_backedge_sources(uint32_t index, bool allowed, Opcode opcode);

  bool ends_with_transfer_after(bool trailing_labels_dropped) const;
  bool ends_with_two_swaps() const;
  bool trailing_labels_at_location(const SourceLocation& location) const;
  bool raise_guard_tail_check(const SourceLocation& test_location,
                              const SourceLocation& raise_location) const;

  void record_handler_exit_before_none_test(size_t a, size_t b);
  void record_handler_exit_tail(size_t s, uint32_t value);
  void record_membership_condition_tail(size_t a, size_t b);

  void rewrite_except_name_cleanup(size_t start);
  void record_guarded_finalizer_handler_cleanup(EmittedInstruction handle);

  void record_super_load_owner_slot();
  void jump_forward_tail_check(Label a, Label b);

  // ---------------------------------------------------------------------------------------
  // Marks on the last instruction (each stops with "{reason} requires a preceding instruction"
  // when the stream holds none)

  void use_next_instruction_location();
  void allow_unconditional_block_inlining();
  // The last instruction must be a NOP; an unset borrow-fallthrough field becomes 3.
  void mark_removable_nop_barrier();
  // A trailing NOT_TAKEN's metadata kind moves to column 2 (override) or 1 (preserve), 0
  // (structural owner) or, on 3.14 and later, any last instruction's to column 6.
  void override_not_taken_exception_owner();
  void preserve_not_taken_exception_owner();
  void retain_not_taken_structural_exception_owner();
  void defer_original_condition_owner();
  // Binds a fresh join label when the last instruction is a NOT_TAKEN.
  void bind_label_after_not_taken();
  // The location of the last instruction of the current block (none for use-next-location).
  std::optional<SourceLocation> last_instruction_position() const;
  void mark_unblocked_retained_nop_borrow_fallthrough(EmittedInstruction jump);
  void inherit_shared_predecessor_location();
  // NOPs of the run after the label's marker become removable barriers.
  void initial_nop_marker(Label label);

  // ---------------------------------------------------------------------------------------
  // Straight-line tail certification

  struct TailRotation {
    uint64_t slots = 0;
    uint64_t matches = 0;
  };
  // Replays the pairing and SWAP rotation the passes will perform on the straight-line tail
  // and counts its owner slots.
  TailRotation certify_tail_rotation(bool use_protected_labels, bool keep_nop_slot) const;
  // The straight-line tail starts at an original join label.
  bool tail_reaches_protected_label() const;

  // ---------------------------------------------------------------------------------------
  // Comprehension and condition-boundary records

  void record_comprehension_normal_exit(EmittedInstruction jump, Label label);
  void record_normal_comprehension_restore(uint32_t value);
  void comprehension_region(Label label);
  void record_original_condition_boundary(Label label);

  // ---------------------------------------------------------------------------------------
  // Return paths, handler and loop exits, failure joins

  void certify_cleanup_records(size_t end, uint64_t f, uint64_t groups, uint32_t v, bool flag);
  void record_unwinding_region(size_t start, size_t end, bool with_exit, bool handler_exit);
  bool is_swap_pop_return_tail(Label label) const;

  bool ends_in_reraise_cleanup(const SourceLocation& location, bool allow_none_guard) const;
  bool with_trailing_exit(Label label, const SourceLocation& location) const;
  bool body_exit_is_single_jump(Label a, const SourceLocation& location, Label b) const;
  bool loop_exit_is_single_jump(Label a, const SourceLocation& location, uint8_t slots) const;
  bool mark_authored_breaks();
  void check_assertion_normal_exit(EmittedInstruction jump);

  // One class-pattern check: its location and MATCH_CLASS operand.
  struct FailureCheck {
    SourceLocation location;
    uint32_t value = 0;
  };
  void retain_class_failure_join(EmittedInstruction jump, std::span<const FailureCheck> checks);
  void retain_final_match_failure_join(EmittedInstruction jump, size_t index,
                                       std::optional<SourceLocation> location);
  LinearItem& reference_emitted_jump(uint64_t n);

  // ---------------------------------------------------------------------------------------
  // Stream-tail queries

  bool stream_has_branch_marker_from(size_t start) const;
  bool ends_with_plain_call_discard() const;
  bool tail_reaches_original_join() const;
  uint64_t tail_block_slot_count() const;
  bool owner_matches_region(Label label, const SourceLocation& location) const;
  void flag_trailing_label_entries();
  std::optional<std::pair<Label, SourceLocation>> trailing_loop_break_store(Label label) const;
  struct ConditionExit {
    SourceLocation location;
    Opcode opcode = Opcode::CACHE;
  };
  bool condition_exits_match(std::span<const ConditionExit> entries) const;

  // ---------------------------------------------------------------------------------------
  // POP_BLOCK, handler-exit and with-exit windows; handler exits

  void record_pop_block_load_window(size_t position);
  void record_handler_return_none_test(size_t position);
  void record_attribute_none_test(size_t a);
  void scan_after_single_condition_target(size_t start, size_t a);
  void rewrite_cleanup_before_single_none_target(size_t start);
  void allow_handler_return_inlining(size_t a, Label handler);

  void record_with_return_after_await(size_t a, size_t b);
  void record_with_exit_before_none_test(size_t a, size_t b, uint32_t c);
  void record_with_exit_before_condition(size_t a, size_t b, bool f1, bool f2);
  void record_nested_with_exit_before_none_test(size_t a, size_t b, bool flag, uint64_t mode, uint64_t n,
                                                uint32_t v);

  bool capture_handler_cleanup(Label label, bool flag);
  void record_except_name_cleanup_exit(Label label, Label target);
  void record_call_exit_pop_tops(uint32_t key, Label jump_label, const SourceLocation& location);
  void certify_manager_pop_block(uint64_t n);

  // ---------------------------------------------------------------------------------------
  // Single queries of the try and with compilers

  bool ends_with_nop_at(const SourceLocation& location) const;
  // The effective location of an item: the override's when it names the item.
  SourceLocation effective_location(size_t index) const;
  struct WithExitShape {
    SourceLocation location;
    Label label;
  };
  std::optional<WithExitShape> with_exit_shape(const std::optional<WithExitShape>& cached, bool skip,
                                               Label m) const;

  // ---------------------------------------------------------------------------------------
  // Helpers shared by the shape checks

  // The index of the last instruction, skipping trailing label markers.
  std::optional<size_t> last_instruction_index() const;
  // The run of label markers directly before `index` (stream order) and its first index.
  std::pair<size_t, LabelList> labels_before(size_t index) const;
  // The trailing labels of the stream, in stream order, and the index where their run starts.
  std::pair<size_t, LabelList> trailing_labels() const { return labels_before(items_.size()); }
  // The number of markers of the label in the stream.
  size_t marker_count(Label label) const;
  std::optional<size_t> first_marker_index(Label label) const;
  bool any_jump_to(std::span<const Label> labels) const;
  bool is_region_handler(Label label) const;
  bool is_setup_marker_label(Label label) const;
  PythonVersion target() const { return target_; }

  // ---------------------------------------------------------------------------------------
  // State (public: the code generator and the finishing step read and set it directly)

  uint64_t instruction_count = 0;
  EmissionStreamId stream_id = 0;
  SourceLocation location;  // given to every new instruction
  std::optional<LocationOverride> location_override;
  uint32_t pending_trailing_label = 0;  // a Label, 0 for none
  uint32_t label_counter = 0;
  std::vector<OperandPatch> operand_patches;
  std::vector<ExceptionRegion> exception_regions;

  // Label tables.
  LabelSet jump_tracked_labels;   // declared block boundaries that must survive
  LabelSet stream_start_labels;   // labels bound right after a NOP removed at a stream start
  LabelSet label_protection_map;  // labels bound directly after an instruction
  LabelSet borrow_exit_labels;
  FxHashMap<Label, Label> borrow_exit_links;
  std::vector<PendingFoldedCondition> pending_folded_conditions;
  LabelSet separated_labels;
  LabelSet separated_join_labels;
  FxHashMap<Label, uint64_t> legacy_label_depths;
  LabelSet noted_trailing_labels;
  FxHashMap<Label, LabelTailPattern> label_tail_patterns;
  std::vector<std::pair<Label, LinearItem>> labelled_forward_jumps;
  std::unique_ptr<NativeLabelLinks> native_label_links;
  std::vector<GuardedFinalizerCleanup> guarded_finalizer_cleanups;

  // Tables of the marking operations.
  std::vector<std::vector<uint32_t>> fold_admissions;  // by FoldRecordId - 1
  std::vector<FoldedSourceMarker> folded_source_markers;
  std::vector<JumpSnapshot> normal_finally_borrow_exits;
  std::vector<JumpSnapshot> pending_borrow_barriers;
  FxHashMap<Label, std::array<uint32_t, 4>> copied_finally_break_heads;
  FxHashMap<Label, LabelList> retained_nop_label_runs;
  LabelSet no_location_target_labels;
  LabelSet folded_condition_exit_targets;
  LabelSet folded_source_labels;
  LabelSet folded_source_join_labels;
  std::vector<SourceLocation> noted_locations;
  FxHashMap<Label, LoopExitMarker> label_entry_map;

  // Tables of the statement-tail operations.
  LabelSet loop_exit_labels;
  LabelSet loop_else_exit_labels;
  FxHashMap<Label, uint32_t> exit_label_depths;
  LabelSet exit_join_labels;
  LabelSet single_jump_labels;
  FxHashMap<Label, uint32_t> condition_label_entries;  // bit 0 of the value: the entry flag
  FxHashMap<Label, SourceLocation> backedge_head_locations;
  FxHashMap<Label, CertifiedComprehensionAssignment> certified_comprehension_assignments;
  LabelSet raise_cleanup_labels;
  LabelSet discarded_tail_labels;
  LabelSet backedge_source_labels;
  LabelSet backedge_candidate_labels;
  LabelSet protected_exit_labels;
  std::vector<PendingConditionTarget> pending_condition_targets;
  std::vector<InstructionSnapshot> instruction_snapshots;
  std::vector<ItemList> finalizer_break_copies;
  std::vector<ItemList> trailing_label_finalizer_break_copies;
  std::vector<ItemList> shared_finalizer_break_copies;
  FxHashMap<uint32_t, std::vector<uint32_t>> late_constant_groups;
  std::optional<uint32_t> none_constant_index;

  std::unique_ptr<AssemblerRecords> records;

  // Mode flags the statement compilers set and restore.
  bool no_borrow_mode = false;
  bool extra_load_mark_mode = false;
  bool constant_pop_seen = false;
  uint8_t assertion_scan_flag = 0;
  uint8_t assertion_scan_answer = 0;
  uint8_t binary_operation_flag = 0;
  bool uses_next_location_pending = false;

  // Finishing and the pass driver.
  // The block graph built by constant reachability; the stream is closed when it is set.
  std::unique_ptr<block_graph::ClosedStream> closed_stream;
  bool shallow_nesting = false;          // a 3.12 body within the nesting bound
  bool docstring_flag = false;           // the body starts with a docstring
  bool early_boolean_admissions = false;
  bool linear_route_requested = false;   // set by constant reachability's assertion scan

 private:
  void require_open() const {
    if (closed_) [[unlikely]] invariant_failure(kClosedStreamMessage);
  }

  LinearItem& append_instruction(Opcode opcode, uint32_t payload, OpargKind kind,
                                 uint32_t stack_depth, uint8_t metadata_kind) {
    location_override.reset();
    pending_trailing_label = 0;
    ++instruction_count;
    LinearItem& item = items_.emplace_back();
    item.location = location;
    item.operand = payload;
    item.stack_depth = stack_depth;
    item.metadata = ir::make_metadata(metadata_kind);
    item.opcode = opcode;
    item.fusion_policy = static_cast<uint8_t>(static_cast<uint8_t>(kind) << 2);
    return item;
  }

  void note_constant_pop(Opcode opcode, OpargKind kind) {
    bool pop = opcode == Opcode::POP_TOP ||
               (opcode == Opcode::JUMP_FORWARD && kind == OpargKind::Forward);
    if (pop && !items_.empty() && items_.back().is_instruction() &&
        ir::is_constant_load(items_.back().opcode)) {
      constant_pop_seen = true;
    }
  }

  // Resolves a handle to its item index (the shared checks of the handle operations).
  size_t resolve_handle(EmittedInstruction handle, std::string_view reason) const;
  bool jump_unchanged(const JumpSnapshot& snapshot) const;
  // Prepares the break jump for inlining, marks it an artificial eval-break and copies the
  // items from `start` into the copy list.
  void mark_and_save_break(EmittedInstruction jump, std::vector<ItemList>& copies, size_t start);

  ItemList items_;
  bool closed_ = false;
  PythonVersion target_;
};

}  // namespace tulo::assembler
