// The context of conditions and their exception-coverage gaps that the statement and
// comprehension compilers set around what they compile and the condition emitter reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "assembler/assembler.h"

namespace tulo::assembler {

// A frame-level construct open around the current code.
struct NestingFrame {
  uint64_t exit_list_count = 0;  // the number of per-scope gap lists when it was opened
  uint64_t entry_depth = 0;      // `nesting_depth` when it was opened
  uint8_t marked = 0;
  uint64_t region_token = 0;
};

struct ConditionContext {
  std::vector<NestingFrame> nesting_frames;
  uint64_t nesting_depth = 0;
  // Open lists of (label, label) ranges that the enclosing constructs leave out of their
  // exception regions.
  std::vector<std::vector<LabelPair>> gap_collectors;
  // One gap list per open scope of the control-flow stack.
  std::vector<std::vector<LabelPair>> scope_gap_lists;
  std::optional<uint64_t> gap_scope_limit;
  bool condition_gap_requested = false;
  bool condition_gap_forced = false;
  bool condition_certify_first = false;
  bool condition_gap_all_scopes = false;
  bool condition_frame_gap_suppressed = false;
  bool condition_wrapper_gap = false;
  bool condition_certified_only = false;

  // What the Boolean-operation decision reads.
  uint64_t region_token = 0;
  uint64_t current_exit_index = 0;
  uint64_t context_depth = 0;
  uint64_t open_region_count = 0;
  uint64_t exit_record_count = 0;
  size_t loop_depth = 0;             // entries of the loop stack
  size_t scoped_flow_depth = 0;      // entries of the control-flow stack
  uint32_t scoped_top_entry_marker = 0;
  std::vector<uint8_t> protected_certify_stack;
  std::optional<std::pair<uint64_t, bool>> remembered_block;  // stream position, flag
  bool wrapper_gap_hint = false;
  bool unit_state_mark = false;
  bool region_flag = false;
  bool boolean_entry_mark = false;
  std::array<bool, 8> body_hints{};  // a .. h
  std::optional<uint8_t> tail_hint;
  std::optional<uint8_t> expression_hint;
  ScanCursor boolean_or_cursor;
  ScanCursor boolean_call_cursor;

  // The statement compilers' further lists of label pairs (edited when a stream boundary
  // removes a gap).
  std::vector<std::vector<LabelPair>> label_pair_lists;
};

// A restore of outer variables after an inlined comprehension: (name id, local slot) pairs.
struct RestoreGroup {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  SourceLocation location;
};

}  // namespace tulo::assembler
