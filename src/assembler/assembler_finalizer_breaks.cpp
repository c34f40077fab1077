// Finalizer copies on iterator breaks: a `break` out of a `for` loop through a `finally`
// clause whose unwinding code has one of a few exact shapes is marked for inlining and its
// unwinding copied for the passes.
#include <algorithm>

#include "assembler/assembler.h"

namespace tulo::assembler {

namespace {

// Recognises a few exact instruction shapes at the end of the item stream and, when one fits,
// marks the break's jump for inlining and copies the stretch from a start position to the stream's
// end into a record list. One entry point tries whole shapes in a fixed order and saves at most
// one copy; the other accepts a variable body and checks only its closing pops and jump. Both
// finish their own matching before they set marks, and set the marks before copying, so the copy
// carries them. Some accepted shapes also record a window that reaches back to the NOP before the
// start position; if that window does not fit, the copy is still saved.
constexpr std::string_view kPrepareReason = "preparing a no-location block for inlining";
constexpr std::string_view kEvalBreakReason = "marking an artificial eval-break instruction";

// A template of an instruction in a recorded shape: operand, depth, opcode, metadata word and
// marks; the location is checked by the shape itself.
struct Template {
  // The opcode and the depth must both be equal. The depth is the one after the instruction has
  // run, so a LOAD_FAST on a stack of 1 is written with depth 2.
  Opcode opcode;
  std::optional<Oparg> oparg;  // none: any value operand ("as found")
  uint32_t depth;
  // Compares only the lowest operand bit. S28 asks for 1 on its LOAD_GLOBAL, whose depth rises by
  // two, while S37 and S40 ask for 0 on theirs, whose depth rises by one.
  int8_t value_bit0 = -1;      // -1 any, 0 clear, 1 set (value operands)
  // Compared as a whole word, not as a mask: a template that leaves it at 0 refuses an item with
  // any load mark. The POP_JUMP_IF_NONE templates ask for 3 << 6, that is 192.
  uint16_t load_marks = 0;
  uint16_t jump_policy = 0;
  uint8_t fusion_marks = 0;
  // The default is the word that plain() also demands. The NOP and NOT_TAKEN templates that need
  // another word build it with ir::make_metadata.
  uint16_t metadata = 1;
};

// Markers are refused before any operand is read. A caller that cares about the source position
// has to compare it separately, because two items that differ only in location both match.
bool matches(const LinearItem& item, const Template& t) {
  if (!item.is_instruction() || item.opcode != t.opcode || item.stack_depth != t.depth) {
    return false;
  }
  // A given operand must be equal in kind and value, so a forward jump to one label does not match
  // a forward jump to another. Without one, the item must still hold a value operand, which keeps
  // label operands out.
  if (t.oparg) {
    if (item.oparg() != *t.oparg) return false;
  } else if (!item.has_value_operand()) {
    return false;
  }
  // The test for -1 comes first, so the cast to unsigned is reached only with 0 or 1.
  if (t.value_bit0 >= 0 && (item.operand & 1) != static_cast<uint32_t>(t.value_bit0)) return false;
  // Each of these words is compared for equality, so one unexpected mark makes the shape fail.
  // Refusing is cheap here: the break simply gets no copy.
  return item.fold_record == 0 && item.load_marks == t.load_marks && item.block_flags == 0 &&
         item.block_flags_extra == 0 && item.jump_policy == t.jump_policy &&
         item.fusion_marks() == t.fusion_marks && item.metadata == t.metadata;
}

// A plain instruction of these shapes: no fold record and no marks, metadata value 1.
bool plain(const LinearItem& item) {
  // Opcode, operand, depth and location are left to the caller.
  return item.is_instruction() && item.fold_record == 0 && item.load_marks == 0 &&
         item.block_flags == 0 && item.jump_policy == 0 && item.fusion_marks() == 0 &&
         item.metadata == 1;
}

// Columns may differ, which lets the parts of one expression pass. It does not establish that a
// line exists, so the shapes test has_line() on one of the items where they need that.
bool same_line(const LinearItem& a, const LinearItem& b) { return a.location.line == b.location.line; }

// Splits a stretch into body, iterator pops and jump. With 13 items on 3.15 the pops are at 10 and
// 11 and the jump at 12, giving body_length 10 and last_pop 11.
struct PopTail {
  size_t body_length;  // items before the first POP_TOP
  size_t last_pop;     // index (in the examined items) of the last POP_TOP
};

// The examined items end with the last POP_TOP at depth 0 and the authored break's jump, both
// without a location.
bool ends_with_unlocated_break(std::span<const LinearItem> b, const PopTail& tail, Label break_label) {
  // last_pop indexes the stretch that was given to iterator_pop_tail, so b has to be that same
  // stretch and not a body from which an item was removed.
  const LinearItem& last_pop = b[tail.last_pop];
  // Depth 0 means that nothing is left on the stack once the iterator is gone, so a loop nested in
  // another for loop does not pass. matches() also wants block_flags to be 0, so this has to run
  // before the jump is marked.
  return matches(last_pop, {Opcode::POP_TOP, Oparg::plain(0), 0}) && last_pop.location.is_none() &&
         matches(b.back(), {Opcode::JUMP_FORWARD, Oparg::forward(break_label), 0, -1, 0,
                            ir::kJumpNoThreadingThroughTarget, ir::kFusionAuthoredBreakJump});
}

// The iterator pop before the break jump: n plain unlocated POP_TOPs (two on 3.15) and the
// jump. `items` are the items from some position to the end of the stream.
std::optional<PopTail> iterator_pop_tail(Items items, PythonVersion target) {
  // The 3.15 iterator takes two stack slots, hence two pops. The shapes account for the same extra
  // slot by adding 1 to their depths.
  size_t n = target == PythonVersion::Py315 ? 2 : 1;
  // More than n items are needed for the pops and the jump, and this also keeps the unsigned
  // subtraction below from wrapping. A body of length zero is allowed.
  if (items.size() <= n || items.back().is_label()) return std::nullopt;
  size_t first = items.size() - 1 - n;
  // Only the pops are checked here. The last item is merely known to be an instruction, so each
  // caller must verify the jump itself.
  for (size_t i = first; i < items.size() - 1; ++i) {
    const LinearItem& pop = items[i];
    if (!pop.is(Opcode::POP_TOP) || !pop.is_value(0) || !pop.location.is_none() ||
        !pop.has_stack_depth() || !plain(pop)) {
      return std::nullopt;
    }
  }
  // The two pops must step down by one, for instance to depth 1 and then to depth 0.
  if (n == 2 && items[first].stack_depth != items[first + 1].stack_depth + 1) return std::nullopt;
  return PopTail{first, items.size() - 2};
}

// The body with the PUSH_NULL after a GET_AWAITABLE at k - 1 left out (3.14 emits none).
std::optional<ItemList> normalise_await(Items body, size_t k, PythonVersion target) {
  // Removing the extra item lets one table of positions serve both targets. S28 passes k = 14 and
  // S63 k = 22, the places right after their GET_AWAITABLE.
  if (target == PythonVersion::Py314) return ItemList(body.begin(), body.end());
  // Zero would make k - 1 wrap, and a k at or past the end has no item to compare.
  if (k == 0 || k >= body.size()) return std::nullopt;
  const LinearItem& await = body[k - 1];
  if (!await.is(Opcode::GET_AWAITABLE) || !await.has_stack_depth()) return std::nullopt;
  // The expected PUSH_NULL is built in full and compared as a whole item, so a wrong location,
  // depth or mark is refused as well as a wrong opcode.
  LinearItem push_null = LinearItem::instruction(Opcode::PUSH_NULL, Oparg::plain(0), await.location,
                                                 await.stack_depth + 1);
  if (!body[k].is_instruction() || !body[k].same_except_bool_sequence(push_null)) {
    return std::nullopt;
  }
  ItemList out(body.begin(), body.end());
  // Items after k move down by one in the returned list. Positions in a PopTail still refer to the
  // original stretch and must not be used with this list.
  out.erase(out.begin() + static_cast<ptrdiff_t>(k));
  return out;
}

// The labels at the given positions, when every listed position holds a marker and every
// other position an instruction; none otherwise.
std::optional<LabelList> labels_at(Items body, std::span<const size_t> positions) {
  // A single cursor walks the positions, so they must be given in ascending order. The result
  // keeps that order.
  LabelList labels;
  size_t next = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    bool want_label = next < positions.size() && positions[next] == i;
    if (body[i].is_label() != want_label) return std::nullopt;
    if (want_label) {
      labels.push_back(body[i].label());
      ++next;
    }
  }
  // Positions left over lie past the end of the body, so the body is too short for the shape.
  if (next != positions.size()) return std::nullopt;
  return labels;
}

// Compares every pair, so a marker that occurs twice in a shape is refused, as is one equal to the
// excluded label. The shapes with a fixed table pass the break label, because the loop exit must
// lie outside the copied stretch.
bool pairwise_different(const LabelList& labels, Label excluded) {
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == excluded) return false;
    for (size_t j = i + 1; j < labels.size(); ++j) {
      if (labels[i] == labels[j]) return false;
    }
  }
  return true;
}

struct ExpectedRegion {
  Label start, end, handler;
  uint32_t depth;
  bool lasti;
};

// Exactly as many regions name one of the labels as expected, and each expected region
// equals exactly one of them.
bool regions_match(std::span<const ExceptionRegion> regions, const LabelList& labels,
                   std::span<const ExpectedRegion> expected) {
  // A region counts as soon as one of its three labels is in the list. A region that merely ends
  // inside the shape therefore raises the count and causes a refusal.
  auto names = [&](Label l) { return std::find(labels.begin(), labels.end(), l) != labels.end(); };
  std::vector<const ExceptionRegion*> naming;
  for (const ExceptionRegion& r : regions) {
    if (names(r.start) || names(r.end) || names(r.handler)) naming.push_back(&r);
  }
  // Equal counts here, together with exactly one equal region for each expected one below, leave
  // no room for a missing, doubled or additional region. This relies on the expected regions
  // differing from one another, which the callers get from their distinct labels.
  if (naming.size() != expected.size()) return false;
  for (const ExpectedRegion& e : expected) {
    size_t equal = std::count_if(naming.begin(), naming.end(), [&](const ExceptionRegion* r) {
      return r->start == e.start && r->end == e.end && r->handler == e.handler &&
             r->depth == e.depth && r->lasti == e.lasti && r->reworked == 0;
    });
    if (equal != 1) return false;
  }
  return true;
}

}  // namespace

// The bits are added with OR, so existing policy and block bits stay and a second call changes
// nothing. Losing the location is part of the contract: the shape tests for the closing jump
// require that it has none.
void Assembler::prepare_no_location_block_for_inlining(EmittedInstruction handle) {
  LinearItem& jump = emitted_jump_mut(handle, kPrepareReason);
  jump.location = SourceLocation::none();
  jump.jump_policy |= ir::kJumpNoThreadingThroughTarget;
  jump.block_flags |= ir::kBlockInlineAllowed;
}

// The jump must be the last item of the stream, since the copy runs from start to the end and is
// meant to hold it. Callers establish this by comparing the handle's item with the last one.
void Assembler::mark_and_save_break(EmittedInstruction jump, std::vector<ItemList>& copies,
                                    size_t start) {
  prepare_no_location_block_for_inlining(jump);
  emitted_jump_mut(jump, kEvalBreakReason).block_flags |= ir::kBlockArtificialEvalBreak;
  // Taken last so that the copy includes the flags just set. It owns its items, so later changes
  // to the stream do not reach it.
  copies.emplace_back(items_.begin() + static_cast<ptrdiff_t>(start), items_.end());
}

// Expects the stream to end with the break's pops and jump, and start to be where this copy of the
// finally body begins. With handler_prefix the body opens with five items that end an exception
// handler. If no shape fits, no copy is saved and the jump gets no marks.
void Assembler::copy_conditional_finalizer_iterator_break(
    EmittedInstruction jump, Label break_label, size_t start, bool handler_prefix,
    bool truth_test_flag, size_t truth_test_index, bool allow_plain_shapes, size_t cleanup_start) {
  // A snapshot by value, which the shapes compare with the last item in the stream. Without that
  // comparison the handle could name a different jump from the one examined.
  const LinearItem resolved = emitted_jump_mut(jump, "copying a conditional finalizer iterator break");
  // Guards the unsigned subtraction that gives the length of b.
  if (items_.size() < start) return;
  const bool py315 = target_ == PythonVersion::Py315;
  // Depths in the tables are written for 3.14 and raised by this amount. A local loaded above the
  // iterator is at depth 2 on 3.14 and at depth 3 on 3.15.
  const uint32_t extra = py315 ? 1 : 0;
  const AssemblerRecords& recs = *records;
  // A view into the stream, not a copy, so it may be read only until the stream is changed. The
  // shape tests read it before any rewriting or marking starts.
  Items b(items_.data() + start, items_.size() - start);

  // The break jump: JUMP_FORWARD to the loop exit, unlocated, at the last POP_TOP's depth.
  auto break_jump_ok = [&](Items items, const PopTail& tail) {
    // Equality with the resolved jump covers the fields that are not named here; the remaining
    // tests tie it to this loop's exit and to the pop before it.
    const LinearItem& last = items.back();
    return last.same_except_bool_sequence(resolved) && last.is(Opcode::JUMP_FORWARD) &&
           last.oparg() == Oparg::forward(break_label) && last.location.is_none() &&
           last.stack_depth == items[tail.last_pop].stack_depth;
  };
  // With join set, a label must be in both sets; being in one of them is not enough. Labels that
  // must be in neither are tested directly in S28.
  auto label_sets_ok = [&](Label l, bool join) {
    bool in_joins = recs.join_labels.contains(l) && recs.original_join_labels.contains(l);
    return join == in_joins;
  };

  // --- Shape S10: if NAME is not None: NAME.method() (with or without the handler prefix).
  auto try_s10 = [&](Items items, std::optional<Items> prefix) -> bool {
    // The ten body items are a label, LOAD_FAST, POP_JUMP_IF_NONE, NOT_TAKEN, a label, LOAD_FAST,
    // LOAD_ATTR, CALL, POP_TOP and a closing label. With pops and jump that makes 12 items on 3.14
    // and 13 on 3.15.
    std::optional<PopTail> tail = iterator_pop_tail(items, target_);
    if (!tail || tail->body_length != 10 || !items[0].is_label() || !break_jump_ok(items, *tail)) {
      return false;
    }
    const LinearItem* w = items.data();
    for (size_t i : {4, 9}) {
      if (!w[i].is_label()) return false;
    }
    // Establishes the item kinds first, because the long condition below reads operands and marks
    // that only instructions have.
    for (size_t i : {1, 2, 3, 5, 6, 7, 8}) {
      if (!w[i].is_instruction()) return false;
    }
    if (!w[1].has_stack_depth()) return false;
    // d is the depth once the tested value has been consumed. A recorded depth of 0 wraps to a
    // huge number here and is refused on the next line.
    uint32_t d = w[1].stack_depth - 1;
    // Keeping d above extra means that d - 1 - extra below cannot wrap. On 3.15 the smallest
    // accepted case is a first load at depth 3: d is 2 and the jump ends at 0.
    if (w[1].stack_depth == 0 || d <= extra) return false;
    Label l9 = w[9].label();
    // The depths follow the stack: load d + 1, test d, load d + 1, method load d + 2, call d + 1,
    // pop d. The set low bit of LOAD_ATTR selects the method form that pushes two values, which is
    // why the depth rises there although an object is consumed.
    bool shape = w[1].is(Opcode::LOAD_FAST) && w[1].has_value_operand() && w[1].has_line() &&
                 same_line(w[1], w[2]) && same_line(w[1], w[3]) &&
                 w[2].is(Opcode::POP_JUMP_IF_NONE) && w[2].oparg() == Oparg::forward(l9) &&
                 w[2].stack_depth == d && w[2].hidden_owner_slots() == 3 &&
                 w[3].is(Opcode::NOT_TAKEN) && w[3].is_value(0) && w[3].stack_depth == d &&
                 w[3].location == w[2].location && w[3].metadata_kind() == 1 &&
                 w[3].slot_counter() == 0 && w[5].is(Opcode::LOAD_FAST) &&
                 w[5].has_value_operand() && w[5].stack_depth == d + 1 && same_line(w[5], w[7]) &&
                 w[6].is(Opcode::LOAD_ATTR) && w[6].has_value_operand() && (w[6].operand & 1) &&
                 w[6].stack_depth == d + 2 && same_line(w[6], w[7]) && w[7].is(Opcode::CALL) &&
                 w[7].is_value(0) && w[7].stack_depth == d + 1 && w[7].has_line() &&
                 w[8].is(Opcode::POP_TOP) && w[8].is_value(0) && w[8].stack_depth == d &&
                 w[8].location == w[7].location;
    // The jump's depth is derived from d and not fixed at 0, so unlike S28 this shape also accepts
    // a loop with other values beneath its iterator. On 3.14 a first load at depth 3 gives a jump
    // at depth 1.
    if (!shape || items.back().stack_depth != d - 1 - extra) return false;
    const LinearItem& last_pop = items[tail->last_pop];
    // NOT_TAKEN is missing from this list because it was already required to have metadata kind 1.
    for (const LinearItem* item : {&w[1], &w[2], &w[5], &w[6], &w[7], &w[8], &last_pop,
                                   &items.back()}) {
      if (item->metadata_kind() != 0 || item->slot_counter() != 0) return false;
    }
    // The conditional jump is missing from this list because it must have 3 hidden owner slots.
    for (const LinearItem* item : {&w[1], &w[3], &w[5], &w[6], &w[7], &w[8], &last_pop,
                                   &items.back()}) {
      if (item->hidden_owner_slots() != 0) return false;
    }
    // Covers the label after the test and the closing one. The entry label w[0] only has to be a
    // marker and, with a prefix, to differ from the prefix's label.
    for (Label l : {w[4].label(), l9}) {
      if (!label_sets_ok(l, true) || jump_tracked_labels.contains(l) ||
          stream_start_labels.contains(l) || recs.label_kinds.contains(l)) {
        return false;
      }
    }
    // The prefix is the end of an `except ... as name` handler: POP_EXCEPT, then the name is set
    // to a constant and deleted. Its label must differ from the three that follow.
    if (prefix) {
      const LinearItem* p = prefix->data();
      if (!p[0].is_label()) return false;
      Label p0 = p[0].label();
      if (p0 == w[0].label() || p0 == w[4].label() || p0 == l9) return false;
      for (size_t i = 1; i <= 4; ++i) {
        if (!p[i].is_instruction()) return false;
      }
      // DELETE_FAST must use the slot that STORE_FAST wrote, so both act on the same handler name.
      // All four instructions end at depth d except the constant load, which is one higher.
      bool prefix_ok = p[1].is(Opcode::POP_EXCEPT) && p[1].is_value(0) && p[1].stack_depth == d &&
                       p[1].has_line() && p[2].is(Opcode::LOAD_CONST) &&
                       p[2].has_value_operand() && p[2].stack_depth == d + 1 &&
                       p[3].is(Opcode::STORE_FAST) && p[3].has_value_operand() &&
                       p[3].stack_depth == d && p[4].is(Opcode::DELETE_FAST) &&
                       p[4].oparg() == p[3].oparg() && p[4].stack_depth == d;
      if (!prefix_ok) return false;
      // The cleanup has to carry one location throughout, and no marks.
      for (size_t i = 1; i <= 4; ++i) {
        if (p[i].location != p[1].location || !plain(p[i])) return false;
      }
    }
    return true;
  };

  // --- Shape S28: handler prefix, then if NAME is not None: await GLOBAL(NAME).
  auto try_s28 = [&]() -> bool {
    std::optional<PopTail> tail = iterator_pop_tail(b, target_);
    if (!tail || !break_jump_ok(b, *tail)) return false;
    // The cut is made on the body alone, leaving b whole for the later tail check. On 3.15 a
    // fitting body has 29 items before the PUSH_NULL goes and 28 after.
    std::optional<ItemList> body = normalise_await(b.first(tail->body_length), 14, target_);
    if (!body || body->size() != 28 || !(*body)[0].is_label()) return false;
    const ItemList& w = *body;
    // Nine markers here and nineteen instructions in kInstructions account for all 28 items, so no
    // position goes unchecked.
    constexpr size_t kLabels[] = {0, 5, 9, 15, 17, 19, 22, 24, 27};
    std::optional<LabelList> labels = labels_at(w, kLabels);
    if (!labels || !pairwise_different(*labels, break_label)) return false;
    auto lab = [&](size_t i) { return w[i].label(); };
    uint32_t e = extra;
    // While the await runs, 3.15 has two more slots in use: the iterator's second one and the
    // PUSH_NULL. GET_AWAITABLE leaves depth 3, PUSH_NULL 4 and LOAD_CONST 5, which is 3 + e2;
    // END_SEND returns to 2 + e, again 3.
    uint32_t e2 = py315 ? 2 : 0;
    // Both local loads must carry exactly this mark word, and it differs between the targets.
    uint16_t load_word = target_ == PythonVersion::Py314 ? 3 : 1;
    // Several operands are taken from other items to tie them together: the deleted slot is the
    // stored one, the call's argument is the tested local, and the constant sent first is the one
    // stored in the handler name. Reading them early is possible because labels_at has shown these
    // positions to be instructions.
    const Template t[] = {
        {Opcode::POP_EXCEPT, Oparg::plain(0), 1 + e},
        {Opcode::LOAD_CONST, std::nullopt, 2 + e},
        {Opcode::STORE_FAST, std::nullopt, 1 + e},
        {Opcode::DELETE_FAST, w[3].oparg(), 1 + e},
        {Opcode::LOAD_FAST, std::nullopt, 2 + e, -1, load_word},
        {Opcode::POP_JUMP_IF_NONE, Oparg::forward(lab(27)), 1 + e, -1, uint16_t(3 << 6)},
        {Opcode::NOT_TAKEN, Oparg::plain(0), 1 + e, -1, 0, 0, 0, ir::make_metadata(1)},
        {Opcode::LOAD_GLOBAL, std::nullopt, 3 + e, 1},
        {Opcode::LOAD_FAST, w[6].oparg(), 4 + e, -1, load_word},
        {Opcode::CALL, Oparg::plain(1), 2 + e},
        {Opcode::GET_AWAITABLE, Oparg::plain(0), 2 + e},
        {Opcode::LOAD_CONST, w[2].oparg(), 3 + e2},
        {Opcode::SEND, Oparg::forward(lab(24)), 3 + e2},
        {Opcode::YIELD_VALUE, Oparg::plain(1), 3 + e2},
        {Opcode::RESUME, Oparg::plain(3), 3 + e2},
        {Opcode::JUMP_BACKWARD_NO_INTERRUPT, Oparg::backward(lab(15)), 3 + e2},
        {Opcode::CLEANUP_THROW, Oparg::plain(0), 3 + e2},
        {Opcode::END_SEND, Oparg::plain(0), 2 + e},
        {Opcode::POP_TOP, Oparg::plain(0), 1 + e},
    };
    // Entry k gives the position of t[k], so the two arrays must be edited together. The loop is
    // bounded by this one.
    constexpr size_t kInstructions[] = {1, 2, 3, 4, 6, 7, 8, 10, 11, 12, 13,
                                        14, 16, 18, 20, 21, 23, 25, 26};
    for (size_t k = 0; k < std::size(kInstructions); ++k) {
      if (!matches(w[kInstructions[k]], t[k])) return false;
    }
    if (!ends_with_unlocated_break(b, *tail, break_label)) return false;
    // Locations.
    if (!w[1].has_line() || !w[6].has_line()) return false;
    for (size_t i : {2, 3, 4}) {
      if (w[i].location != w[1].location) return false;
    }
    // The jump and its NOT_TAKEN share a full location, while the load only needs the same line,
    // since its columns cover just the name.
    if (w[8].location != w[7].location || !same_line(w[7], w[6])) return false;
    // Everything that drives the await, from the first constant to the final pop, carries
    // GET_AWAITABLE's full location.
    for (size_t i : {14, 16, 18, 20, 21, 23, 25, 26}) {
      if (w[i].location != w[13].location) return false;
    }
    for (size_t i : {11, 12, 13}) {
      if (!same_line(w[i], w[10])) return false;
    }
    // The awaited call must start on a later line than the test, so an `if` with its body on the
    // same line is refused.
    if (w[10].location.line <= w[6].location.line) return false;
    // Labels.
    for (size_t i : {9, 24, 27}) {
      if (!label_sets_ok(lab(i), true)) return false;
    }
    for (size_t i : {0, 5, 15, 17, 19, 22}) {
      if (recs.join_labels.contains(lab(i)) || recs.original_join_labels.contains(lab(i))) {
        return false;
      }
    }
    for (Label l : *labels) {
      if (stream_start_labels.contains(l) || jump_tracked_labels.contains(l) ||
          label_protection_map.contains(l) || recs.label_kinds.contains(l) ||
          recs.label_locations.contains(l)) {
        return false;
      }
    }
    // The region covers only the YIELD_VALUE between labels 17 and 19 and leads to CLEANUP_THROW.
    // Its depth of 3 or 5 equals 3 + e2, the depth at the yield.
    const ExpectedRegion expected[] = {{lab(17), lab(19), lab(22), py315 ? 5u : 3u, false}};
    return regions_match(exception_regions, *labels, expected);
  };

  // --- Shapes S37 and S40: a truth test, then try: NAME.method() except GLOBAL: pass.
  auto try_s37_s40 = [&]() -> bool {
    std::optional<PopTail> tail = iterator_pop_tail(b, target_);
    if (!tail || !break_jump_ok(b, *tail)) return false;
    Items body = b.first(tail->body_length);
    // Drops the five prefix items, so the positions below count from the label in front of the
    // test with or without a handler.
    if (handler_prefix) {
      if (body.size() < 5) return false;
      body = body.subspan(5);
    }
    if (body.size() <= 3 || !body[0].is_label() || !body[1].is_instruction() ||
        !body[2].is_instruction() || !body[3].is_instruction()) {
      return false;
    }
    // The third item decides the form. S37 tests a local against None and has a head of 4 items;
    // S40 tests the result of a method call and has a head of 7. Both continue with the same 33
    // items, which gives 37 and 40.
    bool s37 = body[2].is(Opcode::POP_JUMP_IF_NONE);
    size_t head = s37 ? 4 : 7;
    if (body.size() != head + 33) return false;
    Items r = body.subspan(head);
    // Positions are relative to r. These 15 markers and the 18 rows below cover all 33 items.
    constexpr size_t kLabels[] = {0, 1, 3, 4, 9, 11, 16, 18, 20, 21, 24, 26, 27, 31, 32};
    std::optional<LabelList> r_labels = labels_at(r, kLabels);
    if (!r_labels) return false;
    for (size_t i = 1; i < head; ++i) {
      if (!body[i].is_instruction()) return false;
    }
    uint32_t e = extra;
    auto rl = [&](size_t i) { return r[i].label(); };
    // The head.
    const LinearItem& cond = body[head - 2];
    const LinearItem& not_taken = body[head - 1];
    if (s37) {
      if (!body[1].is(Opcode::LOAD_FAST) || !not_taken.is(Opcode::NOT_TAKEN)) return false;
    } else {
      if (!body[1].is(Opcode::LOAD_FAST) || !body[2].is(Opcode::LOAD_ATTR) ||
          !body[2].has_value_operand() || !(body[2].operand & 1) || !body[3].is(Opcode::CALL) ||
          !body[4].is(Opcode::TO_BOOL) || !cond.is(Opcode::POP_JUMP_IF_FALSE) ||
          !not_taken.is(Opcode::NOT_TAKEN)) {
        return false;
      }
    }
    // A failed test must go to the very last label, r[32], and so skip the whole try statement.
    // The labels have to be collected before the head can be checked for this reason.
    if (cond.oparg() != Oparg::forward(rl(32)) || cond.hidden_owner_slots() != 3 ||
        cond.stack_depth != 1 + e || !body[1].has_line() || cond.location != not_taken.location) {
      return false;
    }
    for (size_t i = 1; i < head; ++i) {
      if (!same_line(body[i], body[1])) return false;
    }
    // The mark word wanted on the method call's local load depends on whether the finalizer copy
    // follows a handler.
    uint16_t load_word = handler_prefix ? 1 : 0;
    struct Row {
      size_t index;
      Template t;
    };
    // Handler depths follow from the regions below. The outer handler unwinds to 2 + e, then gets
    // the last instruction offset and the exception, making 4 + e, and COPY raises that to 5 + e.
    const Row rows[] = {
        {2, {Opcode::NOP, Oparg::plain(0), 1 + e, -1, 0, 0, 0, ir::make_metadata(8)}},
        {5, {Opcode::LOAD_FAST, std::nullopt, 2 + e, -1, load_word}},
        {6, {Opcode::LOAD_ATTR, std::nullopt, 3 + e}},
        {7, {Opcode::CALL, Oparg::plain(0), 2 + e}},
        {8, {Opcode::POP_TOP, Oparg::plain(0), 1 + e}},
        {10, {Opcode::JUMP_FORWARD, Oparg::forward(rl(31)), 1 + e, -1, 0, ir::kJumpNoInlining}},
        {12, {Opcode::PUSH_EXC_INFO, Oparg::plain(0), 3 + e}},
        {13, {Opcode::LOAD_GLOBAL, std::nullopt, 4 + e, 0}},
        {14, {Opcode::CHECK_EXC_MATCH, Oparg::plain(0), 4 + e}},
        {15, {Opcode::POP_JUMP_IF_FALSE, Oparg::forward(rl(24)), 3 + e}},
        {17, {Opcode::NOT_TAKEN, Oparg::plain(0), 3 + e}},
        {19, {Opcode::POP_TOP, Oparg::plain(0), 2 + e}},
        {22, {Opcode::POP_EXCEPT, Oparg::plain(0), 1 + e}},
        {23, {Opcode::JUMP_FORWARD, Oparg::forward(rl(31)), 1 + e, -1, 0, ir::kJumpNoInlining}},
        {25, {Opcode::RERAISE, Oparg::plain(0), 1 + e}},
        {28, {Opcode::COPY, Oparg::plain(3), 5 + e}},
        {29, {Opcode::POP_EXCEPT, Oparg::plain(0), 4 + e}},
        {30, {Opcode::RERAISE, Oparg::plain(1), 1 + e}},
    };
    for (const Row& row : rows) {
      if (!matches(r[row.index], row.t)) return false;
    }
    if (!ends_with_unlocated_break(b, *tail, break_label)) return false;
    // Locations.
    const LinearItem& call = r[7];
    // The lines must increase from the test to the `try`, to the call and to the `except` clause.
    // A form squeezed onto fewer lines is therefore refused.
    if (r[2].location.line <= body[1].location.line || call.location.line <= r[2].location.line ||
        r[8].location != call.location || r[10].location != call.location ||
        r[13].location.line <= call.location.line) {
      return false;
    }
    for (size_t i : {5, 6, 8}) {
      if (!same_line(r[i], call)) return false;
    }
    // PUSH_EXC_INFO and the three instructions of the outer handler belong to no source line and
    // must have no location.
    for (size_t i : {12, 28, 29, 30}) {
      if (!r[i].location.is_none()) return false;
    }
    // Labels.
    LabelList labels = *r_labels;
    // Adds the entry label, which lies in the head and so was not among those collected from r.
    labels.push_back(body[0].label());
    if (!pairwise_different(labels, break_label)) return false;
    for (size_t i : {0, 18, 31, 32}) {
      if (!label_sets_ok(rl(i), true)) return false;
    }
    // Exactly one label, r[20], has to be a stream start and to have a recorded kind of 1. All the
    // others must be absent from both tables.
    for (Label l : labels) {
      if (jump_tracked_labels.contains(l) || label_protection_map.contains(l)) return false;
      bool start_label = l == rl(20);
      if (stream_start_labels.contains(l) != start_label) return false;
      auto kind = recs.label_kinds.find(l);
      if (start_label ? (kind == recs.label_kinds.end() || kind->second.kind != 1)
                      : kind != recs.label_kinds.end()) {
        return false;
      }
    }
    // The first region guards the method call, the other two guard the handler. The POP_EXCEPT and
    // jump at 22 and 23 lie between the latter two and are covered by neither, because the
    // exception has been dealt with by then.
    const ExpectedRegion expected[] = {
        {rl(4), rl(9), rl(11), 1 + e, false},
        {rl(11), rl(21), rl(27), 2 + e, true},
        {rl(24), rl(26), rl(27), 2 + e, true},
    };
    return regions_match(exception_regions, labels, expected);
  };

  // --- Shape S63: if NAME is not None: with GLOBAL.attr(GLOBAL2): await NAME2.method().
  auto try_s63 = [&]() -> bool {
    std::optional<PopTail> tail = iterator_pop_tail(b, target_);
    if (!tail || !break_jump_ok(b, *tail)) return false;
    // The GET_AWAITABLE is at 21 here. As in S28, one item is removed on 3.15, from 64 to 63.
    std::optional<ItemList> body = normalise_await(b.first(tail->body_length), 22, target_);
    if (!body || body->size() != 63 || !(*body)[0].is_label()) return false;
    const ItemList& w = *body;
    // These 15 markers and the 48 rows below make up the 63 items.
    constexpr size_t kLabels[] = {0, 4, 16, 23, 25, 27, 30, 32, 35, 42, 49, 51, 57, 61, 62};
    std::optional<LabelList> labels = labels_at(w, kLabels);
    if (!labels || !pairwise_different(*labels, break_label)) return false;
    auto lab = [&](size_t i) { return w[i].label(); };
    uint32_t e = extra, e2 = py315 ? 2 : 0;
    auto any = std::optional<Oparg>();
    struct Row {
      size_t index;
      Template t;
    };
    // The LOAD_ATTR rows leave the low operand bit open, but the depth settles the form. Row 6
    // stays at 2 + e, a plain attribute replacing its object; row 19 rises from 4 + e to 5 + e, a
    // method load.
    const Row rows[] = {
        {1, {Opcode::LOAD_FAST, any, 2 + e}},
        {2, {Opcode::POP_JUMP_IF_NONE, Oparg::forward(lab(62)), 1 + e, -1, uint16_t(3 << 6)}},
        {3, {Opcode::NOT_TAKEN, Oparg::plain(0), 1 + e, -1, 0, 0, 0, ir::make_metadata(1)}},
        {5, {Opcode::LOAD_GLOBAL, any, 2 + e}},
        {6, {Opcode::LOAD_ATTR, any, 2 + e}},
        {7, {Opcode::PUSH_NULL, Oparg::plain(0), 3 + e}},
        {8, {Opcode::LOAD_GLOBAL, any, 4 + e}},
        {9, {Opcode::CALL, Oparg::plain(1), 2 + e}},
        {10, {Opcode::COPY, Oparg::plain(1), 3 + e}},
        {11, {Opcode::LOAD_SPECIAL, Oparg::plain(1), 4 + e}},
        {12, {Opcode::SWAP, Oparg::plain(2), 4 + e}},
        {13, {Opcode::SWAP, Oparg::plain(3), 4 + e}},
        {14, {Opcode::LOAD_SPECIAL, Oparg::plain(0), 5 + e}},
        {15, {Opcode::CALL, Oparg::plain(0), 4 + e}},
        {17, {Opcode::POP_TOP, Oparg::plain(0), 3 + e}},
        {18, {Opcode::LOAD_FAST, any, 4 + e}},
        {19, {Opcode::LOAD_ATTR, any, 5 + e}},
        {20, {Opcode::CALL, Oparg::plain(0), 4 + e}},
        {21, {Opcode::GET_AWAITABLE, Oparg::plain(0), 4 + e}},
        {22, {Opcode::LOAD_CONST, any, 5 + e2}},
        {24, {Opcode::SEND, Oparg::forward(lab(32)), 5 + e2}},
        {26, {Opcode::YIELD_VALUE, Oparg::plain(1), 5 + e2}},
        {28, {Opcode::RESUME, Oparg::plain(3), 5 + e2}},
        {29, {Opcode::JUMP_BACKWARD_NO_INTERRUPT, Oparg::backward(lab(23)), 5 + e2}},
        {31, {Opcode::CLEANUP_THROW, Oparg::plain(0), 5 + e2}},
        {33, {Opcode::END_SEND, Oparg::plain(0), 4 + e}},
        {34, {Opcode::POP_TOP, Oparg::plain(0), 3 + e}},
        {36, {Opcode::LOAD_CONST, any, 4 + e}},
        {37, {Opcode::LOAD_CONST, any, 5 + e}},
        {38, {Opcode::LOAD_CONST, any, 6 + e}},
        {39, {Opcode::CALL, Oparg::plain(3), 2 + e}},
        {40, {Opcode::POP_TOP, Oparg::plain(0), 1 + e}},
        {41, {Opcode::JUMP_FORWARD, Oparg::forward(lab(61)), 1 + e, -1, 0, 3}},
        {43, {Opcode::PUSH_EXC_INFO, Oparg::plain(0), 6 + e}},
        {44, {Opcode::WITH_EXCEPT_START, Oparg::plain(0), 7 + e}},
        {45, {Opcode::TO_BOOL, Oparg::plain(0), 7 + e}},
        {46, {Opcode::POP_JUMP_IF_TRUE, Oparg::forward(lab(49)), 6 + e}},
        {47, {Opcode::NOT_TAKEN, Oparg::plain(0), 6 + e}},
        {48, {Opcode::RERAISE, Oparg::plain(2), 1 + e}},
        {50, {Opcode::POP_TOP, Oparg::plain(0), 5 + e}},
        {52, {Opcode::POP_EXCEPT, Oparg::plain(0), 4 + e}},
        {53, {Opcode::POP_TOP, Oparg::plain(0), 3 + e}},
        {54, {Opcode::POP_TOP, Oparg::plain(0), 2 + e}},
        {55, {Opcode::POP_TOP, Oparg::plain(0), 1 + e}},
        {56, {Opcode::JUMP_FORWARD, Oparg::forward(lab(61)), 1 + e}},
        {58, {Opcode::COPY, Oparg::plain(3), 8 + e}},
        {59, {Opcode::POP_EXCEPT, Oparg::plain(0), 7 + e}},
        {60, {Opcode::RERAISE, Oparg::plain(1), 4 + e}},
    };
    for (const Row& row : rows) {
      if (!matches(w[row.index], row.t)) return false;
    }
    if (!ends_with_unlocated_break(b, *tail, break_label)) return false;
    // The lines of items 9 and 20, the context manager's call and the awaited method's call, serve
    // as references for the two groups that follow.
    if (!w[1].has_line() || !same_line(w[2], w[1]) || w[3].location != w[2].location ||
        !w[9].has_line() || !w[20].has_line()) {
      return false;
    }
    for (size_t i : {5, 6, 7, 8}) {
      if (!same_line(w[i], w[9])) return false;
    }
    for (size_t i : {18, 19, 21, 22, 24, 26, 28, 29, 31, 33, 34}) {
      if (!same_line(w[i], w[20])) return false;
    }
    // Unlike in S28 and S37, join sets and label protection are not consulted for this shape.
    for (Label l : *labels) {
      if (jump_tracked_labels.contains(l) || stream_start_labels.contains(l) ||
          recs.label_kinds.contains(l)) {
        return false;
      }
    }
    // The regions cover the yield, the body of the `with` and its exception handler. The second
    // unwinds to 3 + e, where the exit function and its object still lie above the iterator;
    // offset and exception make 5 + e, and PUSH_EXC_INFO gives the 6 + e of row 43.
    const ExpectedRegion expected[] = {
        {lab(25), lab(27), lab(30), py315 ? 7u : 5u, false},
        {lab(16), lab(35), lab(42), 3 + e, true},
        {lab(42), lab(51), lab(57), py315 ? 6u : 5u, true},
    };
    if (!regions_match(exception_regions, *labels, expected)) return false;
    // Counts over the whole stream, not just this stretch. The shape itself has three such jumps,
    // at 2, 41 and 56, so a fourth one from elsewhere means the end of the statement is shared and
    // the shape is refused.
    size_t exits = 0;
    for (const LinearItem& item : items_) {
      if (item.is_instruction() && item.has_label_operand() &&
          (item.oparg().label() == lab(61) || item.oparg().label() == lab(62))) {
        ++exits;
      }
    }
    return exits == 3;
  };

  // The entry window before an accepted S63: the statement NOP, its labels and the test.
  auto record_s63_entry_window = [&]() {
    // From here on a failed test just returns without recording anything; S63 has already been
    // accepted and stays so.
    if (start + 4 > items_.size()) return;
    Items w = b;
    if (!w[0].is_label() || !w[1].is_instruction() || !w[2].is_instruction() ||
        !w[3].is_instruction()) {
      return;
    }
    std::optional<size_t> nop_index;
    // Counts down with the decrement inside the condition, so a start of 0 ends the loop at once
    // without wrapping.
    for (size_t i = start; i-- > 0;) {
      if (items_[i].is_instruction()) {
        nop_index = i;
        break;
      }
    }
    if (!nop_index) return;
    const LinearItem& nop = items_[*nop_index];
    // The NOP must stand on another line than the test and at the depth that remains after it. Its
    // block flags may only use bits below 0x40.
    if (!nop.is(Opcode::NOP) || !nop.is_value(0) || nop.metadata_kind() != 8 || !nop.has_line() ||
        nop.location.line == w[1].location.line || nop.is_converted_pop_block() ||
        nop.hidden_owner_slots() != 0 || nop.slot_counter() != 0 || nop.block_flags >= 0x40 ||
        (nop.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) ||
        nop.stack_depth != w[2].stack_depth) {
      return;
    }
    LabelList labels;
    // The NOP is the nearest instruction before start, so everything in between is a marker and
    // label() can be read without a check.
    for (size_t i = *nop_index + 1; i < start; ++i) labels.push_back(items_[i].label());
    if (labels.empty()) return;
    for (Label l : labels) {
      if (recs.original_join_labels.contains(l) || recs.join_labels.contains(l) ||
          recs.fresh_tracked_labels.contains(l) || recs.label_kinds.contains(l) ||
          recs.label_locations.contains(l) || label_protection_map.contains(l) ||
          stream_start_labels.contains(l) || is_setup_marker_label(l) || is_region_handler(l)) {
        return;
      }
    }
    // Together with the table checks above, this means the window can only be entered from the NOP
    // above it.
    if (any_jump_to(labels)) return;
    records->finalizer_break_entry_windows.push_back(
        {std::move(labels), {nop, w[1], w[2], w[3]}});
  };

  // --- The trailing-label shape: if A and B is not None: CALLEE(ARG, ...) on locals.
  auto try_trailing_label = [&]() -> bool {
    // The layout is one or more labels, two or more tests that each end in a label, a call on
    // locals and the final label. The number of tests and arguments is open, so a cursor walks the
    // body instead of a position table.
    std::optional<PopTail> tail = iterator_pop_tail(b, target_);
    if (!tail || tail->body_length < 2 || !b[tail->body_length - 1].is_label()) return false;
    const LinearItem& last_pop = b[tail->last_pop];
    if (!matches(b.back(), {Opcode::JUMP_FORWARD, Oparg::forward(break_label), last_pop.stack_depth,
                            -1, 0, ir::kJumpNoThreadingThroughTarget,
                            ir::kFusionAuthoredBreakJump}) ||
        !b.back().location.is_none() || !resolved.same_except_bool_sequence(b.back()) ||
        !matches(last_pop, {Opcode::POP_TOP, Oparg::plain(0), last_pop.stack_depth}) ||
        !last_pop.location.is_none()) {
      return false;
    }
    // The body rests at depth + 1. On 3.15 with the last pop at 0, depth is 1, the body rests at 2
    // and a loaded local is at 3; on 3.14 the same values are 0, 1 and 2.
    uint32_t depth = last_pop.stack_depth + extra;
    Items body = b.first(tail->body_length);
    Label final_label = body.back().label();
    size_t i = 0;
    LabelList leading, after_tests;
    while (i < body.size() && body[i].is_label()) leading.push_back(body[i++].label());
    if (leading.empty()) return false;
    auto plain_load = [&](const LinearItem& item, uint32_t d) {
      return matches(item, {Opcode::LOAD_FAST, std::nullopt, d}) && item.has_line();
    };
    // Points into the stream, which is not changed while this test runs. The list is compared
    // later with the jumps found in the whole stream.
    std::vector<const LinearItem*> condition_jumps;
    size_t tests = 0;
    bool chain_done = false;
    while (!chain_done) {
      // Makes sure that the load and the three items after it exist, as the longer form reads all
      // four.
      if (i + 3 >= body.size() || !plain_load(body[i], depth + 2)) return false;
      const LinearItem& load = body[i];
      if (body[i + 1].is(Opcode::TO_BOOL)) {  // form T
        const LinearItem &to_bool = body[i + 1], &jump = body[i + 2], &nt = body[i + 3];
        bool truth = jump.opcode == Opcode::POP_JUMP_IF_TRUE || jump.opcode == Opcode::POP_JUMP_IF_FALSE;
        // A truth test may jump on either outcome, but always to the final label. Its four
        // instructions share one full location.
        if (!matches(to_bool, {Opcode::TO_BOOL, Oparg::plain(0), depth + 2}) ||
            to_bool.location != load.location || !truth ||
            !matches(jump, {jump.opcode, Oparg::forward(final_label), depth + 1}) ||
            jump.location != load.location ||
            !matches(nt, {Opcode::NOT_TAKEN, Oparg::plain(0), depth + 1, -1, 0, 0, 0,
                          ir::make_metadata(15)}) ||
            nt.location != jump.location) {
          return false;
        }
        condition_jumps.push_back(&jump);
        i += 4;
      } else {  // form N ends the chain
        const LinearItem &jump = body[i + 1], &nt = body[i + 2];
        if (!matches(jump, {Opcode::POP_JUMP_IF_NONE, Oparg::forward(final_label), depth + 1, -1,
                            uint16_t(3 << 6)}) ||
            !same_line(jump, load) || !jump.has_line()) {
          return false;
        }
        // Form N needs one record, and only one, whose last item equals this jump. Zero or several
        // would leave it unclear which condition the jump closes.
        size_t records_with_jump = std::count_if(
            recs.condition_tail_records.begin(), recs.condition_tail_records.end(),
            [&](const ConditionTailRecord& r) { return r.last == jump; });
        if (records_with_jump != 1 ||
            !matches(nt, {Opcode::NOT_TAKEN, Oparg::plain(0), depth + 1, -1, 0, 0, 0,
                          ir::make_metadata(1)}) ||
            nt.location != jump.location) {
          return false;
        }
        condition_jumps.push_back(&jump);
        i += 3;
        chain_done = true;
      }
      // Every test must be followed by exactly one marker, which is where evaluation continues
      // when the test does not jump.
      ++tests;
      if (i >= body.size() || !body[i].is_label()) return false;
      after_tests.push_back(body[i].label());
      ++i;
      if (i < body.size() && body[i].is_label()) return false;  // exactly one marker
    }
    // A lone None test is left to the later shapes.
    if (tests < 2) return false;
    // The call.
    if (i + 4 > body.size() || !plain_load(body[i], depth + 2)) return false;
    const LinearItem& callee = body[i++];
    if (!matches(body[i], {Opcode::PUSH_NULL, Oparg::plain(0), depth + 3}) ||
        body[i].location != callee.location) {
      return false;
    }
    ++i;
    // Takes every following local load as an argument; what remains must then be exactly CALL,
    // POP_TOP and the final label.
    std::vector<const LinearItem*> arguments;
    while (i < body.size() && body[i].is(Opcode::LOAD_FAST)) arguments.push_back(&body[i++]);
    if (i + 3 != body.size()) return false;
    const LinearItem &call = body[i], &pop = body[i + 1];
    uint32_t n = static_cast<uint32_t>(arguments.size());
    // The call must consume all that was pushed. With two arguments the callee is at depth + 2,
    // the null at depth + 3, the arguments at depth + 4 and depth + 5, and CALL returns to depth +
    // 2.
    if (!matches(call, {Opcode::CALL, Oparg::plain(n), depth + 2}) || !call.has_line() ||
        !same_line(call, callee) ||
        !matches(pop, {Opcode::POP_TOP, Oparg::plain(0), depth + 1}) ||
        pop.location != call.location) {
      return false;
    }
    for (uint32_t k = 0; k < n; ++k) {
      if (!plain_load(*arguments[k], depth + 4 + k) || !same_line(*arguments[k], call)) return false;
    }
    // Labels.
    LabelList labels = leading;
    labels.insert(labels.end(), after_tests.begin(), after_tests.end());
    if (after_tests.back() == final_label) return false;
    labels.push_back(final_label);
    if (!pairwise_different(labels, Label::from_raw(0xFFFFFFFEu)) || any_label_tracked(labels)) {
      return false;
    }
    for (Label l : labels) {
      if (loop_exit_labels.contains(l) || loop_else_exit_labels.contains(l) ||
          protected_exit_labels.contains(l) || recs.label_kinds.contains(l) ||
          recs.label_locations.contains(l)) {
        return false;
      }
    }
    for (Label l : after_tests) {
      if (!label_sets_ok(l, true)) return false;
    }
    if (!label_sets_ok(final_label, true)) return false;
    auto in = [](const LabelList& list, Label l) {
      return std::find(list.begin(), list.end(), l) != list.end();
    };
    // The only contact allowed with an exception region is one that ends at a leading label, that
    // is, protection that stops where this finalizer copy begins.
    for (const ExceptionRegion& region : exception_regions) {
      if (in(labels, region.start) || in(labels, region.handler)) return false;
      if (in(labels, region.end) && !in(leading, region.end)) return false;
    }
    // A pass boundary is acceptable only before start, not inside the stretch or at its first
    // item.
    if (recs.pass_boundary && recs.pass_boundary->position >= start) return false;
    // Scans the whole stream for jumps into the shape. Each must go to the final label and equal
    // one of the condition jumps, and the total must equal the number of tests, so a jump from
    // outside is refused even if it looks the same.
    size_t jumps_into = 0;
    for (const LinearItem& item : items_) {
      if (!item.is_instruction() || !item.has_label_operand() || !in(labels, item.oparg().label())) {
        continue;
      }
      if (item.oparg().label() != final_label) return false;
      bool equal = std::any_of(condition_jumps.begin(), condition_jumps.end(),
                               [&](const LinearItem* c) { return *c == item; });
      if (!equal) return false;
      ++jumps_into;
    }
    if (jumps_into != tests) return false;
    if (truth_test_flag) {
      // The entry truth test at truth_test_index (recorded when all its conditions hold).
      [&]() {
        if (truth_test_index >= items_.size() || !items_[truth_test_index].is_instruction()) return;
        auto [l1_start, l1] = labels_before(truth_test_index);
        size_t after = truth_test_index + 1;
        LabelList l2;
        while (after < items_.size() && items_[after].is_label()) l2.push_back(items_[after++].label());
        if (l2.empty() || after + 4 > items_.size()) return;
        const LinearItem &load = items_[after], &to_bool = items_[after + 1],
                         &jump = items_[after + 2], &nt = items_[after + 3];
        // The load must not lie before start: the NOP may precede the finalizer copy, but the test
        // itself has to belong to it.
        if (!load.is(Opcode::LOAD_FAST) || !to_bool.is(Opcode::TO_BOOL) ||
            (jump.opcode != Opcode::POP_JUMP_IF_TRUE && jump.opcode != Opcode::POP_JUMP_IF_FALSE) ||
            !nt.is(Opcode::NOT_TAKEN) || nt.metadata_kind() != 15 || after < start) {
          return;
        }
        const LinearItem& n_item = items_[truth_test_index];
        // The NOP stands on an earlier line than the test and at the depth left after the jump.
        if (!matches(n_item, {Opcode::NOP, Oparg::plain(0), jump.stack_depth, -1, 0, 0, 0,
                              ir::make_metadata(8)}) ||
            !n_item.has_line() || n_item.location.line >= load.location.line) {
          return;
        }
        // Of the labels before the NOP, at least one must be a join in both sets, while those
        // between NOP and test must be in neither.
        if (!any_label_in_both_sets(l1, recs.join_labels, recs.original_join_labels)) return;
        LabelList all = l1;
        all.insert(all.end(), l2.begin(), l2.end());
        if (!pairwise_different(all, Label::from_raw(0xFFFFFFFEu)) || any_label_tracked(all)) {
          return;
        }
        // Each label may have only one marker in the stream and must not be an exit, a region
        // handler or a label with its own recorded kind or location.
        for (Label l : all) {
          if (loop_exit_labels.contains(l) || loop_else_exit_labels.contains(l) ||
              protected_exit_labels.contains(l) || recs.label_locations.contains(l) ||
              recs.label_kinds.contains(l) || marker_count(l) != 1 || is_region_handler(l)) {
            return;
          }
        }
        for (Label l : l2) {
          if (recs.original_join_labels.contains(l) || recs.join_labels.contains(l) ||
              label_protection_map.contains(l)) {
            return;
          }
          for (const ExceptionRegion& region : exception_regions) {
            if (region.start == l) return;
          }
        }
        if (any_jump_to(l2)) return;
        if (recs.pass_boundary && recs.pass_boundary->position >= l1_start) return;
        // The saved stretch starts with the labels before the NOP and ends with the test's
        // NOT_TAKEN, four items from the load.
        records->finalizer_break_truth_tests.emplace_back(
            items_.begin() + static_cast<ptrdiff_t>(l1_start),
            items_.begin() + static_cast<ptrdiff_t>(after + 4));
      }();
    }
    return true;
  };

  auto nearest_instruction_before = [&](size_t index) -> std::optional<size_t> {
    for (size_t i = index; i-- > 0;) {
      if (items_[i].is_instruction()) return i;
    }
    return std::nullopt;
  };

  // 1.
  if (handler_prefix && try_s28()) {
    if (std::optional<size_t> cleanup = nearest_instruction_before(start)) {
      rewrite_except_name_cleanup_before_none_test(*cleanup);
    }
    mark_and_save_break(jump, finalizer_break_copies, start);
    return;
  }
  // 2.
  if (allow_plain_shapes && try_s37_s40()) {
    if (handler_prefix) rewrite_except_name_cleanup_before_none_test(cleanup_start);
    mark_and_save_break(jump, finalizer_break_copies, start);
    return;
  }
  // 3.
  std::optional<Items> prefix;
  // Only S10 takes the prefix as a separate argument; the body it examines then begins after those
  // five items.
  Items rest = b;
  if (handler_prefix) {
    if (b.size() < 5) return;
    prefix = b.first(5);
    rest = b.subspan(5);
  } else {
    // Tried only without a handler prefix, and saved to a list of its own.
    if (try_trailing_label()) {
      mark_and_save_break(jump, trailing_label_finalizer_break_copies, start);
      return;
    }
    if (try_s63()) {
      record_s63_entry_window();
      mark_and_save_break(jump, finalizer_break_copies, start);
      return;
    }
  }
  // 4.
  if (try_s10(rest, prefix)) mark_and_save_break(jump, finalizer_break_copies, start);
}

// --- shared finalizer break certification

void Assembler::certify_shared_finalizer_iterator_break(EmittedInstruction jump, Label break_label,
                                                        size_t start, size_t tail_start) {
  const LinearItem resolved = emitted_jump_mut(jump, "certifying a shared finalizer iterator break");
  require_open();
  // Rejects positions that are out of order before they are used to form a view of the stream.
  if (!(start <= tail_start && tail_start <= items_.size())) return;
  Items tail_items(items_.data() + tail_start, items_.size() - tail_start);
  std::optional<PopTail> tail = iterator_pop_tail(tail_items, target_);
  // A body length of 0 means that the pops and the jump are all that follows tail_start: two items
  // on 3.14, three on 3.15.
  if (!tail || tail->body_length != 0) return;
  const LinearItem& last_pop = tail_items[tail->last_pop];
  uint32_t d = last_pop.stack_depth;
  // The depth comes from the last pop, so any nesting is accepted. The template is applied both to
  // the last item and to the item behind the handle.
  Template jump_template{Opcode::JUMP_FORWARD, Oparg::forward(break_label), d, -1, 0,
                         ir::kJumpNoThreadingThroughTarget, ir::kFusionAuthoredBreakJump};
  if (!matches(tail_items.back(), jump_template) || !tail_items.back().location.is_none() ||
      !matches(resolved, jump_template) || !resolved.location.is_none() ||
      !matches(last_pop, {Opcode::POP_TOP, Oparg::plain(0), d}) || !last_pop.location.is_none()) {
    return;
  }
  // The tail must start right after a marker that lies inside the finalizer copy. The first test
  // also ensures that tail_start is above 0, so the index cannot wrap.
  if (tail_start == start || !items_[tail_start - 1].is_label()) return;
  // Neither recording step can undo the acceptance: the marks are set and the copy is saved
  // whether or not they find their window.
  prepare_no_location_block_for_inlining(jump);
  emitted_jump_mut(jump, kEvalBreakReason).block_flags |= ir::kBlockArtificialEvalBreak;
  record_shared_finalizer_handler_shape(start);
  shared_finalizer_break_copies.emplace_back(items_.begin() + static_cast<ptrdiff_t>(start),
                                             items_.end());
  record_shared_finalizer_truth_test(start);
}

void Assembler::record_shared_finalizer_handler_shape(size_t start) {
  std::optional<size_t> p_index;
  // Finds the last instruction before start, which has to be the NOP of the window.
  for (size_t i = start; i-- > 0;) {
    if (items_[i].is_instruction()) {
      p_index = i;
      break;
    }
  }
  if (!p_index) return;
  // Collects the positions of nine instructions and skips the markers between them: NOP,
  // POP_EXCEPT, LOAD_CONST, STORE_FAST, DELETE_FAST, LOAD_FAST, TO_BOOL, POP_JUMP_IF_FALSE and
  // NOT_TAKEN.
  std::vector<size_t> w;
  for (size_t i = *p_index; i < items_.size() && w.size() < 9; ++i) {
    if (items_[i].is_instruction()) w.push_back(i);
  }
  if (w.size() < 9) return;
  auto at = [&](size_t k) -> const LinearItem& { return items_[w[k]]; };
  const LinearItem& jump = at(7);
  if (!jump.is(Opcode::POP_JUMP_IF_FALSE) || jump.oparg_kind() != OpargKind::Forward ||
      !jump.has_stack_depth()) {
    return;
  }
  // All depths are measured from the one after the jump. The NOP is still one higher, because the
  // saved exception state leaves the stack only with POP_EXCEPT.
  uint32_t d = jump.stack_depth;
  const LinearItem& p = at(0);
  const SourceLocation& ploc = p.location;
  if (!matches(p, {Opcode::NOP, Oparg::plain(0), d + 1, -1, 0, 0, 0, ir::make_metadata(8)}) ||
      !p.has_line() || p.location.line >= at(5).location.line) {
    return;
  }
  if (!matches(at(1), {Opcode::POP_EXCEPT, Oparg::plain(0), d}) || at(1).location != ploc ||
      w[1] < start) {
    return;
  }
  if (!matches(at(2), {Opcode::LOAD_CONST, std::nullopt, d + 1}) || at(2).location != ploc ||
      !matches(at(3), {Opcode::STORE_FAST, std::nullopt, d}) || at(3).location != ploc ||
      !matches(at(4), {Opcode::DELETE_FAST, at(3).oparg(), d}) || at(4).location != ploc) {
    return;
  }
  // Works on a copy with the lowest load mark cleared, so the load is accepted with or without
  // that mark; any other mark still refuses it.
  LinearItem load = at(5);
  load.load_marks &= ~uint16_t{1};
  // Without markers the load would be 4 places after POP_EXCEPT, so a distance of 5 means exactly
  // one marker between them.
  if (!matches(load, {Opcode::LOAD_FAST, std::nullopt, d + 1}) || w[5] != w[1] + 5) return;
  // The test's four instructions must be adjacent: NOT_TAKEN is exactly 3 places after the load.
  if (!matches(at(6), {Opcode::TO_BOOL, Oparg::plain(0), d + 1}) ||
      at(6).location != at(5).location ||
      !matches(jump, {Opcode::POP_JUMP_IF_FALSE, jump.oparg(), d}) ||
      jump.location != at(5).location ||
      !matches(at(8), {Opcode::NOT_TAKEN, Oparg::plain(0), d, -1, 0, 0, 0, ir::make_metadata(15)}) ||
      at(8).location != at(5).location || w[8] != w[5] + 3) {
    return;
  }
  auto [run_start, run] = labels_before(*p_index);
  const AssemblerRecords& recs = *records;
  std::optional<Label> label;
  // Takes the first label before the NOP that is in both join sets. It is stored with the shape,
  // and without one nothing is recorded.
  for (Label l : run) {
    if (recs.original_join_labels.contains(l) && recs.join_labels.contains(l)) {
      label = l;
      break;
    }
  }
  if (!label) return;
  size_t stretch_start = run.empty() ? *p_index : run_start;
  LabelList stretch_labels;
  for (size_t i = stretch_start; i <= w[8]; ++i) {
    if (items_[i].is_label()) stretch_labels.push_back(items_[i].label());
  }
  if (!pairwise_different(stretch_labels, Label::from_raw(0xFFFFFFFEu))) return;
  // A second marker for one of these labels anywhere in the stream would make it ambiguous, so
  // each must occur once.
  for (Label l : stretch_labels) {
    if (marker_count(l) != 1) return;
  }
  if (recs.pass_boundary && recs.pass_boundary->position >= stretch_start) return;
  records->shared_finalizer_handler_shapes.push_back(
      {ItemList(items_.begin() + static_cast<ptrdiff_t>(stretch_start),
                items_.begin() + static_cast<ptrdiff_t>(w[8] + 1)),
       jump, *label});
}

void Assembler::record_shared_finalizer_truth_test(size_t start) {
  std::optional<size_t> p_index;
  for (size_t i = start; i-- > 0;) {
    if (items_[i].is_instruction()) {
      p_index = i;
      break;
    }
  }
  if (!p_index) return;
  // The same kind of NOP as in the handler shape, but here at the depth that remains after the
  // test, since there is no exception state to pop.
  const LinearItem& p = items_[*p_index];
  if (!p.has_stack_depth() || !p.has_line() ||
      !matches(p, {Opcode::NOP, Oparg::plain(0), p.stack_depth, -1, 0, 0, 0, ir::make_metadata(8)})) {
    return;
  }
  size_t c = *p_index + 1;
  while (c < items_.size() && items_[c].is_label()) ++c;
  // The test must start at or after start and have all four of its instructions in the stream.
  if (c < start || c + 4 > items_.size()) return;
  uint32_t d = p.stack_depth;
  const LinearItem &load = items_[c], &to_bool = items_[c + 1], &jump = items_[c + 2],
                   &nt = items_[c + 3];
  bool truth = jump.opcode == Opcode::POP_JUMP_IF_TRUE || jump.opcode == Opcode::POP_JUMP_IF_FALSE;
  // The load must be on a later line than the NOP, and the other three instructions must share its
  // full location.
  if (!matches(load, {Opcode::LOAD_FAST, std::nullopt, d + 1}) ||
      load.location.line <= p.location.line ||
      !matches(to_bool, {Opcode::TO_BOOL, Oparg::plain(0), d + 1}) || !truth ||
      jump.oparg_kind() != OpargKind::Forward || !matches(jump, {jump.opcode, jump.oparg(), d}) ||
      !matches(nt, {Opcode::NOT_TAKEN, Oparg::plain(0), d, -1, 0, 0, 0, ir::make_metadata(15)}) ||
      to_bool.location != load.location || jump.location != load.location ||
      nt.location != load.location) {
    return;
  }
  const AssemblerRecords& recs = *records;
  // The jump must equal exactly one recorded condition boundary, which ties the test to a single
  // condition.
  size_t equal = std::count(recs.original_condition_boundaries.begin(),
                            recs.original_condition_boundaries.end(), jump);
  if (equal != 1) return;
  LabelList labels;
  for (size_t i = *p_index + 1; i < c; ++i) labels.push_back(items_[i].label());
  // Exactly two different markers must separate the NOP from the load, so the saved stretch has
  // seven items: the NOP, two labels and the four of the test.
  if (labels.size() != 2 || labels[0] == labels[1] || any_label_tracked(labels)) return;
  for (Label l : labels) {
    if (recs.original_join_labels.contains(l) || recs.join_labels.contains(l) ||
        recs.label_kinds.contains(l) || recs.label_locations.contains(l) ||
        label_protection_map.contains(l) || loop_exit_labels.contains(l) ||
        loop_else_exit_labels.contains(l) || protected_exit_labels.contains(l) ||
        is_setup_marker_label(l) || marker_count(l) != 1) {
      return;
    }
    // Compares the start a region had originally, which may differ from its present one, so a
    // label where protection once began is refused too.
    for (const ExceptionRegion& region : exception_regions) {
      if (region.original_start == l || region.handler == l) return;
    }
  }
  // With no jump to either label, the test is reached only by falling through from the NOP.
  if (any_jump_to(labels)) return;
  records->shared_finalizer_truth_tests.emplace_back(
      items_.begin() + static_cast<ptrdiff_t>(*p_index),
      items_.begin() + static_cast<ptrdiff_t>(c + 4));
}

}  // namespace tulo::assembler
