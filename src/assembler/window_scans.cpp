// Scans over a slice of the linear stream that recognise the windows the passes rewrite, so
// that the code generator and the finishing of a unit can predict the rewrite.
#include <algorithm>

#include "assembler/scans.h"
#include "common/invariant.h"
#include "target/opcodes.h"

namespace tulo::assembler {

namespace {

// The cast makes a line value with its top bit set negative, and located() treats such an item as
// having no source line.
int32_t line_of(const LinearItem& item) { return static_cast<int32_t>(item.location.line); }
bool located(const LinearItem& item) { return line_of(item) >= 0; }

// No marks in the four mark bytes the window scans test.
bool unmarked(const LinearItem& item) {
  return item.block_flags == 0 && item.block_flags_extra == 0 && item.fusion_marks() == 0 &&
         item.jump_policy == 0;
}

bool is_value_op(const LinearItem& item, Opcode op) { return item.is(op) && item.has_value_operand(); }
bool is_value_op(const LinearItem& item, Opcode op, uint32_t value) {
  return item.is(op) && item.is_value(value);
}

bool maybe_null_store(const LinearItem& item) { return item.load_marks & ir::kLoadMaybeNullRestore; }

// POP_TOPs (operand 0, at least two) followed by STORE_FASTs of distinct slots with no
// maybe-null restore; the number of stores through `stores`.
bool pops_then_distinct_stores(Items part, size_t& stores, size_t minimum_pops) {
  // Pops are taken greedily from the front, so a POP_TOP after the first store fails the store
  // test below. `stores` is written only on success and may be 0; a caller that needs a store must
  // check that itself.
  size_t k = 0;
  while (k < part.size() && is_value_op(part[k], Opcode::POP_TOP, 0)) ++k;
  if (k < minimum_pops) return false;
  std::vector<uint32_t> slots;
  for (; k < part.size(); ++k) {
    const LinearItem& item = part[k];
    if (!is_value_op(item, Opcode::STORE_FAST) || maybe_null_store(item)) return false;
    if (u32_slice_contains(slots, item.operand)) return false;
    slots.push_back(item.operand);
  }
  stores = slots.size();
  return true;
}

// Matches UNPACK_SEQUENCE n, then q full rounds of SWAP n+2 down to SWAP 2, then n+2 items of
// which the last q are stores. For n = 3 and q = 2 the swaps are 5 4 3 2 5 4 3 2, followed by
// three POP_TOPs and two STORE_FASTs. Reads s[0] and s[1] unchecked, so scan_window_swaps must
// test the size first.
std::optional<SwapWindow> unpack_rotation_window(Items s) {
  const LinearItem& s0 = s[0];
  if (!is_value_op(s0, Opcode::UNPACK_SEQUENCE)) return std::nullopt;
  uint64_t n = s0.operand;
  // The upper bound keeps n + 2 within 32 bits for the operand comparisons below, and the size
  // test rejects a huge n before any scanning.
  if (n < 2 || n > 0xFFFFFFFDu || n + 2 > s.size() || !located(s0)) return std::nullopt;
  if (!is_value_op(s[1], Opcode::SWAP, static_cast<uint32_t>(n + 2))) return std::nullopt;
  size_t r = 0;
  while (1 + r < s.size() && s[1 + r].is(Opcode::SWAP)) ++r;
  // One round is n + 1 swaps, so the run must be a whole number of rounds and at least one. With n
  // = 3, r = 8 passes and r = 6 does not.
  if (r % (n + 1) != 0 || r <= n) return std::nullopt;
  uint64_t q = r / (n + 1);
  if (q >= n) return std::nullopt;
  for (size_t k = 0; k < r; ++k) {
    // The expected operand falls by one per swap and starts again at n + 2 with each round; for n
    // = 3 it reads 5, 4, 3, 2, 5 and so on.
    uint32_t expected = static_cast<uint32_t>(n + 2 - (k % (n + 1)));
    if (!is_value_op(s[1 + k], Opcode::SWAP, expected)) return std::nullopt;
  }
  size_t store_start = 1 + r;
  size_t store_count = n + 2;
  if (store_start + store_count > s.size()) return std::nullopt;
  Items part = s.subspan(store_start, store_count);
  for (size_t k = 0; k < store_count; ++k) {
    // The last q of the n + 2 items must be stores and those before them pops, so the number of
    // rounds fixes the number of stores.
    bool pop = k < store_count - q;
    const LinearItem& item = part[k];
    if (pop ? !is_value_op(item, Opcode::POP_TOP, 0)
            : (!is_value_op(item, Opcode::STORE_FAST) || maybe_null_store(item))) {
      return std::nullopt;
    }
  }
  std::vector<uint32_t> slots;
  for (size_t k = store_count - q; k < store_count; ++k) {
    if (u32_slice_contains(slots, part[k].operand)) return std::nullopt;
    slots.push_back(part[k].operand);
  }
  size_t end = store_start + store_count;
  if (end >= s.size()) return std::nullopt;
  const LinearItem& after = s[end];
  // The window has to end at a line change: the next item must be an instruction with a line of
  // its own. If the stream ends here, or a label follows, nothing matches.
  if (!after.is_instruction() || !located(after) || after.location.line == s0.location.line) {
    return std::nullopt;
  }
  // Every item from the unpack to the last store must share one line and carry no marks. The item
  // after the window is left out, so its marks do not matter.
  for (size_t k = 0; k < end; ++k) {
    if (!s[k].is_instruction() || s[k].location.line != s0.location.line || !unmarked(s[k])) {
      return std::nullopt;
    }
  }
  // The start is an offset into s that counts the unpack as item 0. With n = 3 and q = 2 the
  // values are 9, 5, 8, 8, 2.
  return SwapWindow{store_start, store_count, r, r, static_cast<size_t>(q)};
}

// Matches one round of swaps, SWAP k down to SWAP 2, behind one of four lead items, then pops and
// stores of as many items as k. With k = 4 the swaps are s[1] to s[3], the pops and stores s[4] to
// s[7], and s[8] is the follower that decides whether the window ends there.
std::optional<SwapWindow> single_rotation_window(Items s) {
  const LinearItem& s0 = s[0];
  bool after_not_taken = is_value_op(s0, Opcode::NOT_TAKEN, 0);
  bool after_pop = is_value_op(s0, Opcode::POP_TOP, 0);
  bool after_unpack_ex = is_value_op(s0, Opcode::UNPACK_EX, 0);
  // Only operands 0 and 1 are taken here; unpack_rotation_window requires at least 2, so the two
  // matchers never compete for the same window.
  bool after_unpack = is_value_op(s0, Opcode::UNPACK_SEQUENCE) && s0.operand < 2;
  if (!(after_not_taken || after_pop || after_unpack_ex || after_unpack) || !located(s0)) {
    return std::nullopt;
  }
  const LinearItem& s1 = s[1];
  if (!is_value_op(s1, Opcode::SWAP)) return std::nullopt;
  uint64_t k = s1.operand;
  uint64_t minimum = (after_not_taken || after_pop) ? 4 : 3;
  // Bounding k by the stream size keeps the reads of s[1] to s[k - 1] in range.
  if (k < minimum || k > s.size()) return std::nullopt;
  // The swaps may sit on another line than the lead item only after NOT_TAKEN.
  if (!after_not_taken && s1.location.line != s0.location.line) return std::nullopt;
  for (uint64_t j = 1; j < k; ++j) {
    const LinearItem& swap = s[j];
    if (!is_value_op(swap, Opcode::SWAP, static_cast<uint32_t>(k + 1 - j)) ||
        swap.location.line != s1.location.line) {
      return std::nullopt;
    }
  }
  // The part after the swaps normally has k items. The jump form has k - 1, all pops, with the
  // jump itself as the follower.
  size_t m = k;
  bool jump_case = false;
  // Jump form, for UNPACK_EX 0 only: k - 1 pops and then a forward jump at 2k - 1. With k = 3 the
  // swaps are s[1] and s[2], the pops s[3] and s[4], and the jump s[5].
  if (after_unpack_ex && 2 * k - 1 < s.size()) {
    bool pops = true;
    for (uint64_t j = k; j <= 2 * k - 2 && pops; ++j) pops = is_value_op(s[j], Opcode::POP_TOP, 0);
    const LinearItem& jump = s[2 * k - 1];
    if (pops && jump.is(Opcode::JUMP_FORWARD) && jump.oparg_kind() == OpargKind::Forward) {
      m = k - 1;
      jump_case = true;
    }
  }
  if (k + m > s.size()) return std::nullopt;
  Items part = s.subspan(k, m);
  // In the jump form the pops must be on the swaps' line. Otherwise the part may have a line
  // different from the swaps, as long as all its items agree.
  uint32_t part_line = jump_case ? s1.location.line : part[0].location.line;
  for (const LinearItem& item : part) {
    if (!item.is_instruction() || item.location.line != part_line) return std::nullopt;
  }
  if (static_cast<int32_t>(part_line) < 0) return std::nullopt;
  size_t stores = 0;
  if (!pops_then_distinct_stores(part, stores, 2)) return std::nullopt;
  size_t f_index = k + m;
  // Outside the jump form at least one store is required, and a follower must exist, because the
  // checks below read it. The jump form has no stores, and its follower was already found.
  if (!jump_case && (stores == 0 || f_index >= s.size())) return std::nullopt;
  if (jump_case) {
    if (!located(s[f_index])) return std::nullopt;
  } else {
    const LinearItem& f = s[f_index];
    // Behind labels, only a NOP on a different line ends the window.
    if (f.is_label()) {
      size_t j = f_index;
      while (j < s.size() && s[j].is_label()) ++j;
      if (j >= s.size() || !is_value_op(s[j], Opcode::NOP, 0) || !located(s[j]) ||
          s[j].location.line == part_line) {
        return std::nullopt;
      }
    } else {
      // A follower normally has to start a new line. The exception is a LOAD_FAST that reads back
      // the first stored slot: it may stay on the same line after a single store, or after two
      // stores if that slot is above 15.
      const LinearItem& first_store = part[m - stores];
      bool reloads = is_value_op(f, Opcode::LOAD_FAST) &&
                     ((stores == 1 && f.operand == first_store.operand) ||
                      (stores == 2 && f.operand == first_store.operand && first_store.operand > 15));
      if (reloads) {
        if (!located(f)) return std::nullopt;
      } else if (!located(f) || f.location.line == part_line) {
        return std::nullopt;
      }
    }
  }
  // Covers the lead item, the swaps and the pops and stores, but not the follower.
  for (size_t j = 0; j < k + m; ++j) {
    if (!unmarked(s[j])) return std::nullopt;
  }
  // Cannot wrap below zero, since at least two pops were required and m is therefore 2 or more.
  // With m = 4 this gives 2 after NOT_TAKEN and 3 otherwise.
  size_t extra = after_not_taken ? m - 2 : m - 1;
  return SwapWindow{static_cast<size_t>(k), m, static_cast<size_t>(k - 1), extra, 1};
}

// What scan_constant_loads accepts as the start of the code after a segment's label.
// RAISE_VARARGS, RESUME and RETURN_VALUE count along with the loads, while LOAD_CONST does not.
bool in_load_set(Opcode op) {
  switch (op) {
    case Opcode::LOAD_ATTR:
    case Opcode::LOAD_DEREF:
    case Opcode::LOAD_FAST:
    case Opcode::LOAD_GLOBAL:
    case Opcode::LOAD_NAME:
    case Opcode::LOAD_SMALL_INT:
    case Opcode::RAISE_VARARGS:
    case Opcode::RESUME:
    case Opcode::RETURN_VALUE:
      return true;
    default:
      return false;
  }
}

// scan_constant_loads needs at least one of these in a conditional body that falls through to its
// label; without one it reports no match.
bool has_side_effect(Opcode op) {
  switch (op) {
    case Opcode::CALL_FUNCTION_EX:
    case Opcode::DELETE_SUBSCR:
    case Opcode::STORE_SLICE:
    case Opcode::STORE_SUBSCR:
    case Opcode::CALL:
    case Opcode::CALL_KW:
    case Opcode::DELETE_ATTR:
    case Opcode::DELETE_FAST:
    case Opcode::DELETE_GLOBAL:
    case Opcode::DELETE_NAME:
    case Opcode::STORE_ATTR:
    case Opcode::STORE_FAST:
    case Opcode::STORE_GLOBAL:
    case Opcode::STORE_NAME:
      return true;
    default:
      return false;
  }
}

// Passing null turns the recording off. An operand beyond the table is ignored, so `used` may be
// shorter than the constant pool.
void mark_used(std::vector<uint8_t>* used, const LinearItem& item) {
  if (used == nullptr || !is_constant_loading(item.opcode) || !item.has_value_operand()) return;
  if (item.operand < used->size()) (*used)[item.operand] = 1;
}

}  // namespace

int64_t net_stack_effect(Opcode opcode, PythonVersion target, uint32_t oparg) {
  target::StackEffect effect = target::stack_effect(target, opcode, oparg);
  // Keeps both casts exact, so the result may be negative but is never a wrapped value.
  TULO_CHECK(effect.pops <= INT64_MAX && effect.pushes <= INT64_MAX, "stack effect fits");
  return static_cast<int64_t>(effect.pushes) - static_cast<int64_t>(effect.pops);
}

std::optional<SwapWindow> scan_window_swaps(Items s) {
  // Both matchers index s[0] and s[1] without a size test, so this guard has to stay in front of
  // them.
  if (s.size() < 2 || s[0].is_label() || s[1].is_label()) return std::nullopt;
  if (auto window = unpack_rotation_window(s)) return window;
  return single_rotation_window(s);
}

// Matches a lead item followed by SWAP 3, SWAP 2, POP_TOP, POP_TOP, STORE_FAST. Returns 2 if the
// first swap and the store are on one line and 1 if they are not. Items past the sixth are
// ignored.
std::optional<uint8_t> match_unpack_store_window(Items w) {
  if (w.size() < 6) return std::nullopt;
  for (size_t k = 0; k < 6; ++k) {
    if (!w[k].is_instruction()) return std::nullopt;
  }
  // False whenever the lead item is NOT_TAKEN, even if the rest shares one line, so that case
  // falls under the stricter location checks below. The lead item's own line is not compared here.
  bool same_line = (w[0].is(Opcode::UNPACK_SEQUENCE) || w[0].is(Opcode::POP_TOP));
  for (size_t k = 2; k < 6 && same_line; ++k) same_line = w[k].location.line == w[1].location.line;
  const LinearItem& w0 = w[0];
  if (w0.is(Opcode::NOT_TAKEN)) {
    // goes on
  } else if (is_value_op(w0, Opcode::UNPACK_SEQUENCE, 1)) {
    const SourceLocation& a = w0.location;
    const SourceLocation& b = w[3].location;
    // The unpack must start where the first pop does and end on the same line. The end column may
    // differ only when the items after the unpack all share one line.
    if (a.line != b.line || a.end_line != b.end_line || a.column != b.column) return std::nullopt;
    if (!same_line && a.end_column != b.end_column) return std::nullopt;
  } else if (w0.is(Opcode::POP_TOP)) {
    if (!same_line) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!is_value_op(w[1], Opcode::SWAP, 3) || !is_value_op(w[2], Opcode::SWAP, 2) ||
      !is_value_op(w[3], Opcode::POP_TOP, 0) || !is_value_op(w[4], Opcode::POP_TOP, 0) ||
      !is_value_op(w[5], Opcode::STORE_FAST) || maybe_null_store(w[5])) {
    return std::nullopt;
  }
  if (!located(w[1]) || w[2].location != w[1].location || !located(w[3])) return std::nullopt;
  // If the items are not known to share a line, the pops and the store must agree in their whole
  // location, not just in the line.
  if (!same_line && (w[4].location != w[3].location || w[5].location != w[3].location)) return std::nullopt;
  // Starts at 1, so marks on the lead item do not prevent a match.
  for (size_t k = 1; k < 6; ++k) {
    if (!unmarked(w[k])) return std::nullopt;
  }
  return w[1].location.line == w[5].location.line ? 2 : 1;
}

// Matches one or more labels followed by exactly LOAD_CONST, LOAD_CONST, SWAP 2 and STORE_FASTs to
// two different slots, all on one line. Returns copies of the five instructions without the
// labels.
std::optional<std::array<LinearItem, 5>> match_constant_pair_swap_store(Items items) {
  size_t k = 0;
  while (k < items.size() && items[k].is_label()) ++k;
  if (k == 0 || items.size() - k != 5) return std::nullopt;
  std::array<LinearItem, 5> window;
  for (size_t j = 0; j < 5; ++j) {
    if (!items[k + j].is_instruction()) return std::nullopt;
    window[j] = items[k + j];
  }
  static constexpr Opcode kShape[] = {Opcode::LOAD_CONST, Opcode::LOAD_CONST, Opcode::SWAP, Opcode::STORE_FAST,
                                      Opcode::STORE_FAST};
  for (size_t j = 0; j < 5; ++j) {
    if (window[j].opcode != kShape[j] || !window[j].has_value_operand()) return std::nullopt;
  }
  if (window[2].operand != 2 || window[3].operand == window[4].operand) return std::nullopt;
  uint32_t line = window[0].location.line;
  if (static_cast<int32_t>(line) < 0) return std::nullopt;
  for (const LinearItem& item : window) {
    if (item.location.line != line) return std::nullopt;
  }
  for (size_t j = 0; j < 5; ++j) {
    const LinearItem& item = window[j];
    // Rebuilds each instruction from its opcode, operand, location and depth and compares the
    // whole item. Anything else that the equality covers must have its default value, so an extra
    // mark on one item rejects the window.
    LinearItem reference =
        LinearItem::instruction(item.opcode, Oparg::plain(item.operand), item.location, item.stack_depth);
    // The SWAP is expected to carry this metadata and one hidden owner slot; the other four must
    // be plain.
    if (j == 2) {
      reference.metadata = ir::make_metadata(0, 1);
      reference.set_hidden_owner_slots(1);
    }
    if (!(item == reference)) return std::nullopt;
  }
  return window;
}

// Checks that the first `end` items are straight code with at least one jump over a raise, closing
// with a terminal instruction. Returns 2 if the shape does not fit, 1 if it fits with nothing in
// the way, and 0 if it fits but a swap, barrier or jump mark was seen. Marks already made in
// `used` remain when the result is 2.
uint8_t count_leading_instructions(Items items, size_t end, std::vector<uint8_t>* used) {
  TULO_CHECK(end <= items.size(), "scan end ", end, " lies beyond the stream");
  bool clean = true;
  bool after_terminal = false;
  bool last_terminal = false;
  size_t patterns = 0;
  size_t i = 0;
  while (i < end) {
    const LinearItem& item = items[i];
    // Since anything after a terminal gives 2, a terminal can only be the last item of the range.
    // NOT_TAKEN is accepted only inside the five-item pattern below.
    if (item.is_label() || item.opcode == Opcode::NOT_TAKEN || after_terminal) return 2;
    if (ir::is_conditional_jump(item.opcode) && item.oparg_kind() == OpargKind::Forward) {
      Label target = item.oparg().label();
      // The bound is the whole stream and not `end`, so a pattern may read past the range. It then
      // leaves i beyond `end` with last_terminal false, and the result is 2.
      if (i + 4 >= items.size()) return 2;
      const LinearItem& a = items[i + 1];
      const LinearItem& b = items[i + 2];
      const LinearItem& c = items[i + 3];
      const LinearItem& d = items[i + 4];
      // The jump must skip exactly NOT_TAKEN, LOAD_COMMON_CONSTANT 0 and RAISE_VARARGS 1 and land
      // on the label right after them.
      if (!is_value_op(a, Opcode::NOT_TAKEN, 0) || !is_value_op(b, Opcode::LOAD_COMMON_CONSTANT, 0) ||
          !is_value_op(c, Opcode::RAISE_VARARGS, 1) || !d.is_label() || d.label() != target) {
        return 2;
      }
      if ((item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) || item.barrier() == 1) clean = false;
      for (const LinearItem* inner : {&a, &b, &c}) {
        if (inner->jump_policy & ir::kJumpEmptyBorrowedLoadBlock) clean = false;
      }
      ++patterns;
      i += 5;
      if (i == end) return 2;
      last_terminal = false;
      continue;
    }
    if (!item.has_value_operand()) return 2;
    if (item.opcode == Opcode::LOAD_CONST) mark_used(used, item);
    if (item.opcode == Opcode::SWAP) {
      clean = false;
    } else if ((item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) || item.barrier() == 1) {
      clean = false;
    }
    last_terminal = is_terminal(item.opcode);
    after_terminal = last_terminal;
    ++i;
  }
  // An empty range, one without a pattern, or one that does not end in a terminal instruction
  // comes out as 2.
  if (last_terminal && patterns > 0) return clean ? 1 : 0;
  return 2;
}

// Accepts straight code mixed with conditional segments: a forward jump, NOT_TAKEN, a body and the
// jump's label. For example, a jump to L, NOT_TAKEN, LOAD_CONST, RETURN_VALUE, L, LOAD_CONST,
// RETURN_VALUE is one segment and a final return. Returns 2 for any other shape, 1 if all
// conditions hold and 0 if one fails. `used` may be partly filled even on 2.
uint8_t scan_constant_loads(Items items, std::vector<uint8_t>* used) {
  bool clean = true, all_segments = true, looked_ahead = false, rejoined = false;
  bool seen_nop = false, seen_unpack = false, seen_generator = false;
  bool terminal = false;
  size_t segments = 0;
  bool ended_after_segment_label = false;

  // Run on each instruction the main loop accepts, to collect the flags for the final verdict and
  // mark its constant. look_ahead does not call it, so items read in advance are not counted
  // twice.
  auto pass = [&](const LinearItem& item) {
    Opcode op = item.opcode;
    if (op == Opcode::STORE_DEREF || op == Opcode::SWAP || (item.load_marks & ir::kLoadPostAnalysisClosure) ||
        (item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) || item.barrier() == 1) {
      clean = false;
    }
    if (op == Opcode::NOP || op == Opcode::TO_BOOL || op == Opcode::UNARY_NOT) seen_nop = true;
    if (op == Opcode::UNPACK_SEQUENCE) seen_unpack = true;
    if (op == Opcode::RETURN_GENERATOR || op == Opcode::YIELD_VALUE) seen_generator = true;
    mark_used(used, item);
  };
  // True if an instruction anywhere in the stream jumps forward to the label, or if the same label
  // occurs again at `from` or later.
  auto named_by_forward = [&](Label label, size_t from) {
    for (const LinearItem& other : items) {
      if (other.is_instruction() && other.oparg_kind() == OpargKind::Forward && other.oparg().label() == label) {
        return true;
      }
    }
    for (size_t j = from; j < items.size(); ++j) {
      if (items[j].is_label() && items[j].label() == label) return true;
    }
    return false;
  };
  // Reads the items after the label at `at` up to the first boundary.
  auto look_ahead = [&](size_t at, bool b) {
    bool found = false;
    for (size_t j = at + 1; j < items.size(); ++j) {
      const LinearItem& item = items[j];
      if (item.is_label()) break;
      // Tested before the boundary check, so a RETURN_VALUE or RAISE_VARARGS that ends the stretch
      // can itself satisfy the condition.
      if (located(item) && in_load_set(item.opcode)) found = true;
      if (item.block_flags & ir::kBlockArtificialEvalBreak) b = false;
      Opcode op = item.opcode;
      if (!item.has_value_operand() || op == Opcode::RAISE_VARARGS || op == Opcode::RERAISE ||
          op == Opcode::RETURN_CONST || op == Opcode::RETURN_VALUE) {
        break;
      }
    }
    // all_segments can only go from true to false, so one failing segment decides it for the whole
    // stream.
    all_segments = all_segments && b && found;
    looked_ahead = true;
  };

  size_t i = 0;
  while (i < items.size()) {
    const LinearItem& item = items[i];
    // After a top-level return or raise only labels may follow, and none of them may be a jump
    // target or a repeat.
    if (terminal) {
      for (size_t j = i; j < items.size(); ++j) {
        if (!items[j].is_label() || named_by_forward(items[j].label(), j + 1)) return 2;
      }
      break;
    }
    // Labels that close a segment are consumed with it, so one met here belongs to no segment.
    if (item.is_label()) return 2;
    Opcode op = item.opcode;
    if (ir::is_conditional_jump(op)) {
      if (item.oparg_kind() != OpargKind::Forward) return 2;
      Label target = item.oparg().label();
      pass(item);
      if (i + 1 >= items.size() || !is_value_op(items[i + 1], Opcode::NOT_TAKEN, 0)) return 2;
      const LinearItem& not_taken = items[i + 1];
      pass(not_taken);
      bool d = item.stack_depth == 0 && not_taken.stack_depth == 0;
      bool b = !(item.block_flags & ir::kBlockConditionJump);
      bool side = false;
      bool nested = false;
      size_t j = i + 2;
      const LinearItem* last_instruction = nullptr;
      for (;;) {
        if (j >= items.size()) return 2;
        const LinearItem& next = items[j];
        if (next.is_label()) {
          // A body may run into the label only if it is the jump's own target, the body had a side
          // effect, and the stack was empty at its last instruction.
          if (next.label() != target || !side || last_instruction == nullptr ||
              last_instruction->stack_depth != 0) {
            return 2;
          }
          rejoined = true;
          bool follows = j + 1 < items.size() && items[j + 1].is_instruction() && located(items[j + 1]) &&
                         in_load_set(items[j + 1].opcode);
          // Rejoining also needs depth 0 at every jump and NOT_TAKEN of the segment, and a located
          // instruction from in_load_set directly after the label.
          b = b && d && follows;
          look_ahead(j, b);
          break;
        }
        // A further condition is allowed inside the body if it skips to the same target, as the
        // tests of an `a and b` condition do.
        if (ir::is_conditional_jump(next.opcode)) {
          if (next.oparg_kind() != OpargKind::Forward || next.oparg().label() != target) return 2;
          if (j + 1 >= items.size() || !is_value_op(items[j + 1], Opcode::NOT_TAKEN, 0)) return 2;
          pass(next);
          pass(items[j + 1]);
          d = d && next.stack_depth == 0 && items[j + 1].stack_depth == 0;
          b = b && !(next.block_flags & ir::kBlockConditionJump);
          nested = true;
          last_instruction = &items[j + 1];
          j += 2;
          continue;
        }
        Opcode nop = next.opcode;
        if (!next.has_value_operand() || nop == Opcode::NOT_TAKEN || nop == Opcode::RERAISE ||
            nop == Opcode::RETURN_CONST) {
          return 2;
        }
        pass(next);
        if (has_side_effect(nop)) side = true;
        last_instruction = &next;
        if (nop == Opcode::RETURN_VALUE || nop == Opcode::RAISE_VARARGS) {
          // A body that returns or raises must be followed at once by the target label. The code
          // after it is examined only if the segment had more than one condition.
          ++j;
          if (j >= items.size() || !items[j].is_label() || items[j].label() != target) return 2;
          if (nested) look_ahead(j, b);
          break;
        }
        ++j;
      }
      ++segments;
      i = j + 1;
      ended_after_segment_label = i == items.size();
      continue;
    }
    if (!item.has_value_operand() || op == Opcode::NOT_TAKEN || op == Opcode::RERAISE ||
        op == Opcode::RETURN_CONST) {
      return 2;
    }
    pass(item);
    terminal = op == Opcode::RETURN_VALUE || op == Opcode::RAISE_VARARGS;
    ended_after_segment_label = false;
    ++i;
  }
  // The last item that is not a trailing label must be a return or raise outside any segment; one
  // inside a body does not count.
  if (segments == 0 || ended_after_segment_label || !terminal) return 2;
  // Once every examined segment has passed, each COPY 1 must be followed, past labels and NOPs, by
  // POP_TOP or STORE_FAST. A single other use makes the verdict 0.
  if (looked_ahead && all_segments) {
    for (size_t j = 0; j < items.size(); ++j) {
      if (!is_value_op(items[j], Opcode::COPY, 1)) continue;
      size_t k = j + 1;
      while (k < items.size() && (items[k].is_label() || items[k].is(Opcode::NOP))) ++k;
      if (k >= items.size() || !(items[k].is(Opcode::POP_TOP) || items[k].is(Opcode::STORE_FAST))) return 0;
    }
  }
  // Some features are accepted alone but not together: an unpack with NOP, TO_BOOL or UNARY_NOT,
  // and a rejoining segment with generator opcodes.
  bool ok = clean && all_segments && !(seen_unpack && seen_nop) && !(rejoined && seen_generator);
  return ok ? 1 : 0;
}

// Flags the constants loaded by reachable blocks whose mask byte is set. Block ids start at 1, so
// block id uses index id - 1 in both `blocks` and `mask`.
std::vector<uint8_t> mark_reachable_constant_loads(const std::vector<ItemList>& blocks,
                                                   std::span<const uint32_t> reachable_ids,
                                                   std::span<const uint8_t> mask,
                                                   size_t constant_count) {
  std::vector<uint8_t> used(constant_count, 0);
  // Counts the constants other than index 0 still to be found, for example 2 for a pool of 3. The
  // scan stops when it reaches 0, so used[0] may stay 0 although constant 0 is loaded later; with
  // a pool of one it is never set.
  size_t remaining = constant_count > 1 ? constant_count - 1 : 0;
  for (uint32_t id : reachable_ids) {
    TULO_CHECK(id >= 1 && id - 1 < blocks.size() && id - 1 < mask.size(), "block ", id,
               " lies outside the block arena");
    if (remaining == 0) break;
    if (!mask[id - 1]) continue;
    for (const LinearItem& item : blocks[id - 1]) {
      if (!item.is_instruction() || !is_constant_loading(item.opcode) || !item.has_value_operand()) continue;
      uint32_t index = item.operand;
      // Skipping constants already marked keeps `remaining` exact, because each index may lower it
      // only once.
      if (index >= constant_count || used[index]) continue;
      used[index] = 1;
      // This leaves only the inner loop; the test at the top of the outer loop then ends the scan.
      // Ids after that one are not checked.
      if (index != 0 && --remaining == 0) break;
    }
  }
  return used;
}

}  // namespace tulo::assembler
