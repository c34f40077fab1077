// Condition jumps: the NOT_TAKEN after a conditional jump on 3.14 and later, its metadata kind
// (the exception-owner decision of the passes) and the gap labels around it; and and/or values.
#include <algorithm>

#include "assembler/compiler.h"
#include "assembler/scans.h"
#include "common/invariant.h"
#include "compiler/constant/folding.h"

namespace tulo::assembler {

namespace {

using compiler::CompileError;

// Kind 3 becomes 15 and other kinds pass through. Callers that need a literal 3 on the instruction
// skip this mapping.
constexpr uint8_t map_kind(uint8_t kind) { return kind == 3 ? 15 : kind; }

// Before 3.14 this emits nothing and reports success, so callers need no version test. The
// instruction moves no values: it is pushed at the current depth, with the given kind as its
// metadata.
std::optional<CompileError> emit_not_taken(Compiler& c, uint8_t kind) {
  if (!at_least(c.assembler.target(), PythonVersion::Py314)) return std::nullopt;
  if (c.stack_depth < 0) return CompileError::internal("compiler produced a negative stack depth");
  uint32_t depth = static_cast<uint32_t>(c.stack_depth);
  c.max_stack_depth = std::max(c.max_stack_depth, depth);
  c.assembler.push_instruction(Opcode::NOT_TAKEN, Oparg::plain(0), depth, false, kind);
  return std::nullopt;
}

// True when nothing has been opened since the innermost frame: the nesting depth and the number of
// scope gap lists still equal what the frame recorded. An inner scope that adds a gap list makes
// it false.
bool innermost_frame_is_current(const ConditionContext& ctx) {
  if (ctx.nesting_depth == 0 || ctx.nesting_frames.empty()) return false;
  const NestingFrame& frame = ctx.nesting_frames.back();
  return frame.entry_depth == ctx.nesting_depth && frame.exit_list_count == ctx.scope_gap_lists.size();
}

int32_t line_of(const LinearItem& item) { return static_cast<int32_t>(item.location.line); }

bool plain_kind(const LinearItem& item) { return item.metadata_kind() == 0 && !item.is_converted_pop_block(); }

bool no_marks(const LinearItem& item) {
  return item.slot_counter() == 0 && item.hidden_owner_slots() == 0 && item.barrier() == 0;
}

// Recognizes the placeholder NOP by five traits at once: no location, operand 0, converted from a
// block pop, and the marker metadata kind. A NOP with a source location therefore does not match.
bool marker_nop(const LinearItem& item) {
  return item.is(Opcode::NOP) && item.is_value(0) && item.location.is_none() && item.is_converted_pop_block() &&
         item.metadata_kind() == ir::kPseudoOpMarkerKind;
}

// Compares columns only when both ranges start on the same line and end on the same line. With an
// outer range at columns 4 to 20, an inner one at 8 to 12 passes and one at 8 to 24 fails.
bool within(const SourceLocation& inner, const SourceLocation& outer) {
  return inner.line == outer.line && inner.end_line == outer.end_line && inner.column >= outer.column &&
         inner.end_column <= outer.end_column;
}

// Stricter than within(): the inner range must also begin at the same column, as the leftmost name
// of a test such as x.attr does.
bool starts_at_and_within(const SourceLocation& inner, const SourceLocation& outer) {
  return inner.line == outer.line && inner.column == outer.column && inner.end_line == outer.end_line &&
         inner.end_column <= outer.end_column;
}

// The window of a conditional jump that follows a join label: which owner its NOT_TAKEN gets.
class WindowMatcher {
 public:
  // Takes the index of the join label that opens the window; the window runs from there to the
  // last item, which must be the conditional jump.
  WindowMatcher(const Compiler& c, size_t l0) : c_(c), a_(c.assembler), items_(a_.linear_items()), l0_(l0) {}

  // 0, 1, or 2 (no shape).
  int match() {
    // Sorts the window into its instructions (w_), its labels (x_) and the labels ahead of the
    // first instruction (y_), then tries the known shapes. The result 0 leads the caller to kind
    // 3, 1 to its alternate kind, and 2 to its general rules.
    const LinearItem& z = items_.back();
    none_jump_ = z.is(Opcode::POP_JUMP_IF_NONE) || z.is(Opcode::POP_JUMP_IF_NOT_NONE);
    ft_ = !none_jump_;
    // Labels may stand only near the front: after at most one instruction for a None jump, or two
    // for a true/false jump.
    size_t early_limit = none_jump_ ? 1 : 2;
    for (size_t i = l0_; i < items_.size(); ++i) {
      const LinearItem& item = items_[i];
      if (item.is_instruction()) {
        // The longest shape has eight instructions including the jump, so a ninth rules out a
        // match.
        if (w_.size() == 8) return 2;
        w_.push_back(item);
        continue;
      }
      Label label = item.label();
      if (w_.size() > early_limit) {
        // One later label is tolerated: on 3.14, after exactly two instructions before a None
        // jump, when it ends a gap already collected around the second of them. Using this
        // exception rules out the eight-instruction shape further down.
        bool exception = none_jump_ && a_.target() == PythonVersion::Py314 && w_.size() == 2 &&
                         !a_.records->original_join_labels.contains(label) && closes_collected_gap(i, label);
        if (!exception) return 2;
        closes_gap_ = true;
      }
      if (label_refused(label)) return 2;
      x_.insert(label);
      if (w_.empty()) y_.insert(label);
      last_label_ = i;
    }
    if (ft_) {
      // The shapes exclude one another by length, by their first NOP or by the instruction before
      // the jump, so at most one test can succeed for a window.
      if (a_.target() == PythonVersion::Py314 && comparison()) return 1;
      if (w_.size() == 5 && attribute_test()) return 1;
      if (w_.size() == 6 && method_call_test()) return 1;
      if (w_.size() == 5 && located_plain_test()) return 0;
    } else {
      if (a_.target() == PythonVersion::Py314 && w_.size() == 5 && attribute_none_test()) return 1;
      if (w_.size() == 8 && !closes_gap_ && call_then_none_test()) return 1;
    }
    return 2;
  }

 private:
  // A label with any special role spoils the window, because then more than a plain join meets
  // there. Join labels are accepted only ahead of the first instruction, where the window's own
  // opening label stands.
  bool label_refused(Label label) const {
    const AssemblerRecords& r = *a_.records;
    if (a_.label_protection_map.contains(label) || a_.is_setup_marker_label(label) ||
        r.fresh_tracked_labels.contains(label) || r.label_kinds.contains(label) || r.label_locations.contains(label) ||
        a_.is_region_handler(label)) {
      return true;
    }
    return !w_.empty() && r.join_labels.contains(label);
  }

  // Looks for a collected pair that ends at this label and begins at an earlier label of the
  // window, with no instruction between them other than ones equal to w_[1]. The caller has
  // checked that w_ holds two instructions, so that index is valid.
  bool closes_collected_gap(size_t at, Label label) const {
    for (const std::vector<LabelPair>& list : c_.conditions.gap_collectors) {
      for (const LabelPair& pair : list) {
        if (pair.second != label) continue;
        for (size_t p = l0_; p < at; ++p) {
          if (!items_[p].is_label() || items_[p].label() != pair.first) continue;
          bool equal = true;
          for (size_t q = p + 1; q < at && equal; ++q) {
            if (items_[q].is_instruction()) equal = items_[q] == w_[1];
          }
          if (equal) return true;
        }
      }
    }
    return false;
  }

  // Counts recorded boundaries that equal the jump by value. The callers want exactly one: zero
  // means the jump was not recorded, and two means the record cannot tell equal jumps apart.
  size_t boundary_count(const LinearItem& z) const {
    const ItemList& boundaries = a_.records->original_condition_boundaries;
    return static_cast<size_t>(std::count(boundaries.begin(), boundaries.end(), z));
  }

  // The jumps into the window's labels.
  std::vector<const LinearItem*> jumps_into_window() const {
    // The whole stream is searched, not just the window, since the jumps that reach its labels
    // come from outside it as well.
    std::vector<const LinearItem*> jumps;
    for (const LinearItem& item : items_) {
      if (jump_into_label_set(item, x_)) jumps.push_back(&item);
    }
    return jumps;
  }

  // True only for a forward jump to a label ahead of the window's first instruction. A jump to a
  // label further in would skip part of the shape, so the tests reject it.
  bool jumps_forward_into_head(const LinearItem& jump) const {
    return jump.oparg_kind() == OpargKind::Forward && y_.contains(jump.oparg().label());
  }

  const LinearItem* instruction_before_l0() const {
    for (size_t i = l0_; i > 0; --i) {
      if (items_[i - 1].is_instruction()) return &items_[i - 1];
    }
    return nullptr;
  }

  // Matches an optional NOP with a location, the marker NOP, a run of loads, COMPARE_OP and the
  // jump. For a.x < b entered at depth 0 the recorded depths are 1, 1 and 2 for the loads, 1 for
  // the comparison and 0 for the jump.
  bool comparison() {
    size_t k = 0;
    const LinearItem& z = w_.back();
    if (z.oparg_kind() != OpargKind::Forward) return false;
    if (!w_[0].has_stack_depth()) return false;
    uint32_t d = w_[0].stack_depth;
    if (k < w_.size() && w_[k].is(Opcode::NOP) && !w_[k].is_converted_pop_block()) {
      const LinearItem& nop = w_[k];
      if (!nop.is_value(0) || nop.location.is_none() || nop.block_flags != 0 || nop.jump_policy != 0 ||
          nop.metadata_kind() != 0 || nop.stack_depth != d) {
        return false;
      }
      ++k;
    }
    if (k >= w_.size() || !marker_nop(w_[k]) || w_[k].stack_depth != d) return false;
    size_t marker = k++;
    uint32_t depth = d;
    size_t loads = 0;
    // Stops two short of the end to leave room for the comparison and the jump. An earlier
    // COMPARE_OP also stops it, and the length test after the loop then refuses the window.
    while (k + 2 < w_.size() && !w_[k].is(Opcode::COMPARE_OP)) {
      const LinearItem& load = w_[k];
      if (!load.has_value_operand()) return false;
      Opcode op = load.opcode;
      // The low operand bit must be clear for LOAD_GLOBAL and LOAD_ATTR, because when set they
      // leave one more value on the stack and the depth count would be wrong. An attribute load
      // replaces the top value, so it needs an earlier load and does not raise the depth.
      bool pushes = op == Opcode::LOAD_FAST || op == Opcode::LOAD_CONST || op == Opcode::LOAD_SMALL_INT ||
                    op == Opcode::LOAD_DEREF || (op == Opcode::LOAD_GLOBAL && !(load.operand & 1));
      bool attribute = op == Opcode::LOAD_ATTR && !(load.operand & 1) && loads > 0;
      if (!pushes && !attribute) return false;
      if (pushes) ++depth;
      if (depth > d + 2 || load.stack_depth != depth) return false;
      ++loads;
      ++k;
    }
    if (k + 2 != w_.size()) return false;
    const LinearItem& compare = w_[k];
    // Bit 16 must be set in the operand, so the comparison already yields a bool and no TO_BOOL
    // stands before the jump.
    if (!compare.is(Opcode::COMPARE_OP) || !compare.has_value_operand() || !(compare.operand & 16)) return false;
    if (z.location != compare.location || line_of(compare) < 0) return false;
    if (z.stack_depth != d || compare.stack_depth != d + 1) return false;
    // When there are loads, the last one must leave both operands on the stack, two above the
    // entry depth.
    if (loads > 0 && w_[k - 1].stack_depth != d + 2) return false;
    for (const LinearItem& item : w_) {
      if (!no_marks(item)) return false;
    }
    // The checks begin after the marker, which has no location and a metadata kind of its own and
    // would fail both.
    for (size_t q = marker + 1; q < w_.size(); ++q) {
      if (!plain_kind(w_[q]) || !within(w_[q].location, z.location)) return false;
    }
    if (boundary_count(z) != 1) return false;
    std::vector<const LinearItem*> jumps = jumps_into_window();
    // An empty list has to be refused explicitly, because all_of is true for no elements.
    if (jumps.empty()) return false;
    return std::all_of(jumps.begin(), jumps.end(), [&](const LinearItem* j) { return jumps_forward_into_head(*j); });
  }

  // The part shared by the attribute and the method-call shapes: locations, marks, depths and the
  // way control enters. to_bool_at is the index of TO_BOOL, 3 or 4, whose location must equal the
  // jump's.
  bool common_conditions(size_t to_bool_at, uint32_t load_depth) {
    const LinearItem& z = w_.back();
    if (z.oparg_kind() != OpargKind::Forward) return false;
    const LinearItem& to_bool = w_[to_bool_at];
    if (to_bool.location != z.location || line_of(to_bool) < 0) return false;
    for (size_t q = 1; q < w_.size(); ++q) {
      if (!starts_at_and_within(w_[q].location, z.location) || !plain_kind(w_[q])) return false;
    }
    for (size_t q = 0; q < w_.size(); ++q) {
      if (!no_marks(w_[q])) return false;
      if (q + 1 < w_.size() && !w_[q].has_value_operand()) return false;
    }
    if (!w_[0].has_stack_depth()) return false;
    uint32_t d = w_[0].stack_depth;
    // With an entry depth of 0 the load and TO_BOOL stand at depth 1 and the jump at 0, so the
    // test leaves nothing behind.
    if (z.stack_depth != d || w_[1].stack_depth != d + 1 || to_bool.stack_depth != d + 1) return false;
    (void)load_depth;
    if (boundary_count(z) != 1) return false;
    // A label stands between the marker NOP and the load: the instructions after the window's
    // last label are exactly W[1..].
    size_t after = 0;
    for (size_t i = last_label_ + 1; i < items_.size(); ++i) after += items_[i].is_instruction();
    if (after != w_.size() - 1 || last_label_ < l0_) return false;
    const LinearItem* before = instruction_before_l0();
    if (before == nullptr) return false;
    // The instruction ahead of the window has to be a terminal one or a backward END_ASYNC_FOR.
    // Together with the jump test below, this ties the shape to windows entered by unconditional
    // forward jumps to the head labels.
    bool terminal = is_terminal(before->opcode) ||
                    (before->is(Opcode::END_ASYNC_FOR) && before->oparg_kind() == OpargKind::Backward);
    if (!terminal) return false;
    std::vector<const LinearItem*> jumps = jumps_into_window();
    if (jumps.empty()) return false;
    return std::all_of(jumps.begin(), jumps.end(), [&](const LinearItem* j) {
      return ir::is_unconditional_jump(j->opcode) && jumps_forward_into_head(*j);
    });
  }

  // The test of a plain attribute, as in "if x.attr": marker, LOAD_FAST, LOAD_ATTR, TO_BOOL and
  // the jump, five instructions in all.
  bool attribute_test() {
    return marker_nop(w_[0]) && w_[1].is(Opcode::LOAD_FAST) && w_[2].is(Opcode::LOAD_ATTR) &&
           w_[2].has_value_operand() && !(w_[2].operand & 1) && w_[3].is(Opcode::TO_BOOL) && w_[3].is_value(0) &&
           common_conditions(3, 0);
  }

  // The test of a call without arguments, as in "if x.method()". It has six instructions.
  bool method_call_test() {
    if (!(marker_nop(w_[0]) && w_[1].is(Opcode::LOAD_FAST) && w_[2].is(Opcode::LOAD_ATTR) &&
          w_[2].has_value_operand() && (w_[2].operand & 1) && w_[3].is(Opcode::CALL) && w_[3].is_value(0) &&
          w_[4].is(Opcode::TO_BOOL) && w_[4].is_value(0))) {
      return false;
    }
    // The method form of LOAD_ATTR leaves two values for CALL, so its depth is two above the entry
    // depth, not one as in the plain attribute shape.
    return w_[3].location == w_.back().location && w_[0].has_stack_depth() &&
           w_[2].stack_depth == w_[0].stack_depth + 2 && common_conditions(4, 0);
  }

  // Shared ending of the shapes that begin with a located NOP followed by the marker. The flag is
  // 1 for None jumps and 0 for the true/false jump.
  bool tail_conditions(int flag) {
    const LinearItem& w0 = w_[0];
    if (!w0.is(Opcode::NOP) || !w0.is_value(0) || w0.location.is_none() || w0.block_flags != 0 ||
        w0.jump_policy != 0 || w0.is_converted_pop_block() || !marker_nop(w_[1])) {
      return false;
    }
    for (size_t q = 0; q < w_.size(); ++q) {
      const LinearItem& item = w_[q];
      bool last = q + 1 == w_.size();
      if (item.slot_counter() != 0 || item.barrier() != 0) return false;
      // Only the final jump may carry hidden owner slots: exactly 3 for a None jump, none for a
      // true/false jump. This agrees with the filter in window_result().
      if (item.hidden_owner_slots() != (last ? (flag == 1 ? 3 : 0) : 0)) return false;
      if (q != 1 && item.metadata_kind() != 0) return false;
      if (!last && item.has_label_operand()) return false;
    }
    std::vector<const LinearItem*> jumps = jumps_into_window();
    // Exactly one jump may reach the window. It must be conditional, go forward to a head label
    // and share the first NOP's location, which ties that NOP to the earlier test that skipped to
    // this point.
    if (jumps.size() != 1) return false;
    const LinearItem& jump = *jumps[0];
    if (!ir::is_conditional_jump(jump.opcode) || !jumps_forward_into_head(jump) || jump.location != w0.location) {
      return false;
    }
    const LinearItem* before = instruction_before_l0();
    // The code just ahead must leave by a backward jump, as at the end of a loop path, so it does
    // not run into the window.
    return before != nullptr && ir::is_unconditional_jump(before->opcode) &&
           before->oparg_kind() == OpargKind::Backward;
  }

  // The only shape that yields 0. A bare variable is tested on a different line from the leading
  // NOP: NOP, marker, load, TO_BOOL, jump.
  bool located_plain_test() {
    const LinearItem& z = w_.back();
    if (!(w_[0].is(Opcode::NOP) && w_[0].has_line() && w_[0].location.line != z.location.line && marker_nop(w_[1]) &&
          (w_[2].is(Opcode::LOAD_FAST) || w_[2].is(Opcode::LOAD_DEREF)) && w_[3].is(Opcode::TO_BOOL) &&
          w_[3].is_value(0))) {
      return false;
    }
    return w_[2].location == z.location && w_[3].location == z.location && boundary_count(z) == 1 &&
           tail_conditions(0);
  }

  // The test of an attribute against None, as in "if x.attr is None". There is no TO_BOOL, since
  // the jump itself examines the value.
  bool attribute_none_test() {
    const LinearItem& z = w_.back();
    const LinearItem &load = w_[2], &attribute = w_[3];
    if (!((load.is(Opcode::LOAD_FAST) || load.is(Opcode::LOAD_DEREF)) && attribute.is(Opcode::LOAD_ATTR) &&
          attribute.has_value_operand() && !(attribute.operand & 1))) {
      return false;
    }
    if (z.location.line != z.location.end_line || w_[0].location.line == z.location.line) return false;
    if (!w_[0].has_stack_depth()) return false;
    uint32_t d = w_[0].stack_depth;
    // For an entry depth of 0 the marker is at 0, the load and the attribute at 1 and the jump
    // back at 0.
    if (w_[1].stack_depth != d || load.stack_depth != d + 1 || attribute.stack_depth != d + 1 || z.stack_depth != d) {
      return false;
    }
    if (!starts_at_and_within(load.location, z.location) || !starts_at_and_within(attribute.location, z.location)) {
      return false;
    }
    // Exactly one tail record must name this jump together with a head label; a record for some
    // other label does not count.
    size_t records = std::count_if(a_.records->condition_tail_records.begin(), a_.records->condition_tail_records.end(),
                                   [&](const ConditionTailRecord& r) { return r.last == z && y_.contains(r.label); });
    return records == 1 && tail_conditions(1);
  }

  // An argumentless method call whose result is dropped, followed by a None test of a variable, as
  // in "x.method()" and then "if y is None". With the NOP, the marker and the jump this makes
  // eight instructions.
  bool call_then_none_test() {
    auto load = [](const LinearItem& item) { return item.is(Opcode::LOAD_FAST) || item.is(Opcode::LOAD_DEREF); };
    return load(w_[2]) && w_[3].is(Opcode::LOAD_ATTR) && w_[3].has_value_operand() && (w_[3].operand & 1) &&
           w_[4].is(Opcode::CALL) && w_[4].is_value(0) && w_[5].is(Opcode::POP_TOP) && load(w_[6]) &&
           tail_conditions(1);
  }

  const Compiler& c_;
  const Assembler& a_;
  Items items_;
  size_t l0_;
  ItemList w_;
  LabelSet x_;
  LabelSet y_;
  size_t last_label_ = 0;
  bool none_jump_ = false;
  bool ft_ = false;
  bool closes_gap_ = false;
};

// Finds the window's start by walking back from the jump to the nearest label that is in both join
// sets. A label in only one of them is passed over; when none qualifies the result is 2.
int window_result(const Compiler& c) {
  const Assembler& a = c.assembler;
  Items items = a.linear_items();
  if (items.empty() || !items.back().is_instruction()) return 2;
  const LinearItem& z = items.back();
  bool ft = z.is(Opcode::POP_JUMP_IF_FALSE) || z.is(Opcode::POP_JUMP_IF_TRUE);
  bool none = z.is(Opcode::POP_JUMP_IF_NONE) || z.is(Opcode::POP_JUMP_IF_NOT_NONE);
  // None jumps qualify only with 3 hidden owner slots, true/false jumps only with 0.
  if (!((ft && z.hidden_owner_slots() == 0) || (none && z.hidden_owner_slots() == 3))) return 2;
  for (size_t i = items.size(); i > 0; --i) {
    const LinearItem& item = items[i - 1];
    if (!item.is_label()) continue;
    if (a.records->original_join_labels.contains(item.label()) && a.records->join_labels.contains(item.label())) {
      return WindowMatcher(c, i - 1).match();
    }
  }
  return 2;
}

}  // namespace

// Tries the ways to finish without gap labels first: a recognized window, a certified tail,
// certified-only mode, or no request at all. If none applies, NOT_TAKEN is emitted between two new
// labels and the pair is added to the gap lists that must leave it out.
std::optional<CompileError> finish_condition_jump(Compiler& c, uint8_t requested_kind, uint8_t alternate_kind) {
  ConditionContext& ctx = c.conditions;
  Assembler& a = c.assembler;
  uint8_t k = alternate_kind;
  // An alternate kind of 1 becomes 18 when the jump lies directly in the innermost frame. Later
  // exits read this adjusted value.
  if (alternate_kind == 1 && innermost_frame_is_current(ctx)) k = 18;

  if (ctx.nesting_depth != 0 && !ctx.gap_collectors.empty() && !ctx.condition_gap_requested &&
      !ctx.condition_gap_forced && !ctx.condition_certified_only) {
    int result = window_result(c);
    // The 3 is passed as it is; through map_kind it would turn into 15.
    if (result == 0) return emit_not_taken(c, 3);
    if (result == 1) return emit_not_taken(c, map_kind(k));
  }
  // A tail that reaches a protected label and is certified with at least one slot needs no gap.
  // The flag lets this be tried even outside nested constructs.
  bool certify = ctx.condition_certify_first || (ctx.nesting_depth != 0 && !ctx.gap_collectors.empty());
  if (certify && a.tail_reaches_protected_label() && a.certify_tail_rotation(false, false).slots != 0) {
    return emit_not_taken(c, map_kind(k));
  }
  bool limited = ctx.gap_scope_limit.has_value();
  uint64_t limit = ctx.gap_scope_limit.value_or(0);
  // Whether the enclosing frames want a gap: some construct and collector must be open, gaps not
  // suppressed, and the jump deeper than the innermost frame itself.
  bool g = ctx.nesting_depth != 0 && !ctx.gap_collectors.empty() && !ctx.condition_frame_gap_suppressed &&
           !innermost_frame_is_current(ctx);
  // This mode returns before any label is made, so it adds no gap. With no certified slots the
  // kind is 8.
  if (ctx.condition_certified_only) {
    uint64_t slots = a.certify_tail_rotation(false, false).slots;
    return emit_not_taken(c, slots == 0 ? 8 : k);
  }
  bool l = g || limited;
  bool wrapper = false;
  bool innermost = false;
  bool requested_rule = false;
  if (!l && ctx.condition_gap_requested && !ctx.condition_gap_forced) {
    if (!ctx.gap_collectors.empty() && a.certify_tail_rotation(false, false).slots != 0) {
      // The request is used up even though no gap is made; left set, it would carry over to the
      // next condition.
      ctx.condition_gap_requested = false;
      ctx.condition_wrapper_gap = false;
      return emit_not_taken(c, map_kind(k));
    }
    requested_rule = true;
  } else if (!l && !ctx.condition_gap_requested && !ctx.condition_gap_forced) {
    return emit_not_taken(c, map_kind(k));
  } else if (ctx.condition_gap_forced) {
    // A forced gap skips the request rules: it goes to the innermost scope, and to the wrapper
    // whenever the unit has one.
    innermost = true;
    wrapper = c.wrapper_start_label != 0;
  } else {
    requested_rule = true;
  }
  if (requested_rule) {
    wrapper = (limited || ctx.condition_wrapper_gap) && c.wrapper_start_label != 0;
    innermost = ctx.condition_gap_requested && !ctx.gap_collectors.empty();
  }

  // Both flags serve one jump only, so they are cleared before the gap is made. The forced flag is
  // left as it was.
  ctx.condition_gap_requested = false;
  ctx.condition_wrapper_gap = false;
  Label first = a.new_label();
  a.bind_label(first);
  if (auto error = emit_not_taken(c, g ? requested_kind : map_kind(requested_kind))) return error;
  // The second label is bound right after NOT_TAKEN, so the range covers just that instruction.
  // Before 3.14 nothing lies between the labels and the range is empty.
  Label second = a.new_label();
  a.bind_label(second);
  LabelPair gap{first, second};
  if (wrapper) c.wrapper_gaps.push_back(gap);
  for (std::vector<LabelPair>& list : ctx.gap_collectors) list.push_back(gap);
  std::vector<std::vector<LabelPair>>& scopes = ctx.scope_gap_lists;
  if (innermost && ctx.condition_gap_all_scopes) {
    for (auto& list : scopes) list.push_back(gap);
  } else if (limited) {
    // The limit picks the outermost lists, and an innermost request adds the last list if the
    // limit did not reach it. With limit 2 and four lists, lists 0, 1 and 3 get the pair; with
    // limit 4 each list gets it once.
    size_t count = std::min<uint64_t>(limit, scopes.size());
    for (size_t q = 0; q < count; ++q) scopes[q].push_back(gap);
    if (innermost && limit < scopes.size()) scopes.back().push_back(gap);
  } else if (innermost && !scopes.empty()) {
    scopes.back().push_back(gap);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// and/or values

namespace {

using compiler::constant::StaticTruth;

// Known truth of an operand: literals and f-strings by their value, `...` and `__debug__` true.
std::optional<bool> known_truth(const python::Expr& expression) {
  if (expression.is<python::EllipsisLiteral>()) return true;
  if (const auto* name = expression.if_is<python::Name>(); name != nullptr && name->id == "__debug__" &&
                                                            name->ctx == python::ExprContext::Load) {
    return true;
  }
  bool literal = expression.is<python::StringLiteral>() || expression.is<python::BytesLiteral>() ||
                 expression.is<python::NumberLiteral>() || expression.is<python::BooleanLiteral>() ||
                 expression.is<python::NoneLiteral>() || expression.is<python::FString>();
  // An empty result covers both an expression that is not a literal and a literal whose truth
  // folding cannot tell. The caller keeps the operand in either case.
  if (!literal) return std::nullopt;
  StaticTruth truth = compiler::constant::expression_truthiness(expression);
  if (truth == StaticTruth::Unknown) return std::nullopt;
  return truth == StaticTruth::True;
}

std::optional<CompileError> move_depth(Compiler& c, int delta) {
  int64_t depth = int64_t{c.stack_depth} + delta;
  // Checked before anything is stored, so a failure leaves the depth unchanged, unlike
  // Compiler::apply_stack_effect.
  if (depth < 0) return CompileError::internal("compiler produced a negative stack depth");
  c.stack_depth = static_cast<int32_t>(depth);
  c.max_stack_depth = std::max(c.max_stack_depth, static_cast<uint32_t>(depth));
  return std::nullopt;
}

bool generator_like(const Compiler& c) {
  return c.unit.flags & (kCodeGenerator | kCodeCoroutine | kCodeAsyncGenerator);
}

}  // namespace

// For "a or b" this emits a, COPY, TO_BOOL, POP_JUMP_IF_TRUE to the end, NOT_TAKEN, POP_TOP, b and
// the end label. From depth 0, a makes 1, COPY 2, the jump 1, POP_TOP 0 and b 1. Every kept
// operand but the last gets this test.
std::optional<CompileError> emit_boolean_condition(Compiler& c, BooleanOperandCompiler& operands,
                                                   const python::BoolOp& expression, BoolOpContext outer, bool nested) {
  Assembler& a = c.assembler;
  ConditionContext& ctx = c.conditions;
  const uint8_t op = static_cast<uint8_t>(expression.op);
  const bool is_or = expression.op == python::BoolOpKind::Or;
  const SourceLocation own = operands.location_of(expression);
  // A chain nested under the same operator uses the outer expression's location for its tests;
  // under another operator it uses its own.
  const SourceLocation location = outer.op == op ? outer.location : own;
  const auto& values = expression.values;
  if (values.empty()) return CompileError::internal("boolean expression contains no values");

  // Operand selection.
  std::vector<const python::Expr*> kept;
  bool leading_nop = false;
  bool dead = false;
  for (size_t i = 0; i < values.size(); ++i) {
    const python::Expr& value = *values[i];
    bool last = i + 1 == values.size();
    // An operand after the deciding one produces no code, but its names, and its constant if it
    // folds, still enter the unit's tables.
    if (dead) {
      if (auto error = operands.register_names_of_folded_expression(value)) return error;
      if (compiler::constant::fold_expression_with_mode(value, a.target())) {
        if (auto error = operands.add_expression_constant(value)) return error;
      }
      continue;
    }
    // The last operand is not judged, since its value is the result. It is therefore kept unless
    // an earlier kept operand decided, so kept cannot be empty.
    std::optional<bool> truth = last ? std::nullopt : known_truth(value);
    // In "1 and x" the 1 is dropped and x kept; in "0 and x" the 0 is kept and x is dead. For "or"
    // the two cases swap.
    if (truth && *truth != is_or) {
      // Does not decide the result: dropped, its constant still added.
      if (auto error = operands.add_expression_constant(value)) return error;
      if (i == 0 && compiler::constant::fold_expression_with_mode(value, a.target())) leading_nop = true;
      continue;
    }
    kept.push_back(&value);
    if (truth && *truth == is_or) dead = true;  // decides the result: later values are dead
  }

  a.location = location;
  if (leading_nop) {
    // Read before the NOP is emitted, because afterwards the stream would end with the NOP and not
    // with the transfer.
    bool transferred = a.ends_with_control_transfer();
    a.emit(Opcode::NOP, 0, static_cast<uint32_t>(c.stack_depth), 0);
    if (transferred) a.mark_removable_nop_barrier();
  }
  Label end = a.new_label();
  const int32_t saved_depth = c.stack_depth;
  const bool entry_mark = ctx.boolean_entry_mark;
  // The mark is taken and cleared here, so an expression nested in an operand does not see it.
  ctx.boolean_entry_mark = false;
  bool inner_bool_op = false;
  for (size_t i = 0; i + 1 < kept.size(); ++i) inner_bool_op |= kept[i]->is<python::BoolOp>();
  const BoolOpContext here{op, location};

  // A nested expression with the same operator passes the nested flag on; one with the other
  // operator starts afresh, unless it folds to a constant and goes through the ordinary expression
  // compiler.
  auto compile_operand = [&](const python::Expr& value, bool first_level_nested, BoolOpContext with) -> std::optional<CompileError> {
    if (const auto* inner = value.if_is<python::BoolOp>()) {
      if (inner->op == expression.op) return emit_boolean_condition(c, operands, *inner, with, first_level_nested);
      if (!compiler::constant::fold_boolean_operation(value, a.target())) {
        return emit_boolean_condition(c, operands, *inner, with, false);
      }
    }
    return operands.compile_expression(value, with);
  };

  for (size_t i = 0; i + 1 < kept.size(); ++i) {
    const python::Expr& value = *kept[i];
    bool first = i == 0 && !nested;
    if (auto error = compile_operand(value, true, here)) return error;
    // When the shared location is on another line, this expression's own line could be left
    // without an instruction. A NOP is added unless the block's last instruction already stands on
    // that line and does not take its location from what follows.
    if (own.line != location.line) {
      size_t block_start = a.current_block_start();
      Items items = a.linear_items();
      const LinearItem* last = nullptr;
      for (size_t q = items.size(); q > block_start; --q) {
        if (items[q - 1].is_instruction()) {
          last = &items[q - 1];
          break;
        }
      }
      if (last == nullptr || (last->fusion_policy & ir::kFusionUsesNextLocation) || last->location.line != own.line) {
        a.location = own;
        a.emit(Opcode::NOP, 0, static_cast<uint32_t>(c.stack_depth), 0);
      }
    }
    a.location = location;

    // First half of the operand decision.
    size_t frames = ctx.nesting_frames.size();
    // The state below is read before COPY and the jump are emitted, because both the certified
    // slot counts and the current block start depend on the end of the stream.
    bool marked = frames > 0 && (ctx.nesting_frames.back().marked & 1);
    size_t scopes = ctx.scope_gap_lists.size();
    size_t collectors = ctx.gap_collectors.size();
    bool quiet = ctx.nesting_depth == 0 && ctx.current_exit_index == 0 && ctx.context_depth == 0;
    bool scoped_top_open = ctx.scoped_flow_depth > 0 && ctx.scoped_top_entry_marker != 0;
    bool generator = generator_like(c);
    bool y = (c.unit.flags & (kCodeGenerator | kCodeAsyncGenerator)) && a.follows_yield_resume();
    uint64_t c00 = a.certify_tail_rotation(false, false).slots;
    uint64_t c11 = 0;
    if (!ctx.protected_certify_stack.empty() && (ctx.protected_certify_stack.back() & 1)) {
      c11 = a.certify_tail_rotation(true, true).slots;
    }
    const auto& hint = ctx.body_hints;
    bool k_frames = frames > 0 && hint[7] && !marked;
    // Three certified slots count as strong evidence. The protected count holds on its own; the
    // plain one gives way to the frame hint k_frames.
    bool s = c11 >= 3 || (c00 >= 3 && !k_frames);
    // The remembered block counts only if it starts where the current block starts; a value from
    // an earlier block is ignored.
    bool r = ctx.remembered_block && ctx.remembered_block->first == a.current_block_start();
    bool a1 = r && !ctx.remembered_block->second && !s;
    bool a2 = r && ctx.remembered_block->second && !k_frames;
    bool b1 = first && is_or && frames > 0 && !marked && !s && (hint[2] || (hint[3] && scopes == 0));
    bool b2 = first && is_or && (c00 == 1 || (c00 == 2 && values.size() == 2)) && collectors == 1 && scopes == 0 &&
              !generator && hint[6];
    bool b3 = first && frames > 0 && !marked && !s && hint[4] &&
              (scopes == 0 ? (values.size() == 2 || !hint[5])
                           : (!generator && !hint[5] && scopes <= ctx.nesting_frames.back().exit_list_count));
    bool b4 = false;
    if (first && is_or && frames > 0 && !marked && collectors == 1 && scopes == 0 && ctx.tail_hint && !generator &&
        !hint[6] && !hint[4] && !hint[0] && !hint[1] && ctx.scoped_flow_depth == 0 && ctx.open_region_count == 0 &&
        ctx.loop_depth == 0) {
      // The scan works on a cursor kept in the context, so it runs only after all the other
      // conditions have passed.
      b4 = a.advance_scan_cursor(ctx.boolean_or_cursor);
    }

    Label la = a.new_label();
    a.bind_label(la);
    // The label stands right before COPY and is recorded under that role; la and lb together
    // enclose the copy, the conversion and the jump.
    a.records->boolean_copy_labels.insert(la);
    if (auto error = move_depth(c, 1)) return error;
    a.emit(Opcode::COPY, 1, static_cast<uint32_t>(c.stack_depth), 0);
    if (a.target() != PythonVersion::Py312) a.emit(Opcode::TO_BOOL, 0, static_cast<uint32_t>(c.stack_depth), 0);
    // The jump pops the copy, so the depth is lowered before it is emitted. The original value
    // stays on the stack for the end label.
    if (auto error = move_depth(c, -1)) return error;
    if (auto error = operands.emit_jump(is_or ? Opcode::POP_JUMP_IF_TRUE : Opcode::POP_JUMP_IF_FALSE, end)) return error;
    Label lb = a.new_label();
    a.bind_label(lb);

    // Second half.
    bool b5 = first && c00 == 1 && collectors == 0 && scopes == 0 && !inner_bool_op && entry_mark && generator && !y &&
              ctx.open_region_count == 0 && ctx.loop_depth == 0 && ctx.region_token == 0 && !ctx.unit_state_mark &&
              c.wrapper_start_label != 0 && quiet;
    bool b6 = false;
    // Covers two-operand forms such as "f() or {}", where a call is followed by a name, an
    // attribute or a container display. As above, the cursor is used last.
    if (first && c00 == 1 && collectors == 1 && scopes == 0 && values.size() == 2 && ctx.expression_hint && !generator &&
        ctx.open_region_count == 0 && ctx.loop_depth == 0 && quiet && values[0]->is<python::Call>() &&
        (values[1]->is<python::Dict>() || values[1]->is<python::Set>() || values[1]->is<python::Attribute>() ||
         values[1]->is<python::Name>() || values[1]->is<python::List>() || values[1]->is<python::Tuple>())) {
      b6 = a.advance_scan_cursor(ctx.boolean_call_cursor);
    }
    bool not_taken_pop = false;
    {
      Items items = a.linear_items();
      // Looks for an earlier NOT_TAKEN whose next instruction, labels aside, is POP_TOP. This
      // operand's own NOT_TAKEN is not yet in the stream.
      for (size_t q = 0; q < items.size() && !not_taken_pop; ++q) {
        if (!items[q].is(Opcode::NOT_TAKEN)) continue;
        for (size_t t = q + 1; t < items.size(); ++t) {
          if (items[t].is_label()) continue;
          not_taken_pop = items[t].is(Opcode::POP_TOP);
          break;
        }
      }
    }
    bool q_coroutine = (c.unit.flags & kCodeCoroutine) && collectors == 0 && scopes == 0 &&
                       ctx.open_region_count == 0 && ctx.region_token == 0 && quiet &&
                       (not_taken_pop || ((c00 == 1 || c00 == 2) && ctx.loop_depth == 0 && c.wrapper_gaps.empty() &&
                                          a.contains_opcode(Opcode::NOT_TAKEN)));
    bool w = !s && (ctx.wrapper_gap_hint || q_coroutine);
    bool token_in_frames = std::any_of(ctx.nesting_frames.begin(), ctx.nesting_frames.end(),
                                       [&](const NestingFrame& f) { return f.region_token == ctx.region_token; });
    bool f = !s && !r && (c.unit.flags & (kCodeAsyncGenerator | kCodeCoroutine)) && ctx.region_token != 0 &&
             !token_in_frames && ctx.current_exit_index == 0 && ctx.context_depth == 0 && !ctx.region_flag &&
             !scoped_top_open;
    bool g = !s && !r && scopes != 0 && frames == 0 && quiet && !ctx.region_flag &&
             (c.wrapper_start_label == 0 ||
              (ctx.region_token == 0 && c00 == 1 && generator && ctx.scoped_flow_depth == 0 &&
               ctx.exit_record_count == 0 && a.contains_opcode(Opcode::NOT_TAKEN))) &&
             (!scoped_top_open || (hint[1] && !generator && scopes == 1 && collectors == 0));
    bool p = false;
    if (g) {
      // Certified again now that the jump is in the stream. Fewer than 3 slots asks for a gap, and
      // in a nested expression the range from la to lb is left out of the open scopes too.
      uint64_t c11b = a.certify_tail_rotation(true, true).slots;
      p = c11b < 3;
      if (p && nested) {
        for (auto& list : ctx.scope_gap_lists) list.push_back(LabelPair{la, lb});
      }
    }
    bool v = ctx.open_region_count != 0 && !s && !r;

    // An open region that is neither certified nor remembered suppresses the gap, though it still
    // selects kind 8 below.
    bool gap = (w || f || p) && !v;
    uint8_t kind = 3;
    // The order matters: any reason for 8 wins over the reasons for 1, and 3 is left when neither
    // group applies.
    if (a1 || b1 || b2 || b3 || b4 || b5 || b6 || k_frames || v || f || p) {
      kind = 8;
    } else if (s || y || ctx.nesting_depth != 0 || ctx.current_exit_index != 0 || ctx.context_depth != 0 || a2) {
      kind = 1;
    }
    std::optional<Label> lc;
    if (gap) {
      lc = a.new_label();
      a.bind_label(*lc);
    }
    if (auto error = emit_not_taken(c, kind)) return error;
    // Deferring the operand's exception ownership.
    {
      LinearItem& last = a.last_instruction_mut("deferring Boolean exception ownership");
      // Kind 12 replaces the kind passed to emit_not_taken. A copy of the items from lb to the end
      // is stored with lb; it is taken before the closing gap label is bound and so does not
      // contain it.
      last.set_metadata_kind(12);
      Items items = a.linear_items();
      for (size_t q = 0; q < items.size(); ++q) {
        if (items[q].is_label() && items[q].label() == lb) {
          a.records->deferred_boolean_owners.push_back(
              DeferredBooleanOwner{lb, ItemList(items.begin() + static_cast<std::ptrdiff_t>(q), items.end())});
          break;
        }
      }
    }
    if (lc) {
      Label ld = a.new_label();
      a.bind_label(ld);
      LabelPair pair{*lc, ld};
      if ((w || f) && c.wrapper_start_label != 0) c.wrapper_gaps.push_back(pair);
      if (f && ctx.nesting_depth == 0) {
        // Only as many collectors as there are frames are touched, starting from the first: 3
        // frames and 2 collectors update 2 lists, 1 frame and 2 collectors only the first.
        size_t count = std::min(frames, collectors);
        for (size_t q = 0; q < count; ++q) ctx.gap_collectors[q].push_back(pair);
      }
      if (p || (f && ctx.nesting_depth == 0)) {
        for (auto& list : ctx.scope_gap_lists) list.push_back(pair);
      }
    }
    a.location = own;
    // Drops the tested value on the path that goes on, so the next operand starts at the depth
    // this expression began with.
    if (auto error = move_depth(c, -1)) return error;
    a.emit(Opcode::POP_TOP, 0, static_cast<uint32_t>(c.stack_depth), 0);
  }

  // The last operand receives the outer context, not this one, because its value becomes the value
  // of the whole expression.
  if (auto error = compile_operand(*kept.back(), false, outer)) return error;
  Items items = a.linear_items();
  // The end label is entered here only if it does not directly follow another label.
  if (items.empty() || items.back().is_instruction()) a.label_protection_map.insert(end);
  // Being in both join sets lets window_result() take this label as the start of a later
  // condition's window.
  a.records->join_labels.insert(end);
  a.records->original_join_labels.insert(end);
  a.bind_label(end);
  // The depth is set rather than counted: a taken jump brings the tested value and the other path
  // the last operand, so both arrive with one value more than at entry.
  c.stack_depth = saved_depth + 1;
  c.max_stack_depth = std::max(c.max_stack_depth, static_cast<uint32_t>(c.stack_depth));
  return std::nullopt;
}

}  // namespace tulo::assembler
