// Straight-line tail certification: how many owner slots the code before a conditional jump
// will hold once the swap and superinstruction passes have run, decided at emission time.
#include "assembler/assembler.h"
#include "assembler/scans.h"
#include "common/invariant.h"

namespace tulo::assembler {

namespace {

// Both methods read the open item stream without changing it. certify_tail_rotation walks
// backwards to find where the last straight-line stretch begins, then forwards from there, adding
// up extra slots and fused pairs. On the forward walk it tries the wide patterns first (swap
// window, unpack-store window), then single instructions, then adjacent pairs, so an instruction
// taken by one pattern is not counted again by another. tail_reaches_protected_label walks
// backwards alone and answers whether an original join label comes before anything that cuts the
// tail off.
constexpr const char* kOnlyInstructions = "certified rotation contains only instructions";

bool is_superinstruction(Opcode op) {
  return op == Opcode::LOAD_FAST_BORROW_LOAD_FAST_BORROW || op == Opcode::LOAD_FAST_LOAD_FAST ||
         op == Opcode::STORE_FAST_LOAD_FAST || op == Opcode::STORE_FAST_STORE_FAST;
}

bool is_pop_or_store(const LinearItem& item) {
  return item.is_instruction() && (item.opcode == Opcode::POP_TOP || item.opcode == Opcode::STORE_FAST);
}

// The operand counts too: two stores conflict when they write the same local, because changing
// their order would change which value that local keeps.
bool same_store(const LinearItem& a, const LinearItem& b) {
  return a.opcode == Opcode::STORE_FAST && b.opcode == Opcode::STORE_FAST && a.oparg() == b.oparg();
}

}  // namespace

// Returns the slot total and the number of fused pairs for the stretch after the last ending item.
// The total is n, the extra slots found, less c1, the prologue instructions among them.
Assembler::TailRotation Assembler::certify_tail_rotation(bool use_protected_labels, bool keep_nop_slot) const {
  require_open();
  const LabelSet& tracked = records->fresh_tracked_labels;
  std::optional<LabelSet> protected_set;
  if (use_protected_labels) {
    // A copy is extended here, so the assembler's own protection map stays as it was. Besides join
    // labels and handlers, each label that an instruction names as its operand is added.
    LabelSet p = label_protection_map;
    for (Label label : records->join_labels) p.insert(label);
    for (const ExceptionRegion& region : exception_regions) p.insert(region.handler);
    for (const LinearItem& item : items_) {
      if (!item.is_instruction() || item.has_value_operand()) continue;
      Oparg oparg = item.oparg();
      if (oparg.is_label()) p.insert(oparg.label());
    }
    protected_set = std::move(p);
  }
  // The two modes differ for a label in neither set: with the protected set it is passed over,
  // without it the stretch ends there.
  auto label_ends = [&](Label label) {
    if (protected_set) return protected_set->contains(label);
    return !tracked.contains(label);
  };

  size_t start = 0;
  for (size_t i = items_.size(); i > 0; --i) {
    const LinearItem& item = items_[i - 1];
    bool ends = false;
    if (item.is_label()) {
      // Conditional jumps must be tested before the general case: they carry a label operand as
      // well and would otherwise end the stretch.
      ends = label_ends(item.label());
    } else if (ir::is_conditional_jump(item.opcode)) {
      ends = false;
    } else {
      ends = item.opcode == Opcode::NOT_TAKEN || item.has_label_operand() || ir::is_scope_exit(item.opcode);
    }
    if (ends) {
      // i is one past the ending item, so an ender at index 7 gives start 8. If nothing ends the
      // walk, start stays 0 and the whole stream is taken.
      start = i;
      break;
    }
  }

  const size_t size = items_.size();
  uint64_t n = 0, m = 0, c1 = 0, c2 = 0;
  // The instruction after a NOP for the same-line rule.
  auto following = [&](size_t i) -> const LinearItem* {
    for (size_t j = i + 1; j < size; ++j) {
      const LinearItem& item = items_[j];
      if (item.is_instruction()) return &item;
      if (!protected_set || protected_set->contains(item.label())) return nullptr;
    }
    return nullptr;
  };
  // Tells whether the SWAP at i can be dropped by exchanging the first and last of the next k pops
  // or stores. SWAP 2 before stores to a and b passes; before two stores to a it fails.
  auto static_swap_passes = [&](size_t i) {
    const LinearItem& swap = items_[i];
    if (!swap.has_value_operand()) return false;
    uint64_t k = swap.operand;
    // A zero operand would leave partners empty, and front() below needs an element. With operand
    // 1 the first and last partner are the same item, so one of the later tests rejects it.
    if (k == 0) return false;
    std::vector<size_t> partners;
    std::optional<uint32_t> line;
    for (size_t j = i + 1; j < size && partners.size() < k; ++j) {
      const LinearItem& item = items_[j];
      if (item.is_label()) {
        if (!tracked.contains(item.label())) return false;
        continue;
      }
      // The line comes from the first partner, if it has one. The test stands before the NOP skip,
      // so a NOP on another line also rejects the swap.
      if (line && item.location.line != *line) return false;
      if (item.opcode == Opcode::NOP) continue;
      if (!is_pop_or_store(item)) return false;
      partners.push_back(j);
      if (partners.size() == 1 && item.has_line()) line = item.location.line;
    }
    if (partners.size() < k) return false;
    const LinearItem& first = items_[partners.front()];
    const LinearItem& last = items_[partners.back()];
    if (first.opcode == Opcode::POP_TOP && last.opcode == Opcode::POP_TOP) return false;
    if (same_store(first, last)) return false;
    // A store between the two that writes the same local as either end would change its order
    // relative to that end, so the exchange is refused.
    for (size_t p = 1; p + 1 < partners.size(); ++p) {
      const LinearItem& middle = items_[partners[p]];
      if (same_store(middle, first) || same_store(middle, last)) return false;
    }
    return true;
  };

  size_t i = start;
  while (i < size) {
    const LinearItem& item = items_[i];
    if (item.is_label()) {
      if (tracked.contains(item.label())) {
        ++i;
        continue;
      }
      if (!protected_set || protected_set->contains(item.label())) break;
      ++i;
      continue;
    }
    // SWAP rotation windows.
    size_t w = (item.opcode == Opcode::SWAP && i > 0 && items_[i - 1].is(Opcode::NOT_TAKEN)) ? i - 1 : i;
    // Window offsets count from w, which is one less than i when a NOT_TAKEN stands before the
    // SWAP. With w = 10, one swap and three stores, end is 15. The slot sum starts at i, which
    // leaves that NOT_TAKEN out.
    if (auto window = scan_window_swaps(Items(items_).subspan(w))) {
      size_t end = w + 1 + window->swap_count + window->store_count;
      n += window->extra_slots;
      for (size_t j = i; j < end; ++j) {
        TULO_CHECK(items_[j].is_instruction(), kOnlyInstructions);
        n += items_[j].hidden_owner_slots();
      }
      ItemList part(items_.begin() + static_cast<std::ptrdiff_t>(w + window->store_start),
                    items_.begin() + static_cast<std::ptrdiff_t>(w + window->store_start + window->store_count));
      // The last stores move to the front: s0 s1 s2 with one rotation becomes s2 s0 s1. Pairs are
      // then formed greedily from the left, so if s2 and s0 fuse, s1 stays alone.
      ItemList rotated(part.end() - static_cast<std::ptrdiff_t>(window->rotations), part.end());
      rotated.insert(rotated.end(), part.begin(), part.end() - static_cast<std::ptrdiff_t>(window->rotations));
      for (size_t r = 0; r + 1 < rotated.size();) {
        TULO_CHECK(rotated[r].is_instruction() && rotated[r + 1].is_instruction(), kOnlyInstructions);
        if (pair_fuses(rotated[r], rotated[r + 1])) {
          ++n;
          ++m;
          r += 2;
        } else {
          r += 1;
        }
      }
      i = end;
      continue;
    }
    // The match needs the item before i as context, hence six items from i - 1, but the sum covers
    // the five from i on.
    if (i > 0 && i + 5 <= size) {
      if (auto matched = match_unpack_store_window(Items(items_).subspan(i - 1, 6))) {
        n += *matched;
        for (size_t j = i; j < i + 5; ++j) {
          TULO_CHECK(items_[j].is_instruction(), kOnlyInstructions);
          n += items_[j].hidden_owner_slots();
        }
        i += 5;
        continue;
      }
    }
    Opcode op = item.opcode;
    if (protected_set) {
      if (op == Opcode::COPY_FREE_VARS || op == Opcode::MAKE_CELL) ++c1;
      if (op == Opcode::NOP) ++c2;
    }
    n += item.hidden_owner_slots();
    if (is_superinstruction(op)) {
      ++n;
      ++m;
      ++i;
      continue;
    }
    if (!item.has_value_operand()) (void)item.oparg();
    // A single instruction adds one slot by itself and is not offered to pair_fuses with its
    // successor.
    bool single = false;
    if (op == Opcode::LOAD_GLOBAL && item.has_value_operand() && (item.operand & 1)) {
      single = true;
    } else if (op == Opcode::COMPARE_OP && item.has_value_operand() && (item.operand & 16)) {
      single = true;
    } else if (item.is_converted_pop_block()) {
      single = true;
    } else if (op == Opcode::NOP) {
      const LinearItem* next = following(i);
      single = !item.has_line() || (next != nullptr && next->location.line == item.location.line);
    } else if ((op == Opcode::STORE_FAST && !(item.fusion_policy & ir::kFusionNoFusionWithPrevious)) ||
               op == Opcode::POP_TOP) {
      single = i + 1 < size && items_[i + 1].is(Opcode::STORE_FAST) &&
               (items_[i + 1].fusion_policy & ir::kFusionNoFusionWithPrevious);
    }
    if (!single && op == Opcode::SWAP) single = static_swap_passes(i);
    if (single) {
      ++n;
      ++i;
      continue;
    }
    // The partner must be the very next item; a label between the two prevents the pair. Its
    // hidden slots are added here because the index then jumps over it.
    if (i + 1 < size && items_[i + 1].is_instruction() && pair_fuses(item, items_[i + 1])) {
      n += items_[i + 1].hidden_owner_slots() + 1;
      ++m;
      i += 2;
      continue;
    }
    ++i;
  }
  // The values are unsigned, so c1 = 3 with n = 1 must give 0 instead of wrapping around.
  uint64_t slots = c1 > n ? 0 : n - c1;
  if (use_protected_labels && keep_nop_slot && c2 > 1) slots = std::max<uint64_t>(slots, 1);
  return TailRotation{slots, m};
}

// Reading backwards, a setup marker's label may be followed by the NOP at the marker's location;
// that pair cancels out and the walk goes on. For a join label, a NOP and the marker's label, the
// answer is true.
bool Assembler::tail_reaches_protected_label() const {
  require_open();
  // The location of the setup marker met last, while its NOP is still to come.
  bool armed = false;
  SourceLocation armed_location;
  bool label_passed = false;
  bool plain_label_passed = false;
  for (size_t i = items_.size(); i > 0; --i) {
    const LinearItem& item = items_[i - 1];
    if (item.is_label()) {
      Label label = item.label();
      // Tested first, so a label that is both freshly tracked and an original join is passed over.
      if (records->fresh_tracked_labels.contains(label)) continue;
      if (records->original_join_labels.contains(label)) return true;
      const SetupMarker* marker = nullptr;
      for (const SetupMarker& candidate : records->setup_markers) {
        if (candidate.label == label) {
          marker = &candidate;
          break;
        }
      }
      if (marker != nullptr && marker->has_location == 1) {
        if (armed) return false;
        armed = true;
        armed_location = marker->location;
        label_passed = true;
        continue;
      }
      label_passed = true;
      // A label that is not a region exit blocks the cancelling NOP below, so the next instruction
      // ends the search with false.
      if (!records->region_exit_labels.contains(label)) plain_label_passed = true;
      continue;
    }
    if (label_passed && !plain_label_passed && armed && item.opcode == Opcode::NOP && item.location == armed_location) {
      armed = false;
      label_passed = false;
      plain_label_passed = false;
      continue;
    }
    // Once a label is passed without its NOP, another instruction means the tail belongs to a
    // different block.
    if (label_passed) return false;
    if (ir::is_conditional_jump(item.opcode)) continue;
    if (item.opcode == Opcode::NOT_TAKEN || ir::is_scope_exit(item.opcode) || item.has_label_operand()) return false;
  }
  return false;
}

}  // namespace tulo::assembler
