// The linear route: a straight-line 3.14 unit gets the peepholes, the uninitialised-local
// checks, superinstructions, NOP removal and borrowed loads directly on its linear stream,
// reproducing what the pass pipeline would make of it.
#include <algorithm>

#include "assembler/block_graph.h"
#include "assembler/passes/locals.h"
#include "assembler/passes/mod.h"
#include "common/invariant.h"

namespace tulo::assembler::passes {

namespace {

// The signed cast makes a line stored with its top bit set come out negative, which
// locate_guarded_tails reads as having no line.
int32_t line_of(const LinearItem& item) { return static_cast<int32_t>(item.location.line); }

// Jumps, terminators and RETURN_VALUE end the flow.
bool falls_through(const LinearItem& item) {
  // Conditional jumps count as not falling through as well, since having a label operand is
  // enough. Callers that care about the path past such a jump must handle it themselves, as
  // check_uninitialized_loads does with its pending mask.
  return !item.has_label_operand() && !ir::is_scope_exit(item.opcode);
}

// The flag lets an item own the absence of a location: with it set, an empty location stays empty
// instead of being filled from the instruction before.
bool keeps_own_location(const LinearItem& item) {
  return !item.location.is_none() || (item.block_flags & ir::kBlockNoLocationPreserved);
}

// The bounds test comes first, so an operand outside the table answers false instead of reading
// past its end.
bool is_constant_none(const compiler::constant::ConstantTable& constants, const LinearItem& item) {
  return item.operand < constants.values.size() &&
         constants.values[item.operand].kind() == compiler::constant::ConstantKind::None;
}

// The location is left alone, because remove_nops later compares the line of a new NOP with its
// neighbours to decide whether it can go.
void become(LinearItem& item, Opcode opcode) {
  item.opcode = opcode;
  item.set_oparg(Oparg::plain(0));
}

// TO_BOOL after an identity test against the constant None is redundant.
void drop_redundant_truth_tests(ItemList& items, const compiler::constant::ConstantTable& constants) {
  // none_loaded means None is on top of the stack, tested that the result of an identity test with
  // it is. LOAD_CONST None, IS_OP, TO_BOOL sets one, then the other, and turns the TO_BOOL into a
  // NOP. A label clears both, since another path may arrive there.
  bool none_loaded = false;
  bool tested = false;
  for (LinearItem& item : items) {
    if (item.is_label()) {
      none_loaded = tested = false;
      continue;
    }
    Opcode op = item.opcode;
    if (op == Opcode::LOAD_CONST && item.has_value_operand()) {
      none_loaded = is_constant_none(constants, item);
      tested = false;
    } else if (op == Opcode::COPY && item.is_value(1)) {
      // Only tested is cleared: a copy of None leaves None on top, so an IS_OP after it still
      // counts, while a TO_BOOL after a copied test result stays.
      tested = false;
    } else if (op == Opcode::IS_OP && none_loaded) {
      tested = true;
      none_loaded = false;
    } else if (op == Opcode::TO_BOOL && tested) {
      become(item, Opcode::NOP);
      none_loaded = tested = false;
    } else {
      none_loaded = tested = false;
    }
  }
}

void rewrite_adjacent_pairs(ItemList& items, bool with_truth_pairs) {
  for (size_t k = 0; k + 1 < items.size(); ++k) {
    LinearItem& first = items[k];
    LinearItem& second = items[k + 1];
    if (!first.is_instruction() || !second.is_instruction()) continue;
    // The second store overwrites the first, so the first need only pop its value. Three stores to
    // one local on one line become POP_TOP, POP_TOP, STORE_FAST, as the second is compared again
    // in the next step. Stores on different lines stay, as do those marked kLoadMaybeNullRestore.
    if (first.is(Opcode::STORE_FAST) && second.is(Opcode::STORE_FAST) && first.has_value_operand() &&
        second.has_value_operand() && first.operand == second.operand &&
        first.location.line == second.location.line && !(first.load_marks & ir::kLoadMaybeNullRestore) &&
        !(second.load_marks & ir::kLoadMaybeNullRestore)) {
      become(first, Opcode::POP_TOP);
      continue;
    }
    if (with_truth_pairs) block_graph::simplify_bool_pair(first, second, false);
  }
}

// Rewritten truth tests on the line of the instruction before them become unlocated NOPs.
void unlocate_replaced_tests(ItemList& items, const std::vector<uint8_t>& was_test) {
  std::optional<uint32_t> previous_line;  // of the nearest earlier instruction other than a NOP
  bool after_instruction = false;
  for (size_t k = 0; k < items.size(); ++k) {
    LinearItem& item = items[k];
    if (item.is_label()) {
      after_instruction = false;
      continue;
    }
    if (item.opcode == Opcode::NOP && was_test[k] && after_instruction && previous_line &&
        *previous_line == item.location.line) {
      item.location = SourceLocation::none();
      // Without this flag remove_nops would give the NOP the location before it; with it the
      // location stays none, and a NOP with no location is dropped there unless it is explicitly
      // preserved.
      item.block_flags |= ir::kBlockNoLocationPreserved;
    }
    if (item.opcode != Opcode::NOP) previous_line = item.location.line;
    after_instruction = true;
  }
}

// An unlocated assertion continuation takes its guard's location.
void locate_guarded_tails(ItemList& items) {
  size_t i = 0;
  while (i < items.size()) {
    const LinearItem& guard = items[i];
    if (!guard.is_instruction() || !ir::is_conditional_jump(guard.opcode)) {
      ++i;
      continue;
    }
    // The search below only looks at later items, so a backward target could not be found.
    TULO_CHECK(guard.oparg_kind() == OpargKind::Forward,
               "internal error: entered unreachable code: a terminal guard must jump forward");
    Label target = guard.oparg().label();
    size_t label_at = i + 1;
    while (label_at < items.size() && !(items[label_at].is_label() && items[label_at].label() == target)) ++label_at;
    TULO_CHECK(i + 1 < items.size() && label_at < items.size(), "a terminal guard has a bound continuation");
    // Looks at the straight run after the label, up to the next label or the first instruction
    // that does not fall through, that one included. A single located instruction is enough to
    // leave the run as it is.
    bool any_located = false;
    for (size_t k = label_at + 1; k < items.size(); ++k) {
      const LinearItem& item = items[k];
      if (item.is_label()) break;
      if (line_of(item) >= 0) any_located = true;
      if (!falls_through(item)) break;
    }
    if (!any_located && label_at + 1 < items.size()) {
      LinearItem& next = items[label_at + 1];
      if (next.is_instruction() && !(next.block_flags & ir::kBlockNoLocationPreserved)) next.location = guard.location;
    }
    // The walk resumes after the label, so conditional jumps between a guard and its label are not
    // examined as guards themselves.
    i = label_at + 1;
  }
}

void check_uninitialized_loads(ItemList& items, uint64_t locals, uint32_t parameter_slots) {
  locals::UnboundLocals state;
  // Bits from the first non-parameter slot up to 63 start as possibly unbound. With 2 parameters
  // and 5 locals, bits 2 to 63 are set, and 5 to 63 match no local. The cap of 64 keeps the shift
  // below the width of the mask.
  uint64_t first_unsafe = std::min<uint64_t>({parameter_slots, locals, 64});
  for (uint64_t b = first_unsafe; b < 64; ++b) state.mask |= uint64_t{1} << b;
  // Slots from 64 on start as 1 even for parameters, and go back to 1 at block boundaries, so what
  // is learned about them holds within one block only.
  if (locals > 64) state.high.assign(locals - 64, 1);
  uint64_t pending = 0;
  bool previous_falls = true;
  for (LinearItem& item : items) {
    if (item.is_label()) {
      // Joins the fall-through path with the conditional forward jumps seen since the last label.
      // If bit 3 is set at the jump but clear on falling through, the union keeps it set, as the
      // local is still unbound on the jumped path.
      state.mask = (previous_falls ? state.mask : 0) | pending;
      pending = 0;
      // After an instruction that does not fall through, the slots were already refilled below.
      if (previous_falls) std::fill(state.high.begin(), state.high.end(), 1);
      continue;
    }
    locals::scan_instruction_for_locals(item, locals, state);
    if (ir::is_conditional_jump(item.opcode) && item.oparg_kind() == OpargKind::Forward) pending |= state.mask;
    previous_falls = falls_through(item);
    if (!previous_falls) std::fill(state.high.begin(), state.high.end(), 1);
  }
}

// NOP removal and location inheritance in one compacting walk.
void remove_nops(ItemList& items) {
  std::optional<SourceLocation> saved;
  bool has_previous = false;
  uint32_t previous_line = 0;
  Opcode previous_opcode = Opcode::CACHE;
  size_t out = 0;
  for (size_t k = 0; k < items.size(); ++k) {
    // Works on a copy, because kept items are written back to the front of the same vector. out
    // never passes k, so the items ahead are still unchanged when the search for the next
    // instruction reads them.
    LinearItem item = items[k];
    if (item.is_label()) {
      saved.reset();
      items[out++] = item;
      continue;
    }
    if (keeps_own_location(item)) {
      // Recorded before the NOP is judged, so a NOP that is dropped still hands its location to
      // the unlocated instructions after it.
      saved = item.location;
    } else if (saved) {
      item.location = *saved;
    }
    bool keep = true;
    if (item.opcode == Opcode::NOP && !item.preserves_explicit_nop()) {
      // The next instruction and whether a label stands before it.
      const LinearItem* next = nullptr;
      bool label_between = false;
      for (size_t j = k + 1; j < items.size(); ++j) {
        if (items[j].is_label()) {
          label_between = true;
          continue;
        }
        next = &items[j];
        break;
      }
      if (item.location.is_none()) {
        keep = false;
      } else if (item.is_converted_pop_block() && has_previous && previous_line == item.location.line &&
                 !ir::is_unconditional_jump(previous_opcode) && !ir::is_scope_exit(previous_opcode)) {
        keep = false;
      } else if (next != nullptr) {
        bool inherits = !keeps_own_location(*next) && !label_between;
        uint32_t next_line = inherits ? item.location.line : next->location.line;
        if (next_line == item.location.line) {
          keep = false;
        } else if (has_previous && previous_opcode == Opcode::UNPACK_SEQUENCE &&
                   (next->opcode == Opcode::STORE_FAST || next->opcode == Opcode::STORE_FAST_STORE_FAST)) {
          keep = false;
        }
      }
    }
    if (!falls_through(item)) saved.reset();
    if (!keep) continue;
    has_previous = true;
    // Updated for kept instructions only, so a later NOP is compared with what really precedes it
    // in the output.
    previous_line = item.location.line;
    previous_opcode = item.opcode;
    items[out++] = item;
  }
  items.resize(out);
}

// A split point ends a borrow segment at the label after it.
bool is_split_point(const LinearItem& item) {
  // Jumps, scope exits and NOT_TAKEN do not split, so a segment runs on across a label that
  // follows one of them.
  if (!falls_through(item) || item.opcode == Opcode::NOT_TAKEN) return false;
  if (item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) return false;
  if (item.barrier() == 1) return false;
  if (item.opcode == Opcode::NOP && item.nop_retention() == 1) return false;
  return true;
}

void choose_borrows(PythonVersion target, ItemList& items, uint32_t label_counter) {
  if (label_counter == 0) {
    locals::analyze_linear_borrows(target, items, 0, items.size());
    return;
  }
  size_t begin = 0;
  for (size_t k = 1; k < items.size(); ++k) {
    if (items[k].is_label() && items[k - 1].is_instruction() && is_split_point(items[k - 1])) {
      locals::analyze_linear_borrows(target, items, begin, k);
      // The label belongs to neither segment: a split at index 5 gives [0, 5) and then a segment
      // from 6. If that label is the last item, nothing remains for the call after the loop.
      begin = k + 1;
    }
  }
  if (begin < items.size()) locals::analyze_linear_borrows(target, items, begin, items.size());
}

}  // namespace

// Scans the stream once to learn which rewrites can apply, runs those in a fixed order, and hands
// the result to prepare_final_layout. An empty stream skips the rewrites but is still laid out.
compiler::CompileResult<FinalLayout> assemble_linear(Assembler assembler, uint32_t first_line, uint64_t locals,
                                                     uint32_t parameter_slots,
                                                     const compiler::constant::ConstantTable& constants) {
  TULO_CHECK(assembler.is_stream_open(),
             "internal error: entered unreachable code: linear assertion optimizer requires linear instructions");
  const PythonVersion target = assembler.target();
  const uint32_t label_counter = assembler.label_counter;
  ItemList items = assembler.take_linear_stream();
  // Largest stack depth recorded on an instruction erased with a copy/pop pair, passed on because
  // it would otherwise vanish with the item; empty if none had one.
  std::optional<uint32_t> removed_depth;

  if (!items.empty()) {
    bool fast_load = false, fast_pair = false, copy_one = false, adjacent_stores = false, truth = false;
    size_t local_instructions = 0;
    for (size_t k = 0; k < items.size(); ++k) {
      const LinearItem& item = items[k];
      if (!item.is_instruction()) continue;
      Opcode op = item.opcode;
      fast_load |= op == Opcode::LOAD_FAST || op == Opcode::LOAD_FAST_CHECK;
      fast_pair |= op == Opcode::LOAD_FAST_LOAD_FAST;
      copy_one |= op == Opcode::COPY && item.is_value(1);
      truth |= op == Opcode::TO_BOOL || op == Opcode::UNARY_NOT;
      if (op == Opcode::LOAD_FAST || op == Opcode::LOAD_FAST_BORROW || op == Opcode::LOAD_FAST_CHECK ||
          op == Opcode::STORE_FAST) {
        ++local_instructions;
      }
      if (op == Opcode::STORE_FAST && k + 1 < items.size() && items[k + 1].is(Opcode::STORE_FAST)) {
        adjacent_stores = true;
      }
    }
    if (truth) {
      std::vector<uint8_t> was_test(items.size(), 0);
      for (size_t k = 0; k < items.size(); ++k) {
        const LinearItem& item = items[k];
        was_test[k] = item.is(Opcode::TO_BOOL) || item.is(Opcode::UNARY_NOT) || item.is(Opcode::COMPARE_OP);
      }
      drop_redundant_truth_tests(items, constants);
      rewrite_adjacent_pairs(items, true);
      unlocate_replaced_tests(items, was_test);
    } else if (adjacent_stores) {
      rewrite_adjacent_pairs(items, false);
    }
    if (label_counter != 0) locate_guarded_tails(items);
    if (copy_one) {
      std::vector<size_t> removed = block_graph::copy_pop_pair_indices(items);
      // Erases from the highest index down, so the indices still to come stay valid: with 3 and 4
      // listed, erasing 3 first would make 4 name the former item 5.
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
        const LinearItem& item = items[*it];
        if (item.is_instruction() && item.has_stack_depth()) {
          removed_depth = std::max(removed_depth.value_or(0), item.stack_depth);
        }
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(*it));
      }
    }
    if (fast_load && locals > 0) check_uninitialized_loads(items, locals, parameter_slots);
    if (local_instructions > 1) block_graph::fuse_superinstructions(items);
    remove_nops(items);
    // Runs last because the segments are index ranges, which removing NOPs would shift. The flags
    // date from before the rewrites, so loads turned into checked ones since then still count.
    if (fast_load || fast_pair) choose_borrows(target, items, label_counter);
  }

  OptimizedStream stream;
  stream.items = std::move(items);
  stream.exception_regions = std::move(assembler.exception_regions);
  stream.removed_depth = removed_depth;
  stream.records = std::move(assembler.records);
  stream.protected_labels = std::move(assembler.label_protection_map);
  stream.last_label = label_counter;
  stream.shallow_nesting = assembler.shallow_nesting;
  stream.use_next_location = assembler.uses_next_location_pending;
  stream.target = target;
  return prepare_final_layout(std::move(stream), first_line);
}

}  // namespace tulo::assembler::passes
