// Closing the linear stream: operand patches, the constant/POP_TOP rewrites of 3.14+, the
// record preparation before the block graph, and the recorded POP_BLOCK marker check.
#include <algorithm>
#include <map>

#include "assembler/assembler.h"

namespace tulo::assembler {

namespace {

// Edits the finished linear item list in place and settles the records that point into it.
// Deferred operands become plain values, pending jump and label records turn into barriers and
// label sets, and certain constant loads are rewritten for the newer targets. The methods share
// items_, exception_regions and the AssemblerRecords object. Each builds its own label or
// instruction number maps, because inserting or erasing a label shifts every later index.
// close_linear_stream runs the record preparation before its own rewrites, while the jump
// snapshots still have to match the items they were taken from.
template <typename Container, typename Project>
std::optional<size_t> unique_equal(const Container& entries, const LinearItem& item,
                                   Project project) {
  std::optional<size_t> found;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (project(entries[i]) == item) {
      // A second match makes the answer ambiguous and gives the same result as no match, so
      // callers never update an arbitrary one of several equal entries.
      if (found) return std::nullopt;
      found = i;
    }
  }
  return found;
}

// Label -> index of its (last) marker.
FxHashMap<Label, size_t> marker_positions(Items items) {
  FxHashMap<Label, size_t> positions;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].is_label()) positions[items[i].label()] = i;
  }
  return positions;
}

// Label -> the number of the first instruction after its marker.
FxHashMap<Label, uint64_t> instruction_numbers_of_labels(Items items, bool only_before_last) {
  FxHashMap<Label, uint64_t> numbers;
  uint64_t number = 0;
  LabelList pending;
  for (const LinearItem& item : items) {
    if (item.is_label()) {
      pending.push_back(item.label());
      continue;
    }
    for (Label label : pending) numbers[label] = number;
    pending.clear();
    ++number;
  }
  if (!only_before_last) {
    for (Label label : pending) numbers[label] = number;
  }
  return numbers;
}

}  // namespace

// Returns an error text, or nullopt once every deferred operand is replaced by its resolved value.
// The check runs both ways: first each patch must name an instruction that refers back to it, then
// each deferred instruction must be the one its patch names.
std::optional<std::string> Assembler::check_operand_patches() {
  if (operand_patches.empty()) return std::nullopt;
  if (closed_) return std::string("operand patches reached the prepared assembler graph");
  for (size_t i = 0; i < operand_patches.size(); ++i) {
    const OperandPatch& patch = operand_patches[i];
    // The operand of a deferred instruction is the index of its patch, so a patch whose item has
    // moved or been replaced fails here instead of writing into the wrong instruction.
    bool owned = patch.item_index < items_.size() && items_[patch.item_index].is_instruction() &&
                 items_[patch.item_index].oparg_kind() == OpargKind::Deferred &&
                 items_[patch.item_index].operand == i;
    if (!owned) {
      return str_cat(patch.resolution ? "resolved" : "unresolved", " operand patch ", i,
                     " has no instruction");
    }
  }
  AssemblerRecords& recs = *records;
  for (size_t index = 0; index < items_.size(); ++index) {
    LinearItem& item = items_[index];
    if (item.is_label() || item.oparg_kind() != OpargKind::Deferred) continue;
    // Patch ids in these messages count from one: operand 0 is reported as patch 1. Widening
    // before the addition keeps the largest operand from wrapping to 0.
    uint64_t id = uint64_t{item.operand} + 1;
    if (id - 1 >= operand_patches.size()) {
      return str_cat("instruction references unknown operand patch ", id);
    }
    const OperandPatch& patch = operand_patches[id - 1];
    if (patch.item_index != index) {
      return str_cat("operand patch ", id, " belongs to more than one instruction");
    }
    if (!patch.resolution) return str_cat("operand patch ", id, " was never resolved");

    // Both lookups must come before set_oparg. The recorded copies still hold the deferred
    // operand, so they compare equal to the item only until it is patched.
    std::optional<size_t> literal_copy;
    if (item.opcode == Opcode::LOAD_CONST && item.recorded_unchanged()) {
      literal_copy = unique_equal(recs.fold_owner_slot_instructions, item,
                                  [](const LinearItem& copy) -> const LinearItem& { return copy; });
    }
    std::optional<size_t> fold_record =
        unique_equal(recs.constant_fold_records, item,
                     [](const ConstantFoldRecord& r) -> const LinearItem& {
                       return r.kept_instruction;
                     });
    item.set_oparg(Oparg::plain(*patch.resolution));
    if (fold_record) {
      // The fold record takes its copy before kJumpRecordedUnchanged is added below, whereas the
      // owner slot copy is taken after it and therefore carries the flag.
      recs.constant_fold_records[*fold_record].kept_instruction = item;
      if (literal_copy) {
        item.jump_policy |= ir::kJumpRecordedUnchanged;
        recs.fold_owner_slot_instructions[*literal_copy] = item;
      }
    } else if (literal_copy) {
      item.jump_policy |= ir::kJumpRecordedUnchanged;
      recs.fold_owner_slot_instructions[*literal_copy] = item;
    }
  }
  // Clearing the list makes a later call return at once, even after the stream is closed.
  operand_patches.clear();
  return std::nullopt;
}

// Record preparation runs for every target version. The constant rewrites after it need 3.14 or
// 3.15 and a stream in which constant_pop_seen was set.
void Assembler::close_linear_stream() {
  prepare_records_for_graph();
  if (target_ != PythonVersion::Py314 && target_ != PythonVersion::Py315) return;
  if (!constant_pop_seen) return;
  require_open();

  // Constant loads followed by POP_TOP become two NOPs.
  bool jump_pair = false;
  // One forward pass over adjacent items, where a label in between prevents the match. Nested
  // pairs do not collapse: load, load, POP_TOP, POP_TOP becomes load, NOP, NOP, POP_TOP. Writing
  // NOPs instead of erasing keeps all item indexes valid.
  for (size_t i = 0; i + 1 < items_.size(); ++i) {
    LinearItem& a = items_[i];
    LinearItem& b = items_[i + 1];
    if (!a.is_instruction() || !b.is_instruction() || !ir::is_constant_load(a.opcode)) continue;
    if (b.opcode == Opcode::POP_TOP) {
      a.opcode = Opcode::NOP;
      a.set_oparg(Oparg::plain(0));
      b.opcode = Opcode::NOP;
      b.set_oparg(Oparg::plain(0));
    } else if (b.opcode == Opcode::JUMP_FORWARD && b.oparg_kind() == OpargKind::Forward) {
      jump_pair = true;
    }
  }
  if (!jump_pair) return;

  // A constant load and a jump to a POP_TOP, constant load, RETURN_VALUE block take copies
  // of that block's return.
  FxHashMap<Label, size_t> positions = marker_positions(items_);
  // One planned rewrite: the load at `at` and the jump after it are replaced by y and z. The items
  // are held by value and the source indexes are kept for the exception region adjustment below.
  struct Copy {
    size_t at;
    size_t y_index;
    LinearItem y;
    size_t z_index;
    LinearItem z;
  };
  std::vector<Copy> copies;
  auto next_instruction = [&](size_t from) -> std::optional<size_t> {
    for (size_t j = from; j < items_.size(); ++j) {
      if (items_[j].is_instruction()) return j;
    }
    return std::nullopt;
  };
  // Matches are collected before anything is written, so each decision sees the same stream. Two
  // matches cannot overlap, because the second item of a match is a jump and not a constant load.
  for (size_t i = 0; i + 1 < items_.size(); ++i) {
    const LinearItem& a = items_[i];
    const LinearItem& b = items_[i + 1];
    if (!a.is_instruction() || !ir::is_constant_load(a.opcode) || !b.is(Opcode::JUMP_FORWARD) ||
        b.oparg_kind() != OpargKind::Forward) {
      continue;
    }
    auto t = positions.find(b.oparg().label());
    if (t == positions.end()) continue;
    // next_instruction skips labels, so markers between the target's POP_TOP, load and return do
    // not prevent a match. The replacement is possible because the target would pop the loaded
    // constant straight away.
    std::optional<size_t> x = next_instruction(t->second + 1);
    if (!x) continue;
    std::optional<size_t> y = next_instruction(*x + 1);
    if (!y) continue;
    std::optional<size_t> z = next_instruction(*y + 1);
    if (!z) continue;
    if (items_[*x].opcode == Opcode::POP_TOP && ir::is_constant_load(items_[*y].opcode) &&
        items_[*z].opcode == Opcode::RETURN_VALUE) {
      copies.push_back({i, *y, items_[*y], *z, items_[*z]});
    }
  }
  // Positions come out in ascending order, since the copies were found left to right. The region
  // cutting below depends on that order.
  std::vector<std::pair<size_t, size_t>> pairs;  // (new position, source position)
  for (const Copy& copy : copies) {
    items_[copy.at] = copy.y;
    items_[copy.at + 1] = copy.z;
    pairs.emplace_back(copy.at, copy.y_index);
    pairs.emplace_back(copy.at + 1, copy.z_index);
  }
  // Without exception regions there is no coverage to correct, and the rewritten items are already
  // final.
  if (pairs.empty() || exception_regions.empty()) return;

  // Cut the copies out of (or into) the regions that cover their sources differently. A
  // piece bound is an original label or a position that gets a split label; empty pieces are
  // not made and adjacent cut-in pieces merge, so consecutive copies need one cut.
  std::vector<ExceptionRegion> old_regions = std::move(exception_regions);
  exception_regions.clear();
  // With a label set, position is unused and stays 0, so equality compares either two labels or
  // two positions.
  struct Bound {
    std::optional<Label> label;
    size_t position = 0;
    bool operator==(const Bound&) const = default;
  };
  struct Piece {
    const ExceptionRegion* region;
    Bound from, to;
  };
  std::vector<Piece> pieces;
  // A copied instruction must be covered exactly as its source is. Take a region over items 10 to
  // 19 with copies at 12 and 13 whose sources lie at 30 and 31: the pieces are start to 12 and 14
  // to end.
  for (const ExceptionRegion& region : old_regions) {
    auto s_it = positions.find(region.original_start);
    auto e_it = positions.find(region.original_end);
    TULO_CHECK(s_it != positions.end() && e_it != positions.end(), "no entry found for key");
    size_t s = s_it->second, e = e_it->second;
    Bound piece_start{region.original_start, 0};
    std::optional<size_t> last_cut_in_end;
    for (auto [p, f] : pairs) {
      // Coverage is half open: the item at the end marker's position is outside the region.
      bool p_inside = s <= p && p < e;
      bool f_inside = s <= f && f < e;
      if (p_inside == f_inside) continue;
      if (p_inside) {
        // After the previous position was cut out, piece_start already equals p, and a piece from
        // p to p would be empty.
        if (!(piece_start == Bound{std::nullopt, p})) {
          pieces.push_back({&region, piece_start, Bound{std::nullopt, p}});
        }
        piece_start = Bound{std::nullopt, p + 1};
      } else if (last_cut_in_end == p) {
        // Extends the piece made for the previous position. Because pairs ascend, that piece is
        // still the last one. Copies at 12 and 13 with both sources inside give one piece from 12
        // to 14.
        pieces.back().to.position = p + 1;
        last_cut_in_end = p + 1;
      } else {
        pieces.push_back({&region, Bound{std::nullopt, p}, Bound{std::nullopt, p + 1}});
        last_cut_in_end = p + 1;
      }
    }
    // The rest of the region is always added, so a region that no copy affects comes through with
    // its original bounds.
    pieces.push_back({&region, piece_start, Bound{region.original_end, 0}});
  }
  // One label per position, shared by all pieces and regions that meet there. The map is ordered
  // so that the labels can be inserted by position afterwards.
  std::map<size_t, Label> split_labels;
  auto label_of = [&](const Bound& bound) {
    if (bound.label) return *bound.label;
    auto it = split_labels.find(bound.position);
    if (it != split_labels.end()) return it->second;
    Label label = new_label();
    split_labels.emplace(bound.position, label);
    return label;
  };
  for (const Piece& piece : pieces) {
    // Copying the whole region keeps its handler and other fields; just the two bounds change.
    ExceptionRegion region = *piece.region;
    region.original_start = label_of(piece.from);
    region.original_end = label_of(piece.to);
    exception_regions.push_back(region);
  }
  // Inserting from the highest position down keeps the lower positions valid, as each insertion
  // shifts everything after it.
  for (auto it = split_labels.rbegin(); it != split_labels.rend(); ++it) {
    insert_label_at(it->first, it->second);
  }
}

// A snapshot counts only if it belongs to this stream and the item at its index still equals the
// saved one. A shifted or edited jump therefore drops out of the later steps without an error.
bool Assembler::jump_unchanged(const JumpSnapshot& snapshot) const {
  return snapshot.handle.stream == stream_id && snapshot.handle.index < items_.size() &&
         items_[snapshot.handle.index] == snapshot.item;
}

// Each step moves its pending list out and clears it before use, so a repeated call does not
// process the same entries again.
void Assembler::prepare_records_for_graph() {
  AssemblerRecords& recs = *records;
  // 1. Normal-finally borrow exits whose exit block is a long enough borrow-restoring return.
  if (!normal_finally_borrow_exits.empty()) {
    std::vector<JumpSnapshot> snapshots = std::move(normal_finally_borrow_exits);
    normal_finally_borrow_exits.clear();
    LabelSet labels = std::move(borrow_exit_labels);
    borrow_exit_labels.clear();
    FxHashMap<Label, Label> links = std::move(borrow_exit_links);
    borrow_exit_links.clear();
    require_open();
    FxHashMap<Label, size_t> positions = marker_positions(items_);
    // Labels that some instruction uses as its operand. Such a label inside an exit block means
    // the block can be entered in the middle.
    LabelSet used;
    for (const LinearItem& item : items_) {
      if (item.is_instruction() && item.has_label_operand()) used.insert(item.oparg().label());
    }
    // Walks from the marker at t and accepts LOAD_FAST, borrow labels, SWAP 2, POP_TOP and
    // RETURN_VALUE in a strict order. With slot counters of zero, LOAD_FAST, SWAP, POP_TOP,
    // RETURN_VALUE counts 4 and fails; one borrow label among them makes 5 and passes.
    auto walk_succeeds = [&](size_t t) {
      uint64_t count = 0;
      uint32_t last_borrow = 0;  // a Label, 0 for none
      bool after_swap = false;
      for (size_t j = t + 1; j < items_.size(); ++j) {
        const LinearItem& item = items_[j];
        if (item.is_label()) {
          Label label = item.label();
          // Labels ahead of the first instruction are skipped without being counted, unless they
          // are join labels or protected.
          if (count == 0) {
            if (recs.join_labels.contains(label) || label_protection_map.contains(label)) {
              return false;
            }
            continue;
          }
          if (after_swap || used.contains(label) || recs.join_labels.contains(label) ||
              label_protection_map.contains(label)) {
            return false;
          }
          auto link = links.find(label);
          // A linked label must stand directly after the marker of the borrow label it is linked
          // to. It adds nothing to the count.
          if (link != links.end()) {
            Label borrow = Label::from_raw(last_borrow);
            if (last_borrow == 0 || link->second != borrow || !labels.contains(borrow)) {
              return false;
            }
            auto p = positions.find(borrow);
            if (p == positions.end() || j != p->second + 1) return false;
            continue;
          }
          // Two borrow labels in a row are refused, since last_borrow is reset only by an
          // instruction.
          if (last_borrow != 0 || !labels.contains(label)) return false;
          ++count;
          last_borrow = label.raw();
          continue;
        }
        bool accepted = false;
        bool is_return = false;
        switch (item.opcode) {
          case Opcode::LOAD_FAST:
            // LOAD_FAST is accepted only as the first counted item, so the block holds at most
            // one.
            accepted = item.has_value_operand() && count == 0;
            break;
          case Opcode::SWAP:
            accepted = item.is_value(2) && count > 0 && !after_swap;
            if (accepted) after_swap = true;
            break;
          case Opcode::POP_TOP:
            accepted = item.is_value(0) && after_swap;
            if (accepted) after_swap = false;
            break;
          case Opcode::RETURN_VALUE:
            accepted = item.is_value(0) && count > 0 && !after_swap;
            is_return = true;
            break;
          default:
            break;
        }
        if (!accepted) return false;
        count += 1 + item.slot_counter();
        last_borrow = 0;
        // The walk ends at the first return, which must carry a line. Running out of items without
        // reaching one is a failure.
        if (is_return) return item.has_line() && count > 4;
      }
      return false;
    };
    // Barriers are set after all snapshots are judged, so every comparison in this step sees the
    // jumps unmarked.
    std::vector<size_t> qualifying;
    for (const JumpSnapshot& snapshot : snapshots) {
      if (!jump_unchanged(snapshot)) continue;
      const LinearItem& jump = items_[snapshot.handle.index];
      if (jump.opcode != Opcode::JUMP_FORWARD || jump.oparg_kind() != OpargKind::Forward) continue;
      auto t = positions.find(jump.oparg().label());
      if (t == positions.end() || t->second <= snapshot.handle.index ||
          t->second + 1 >= items_.size()) {
        continue;
      }
      if (walk_succeeds(t->second)) qualifying.push_back(snapshot.handle.index);
    }
    for (size_t index : qualifying) {
      TULO_CHECK(items_[index].is_instruction(),
                 "entered unreachable code: the captured normal jump was checked above");
      items_[index].set_barrier(1);
    }
  }

  // 2. Pending borrow barriers in front of blocks too large to be copied.
  if (!pending_borrow_barriers.empty()) {
    std::vector<JumpSnapshot> snapshots = std::move(pending_borrow_barriers);
    pending_borrow_barriers.clear();
    require_open();
    // Trailing labels are included here, so the number passed on can equal the instruction count,
    // one past the last instruction.
    FxHashMap<Label, uint64_t> numbers = instruction_numbers_of_labels(items_, false);
    for (const JumpSnapshot& snapshot : snapshots) {
      if (!jump_unchanged(snapshot)) continue;
      const LinearItem& jump = items_[snapshot.handle.index];
      if (jump.opcode != Opcode::JUMP_FORWARD || jump.oparg_kind() != OpargKind::Forward) continue;
      auto number = numbers.find(jump.oparg().label());
      if (number == numbers.end()) continue;
      if (!nth_instruction_starts_large_block(number->second)) continue;
      TULO_CHECK(items_[snapshot.handle.index].is_instruction(),
                 "entered unreachable code: validated source is an instruction");
      items_[snapshot.handle.index].set_barrier(1);
    }
  }

  // 3. Folded conditions whose labels stand apart.
  if (!pending_folded_conditions.empty()) {
    TULO_CHECK(!closed_,
               "entered unreachable code: pending folded condition entries must precede graph "
               "preparation");
    std::vector<PendingFoldedCondition> entries = std::move(pending_folded_conditions);
    pending_folded_conditions.clear();
    FxHashMap<Label, size_t> positions = marker_positions(items_);
    for (const PendingFoldedCondition& entry : entries) {
      auto own = positions.find(entry.label);
      if (own == positions.end()) continue;
      // Every listed label needs a marker at a different item index from the entry's own. Indexes
      // count labels too, so two different labels side by side are already apart. An empty list
      // passes.
      bool apart = std::all_of(entry.labels.begin(), entry.labels.end(), [&](Label label) {
        auto it = positions.find(label);
        return it != positions.end() && it->second != own->second;
      });
      if (!apart) continue;
      separated_labels.insert(entry.label);
      separated_join_labels.insert(entry.label);
    }
  }
}

// Erases removable exit labels that nothing refers to. Labels that are protected, bound a region,
// mark a handler or serve as an operand stay. Erasing shifts item indexes, so positions or
// snapshots taken earlier no longer line up afterwards.
void Assembler::drop_unreferenced_record_labels() {
  const LabelSet& removable = records->removable_exit_labels;
  if (removable.empty()) return;
  require_open();
  LabelSet kept = label_protection_map;
  for (const ExceptionRegion& region : exception_regions) {
    kept.insert(region.original_start);
    kept.insert(region.original_end);
    kept.insert(region.handler);
  }
  for (const LinearItem& item : items_) {
    if (item.is_instruction() && item.has_label_operand()) kept.insert(item.oparg().label());
  }
  std::erase_if(items_, [&](const LinearItem& item) {
    return item.is_label() && removable.contains(item.label()) && !kept.contains(item.label());
  });
}

// Here k is the instruction number of the marker M, not an item index. Every early return leaves
// both pairs and the items untouched; changes start only after all conditions hold.
void Assembler::check_recorded_pop_block_markers(uint64_t k, std::vector<LabelPair>& pairs) {
  require_open();
  // Labels after the last instruction get no number, so stands_before is false for them.
  FxHashMap<Label, uint64_t> number_of = instruction_numbers_of_labels(items_, true);
  std::vector<size_t> index_of;  // instruction number -> item index
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].is_instruction()) index_of.push_back(i);
  }
  auto stands_before = [&](Label label, uint64_t n) {
    auto it = number_of.find(label);
    return it != number_of.end() && it->second == n;
  };
  // The order of the result follows the hash map and is not stable; the callers only ask whether
  // some label belongs to a set.
  auto labels_before_number = [&](uint64_t n) {
    LabelList labels;
    for (const auto& [label, number] : number_of) {
      if (number == n) labels.push_back(label);
    }
    return labels;
  };
  auto handler_or_setup_before = [&](uint64_t n) {
    for (const ExceptionRegion& region : exception_regions) {
      if (stands_before(region.handler, n)) return true;
    }
    for (const SetupMarker& marker : records->setup_markers) {
      if (stands_before(marker.label, n)) return true;
    }
    return false;
  };

  // k must be at least 1 because the instruction before M is read below.
  if (k >= index_of.size() || k < 1) return;
  size_t m_index = index_of[k];
  const LinearItem& m = items_[m_index];
  if (m.opcode != Opcode::NOP || !m.is_converted_pop_block() || m.has_line()) return;
  if (handler_or_setup_before(k)) return;
  // The instruction before M must not fall through, so M can be reached only by jumps.
  if (!ir::is_unconditional_transfer(items_[index_of[k - 1]].opcode)) return;

  LabelList before_m = labels_before_number(k);
  // This choice steers the rest: it decides which endings the block after M may have and which
  // jumps into M are accepted.
  bool folded = std::any_of(before_m.begin(), before_m.end(), [&](Label label) {
    return folded_source_labels.contains(label) || folded_source_join_labels.contains(label);
  });

  // The code after M must be a large enough located block.
  {
    // The count starts at 1 and skips NOP, MAKE_CELL and COPY_FREE_VARS. Three ordinary
    // instructions and a jump give 5 and pass if one of the three has a line; two and a jump give
    // 4 and fail.
    uint64_t c = 1;
    bool located = false;
    bool passed = false;
    for (size_t j = m_index + 1; j < items_.size() && !passed; ++j) {
      const LinearItem& item = items_[j];
      if (item.is_label()) {
        // A label normally ends the check in failure. In the folded case it may close the block,
        // provided the size and the line were already reached.
        if (folded && located && c >= 5) {
          passed = true;
          break;
        }
        return;
      }
      Opcode op = item.opcode;
      if (op == Opcode::NOP || op == Opcode::MAKE_CELL || op == Opcode::COPY_FREE_VARS) continue;
      if (op == Opcode::NOT_TAKEN || ir::is_scope_exit(op)) return;
      if (ir::is_unconditional_jump(op)) {
        ++c;
        if (located && c >= 5) {
          passed = true;
          break;
        }
        return;
      }
      if (ir::is_conditional_jump(op)) {
        // In the folded case a conditional jump needs an earlier instruction with a line, but no
        // minimum size.
        if (folded && located) {
          passed = true;
          break;
        }
        return;
      }
      ++c;
      if (item.has_line()) located = true;
    }
    if (!passed) return;
  }

  // The jumps into M.
  bool conditional = false, unconditional = false, checked = false;
  // Looks at every instruction whose operand label stands before M. A single jump of an unaccepted
  // kind ends the whole check.
  for (size_t n = 0; n < index_of.size(); ++n) {
    const LinearItem& jump = items_[index_of[n]];
    if (!jump.has_label_operand() || !stands_before(jump.oparg().label(), k)) continue;
    Opcode op = jump.opcode;
    if (ir::is_conditional_jump(op)) {
      conditional = true;
    } else if (ir::is_unconditional_jump(op) && folded) {
      unconditional = true;
    } else if (op == Opcode::JUMP_FORWARD && !folded) {
      // Outside the folded case, a forward jump into M must itself be unreachable: it follows an
      // unconditional transfer, no operand label stands before it, and it is neither a handler nor
      // a setup target. It must also come from a folded source and not from a stream start.
      uint64_t j = n;
      if (j < 1 || handler_or_setup_before(j) || jump.slot_counter() != 0 ||
          jump.hidden_owner_slots() != 0) {
        return;
      }
      LabelList before_j = labels_before_number(j);
      bool in_folded = std::any_of(before_j.begin(), before_j.end(),
                                   [&](Label l) { return folded_source_labels.contains(l); });
      bool in_tracked_join = std::any_of(before_j.begin(), before_j.end(),
                                         [&](Label l) { return stream_start_labels.contains(l); });
      if (!in_folded || in_tracked_join) return;
      if (!ir::is_unconditional_transfer(items_[index_of[j - 1]].opcode)) return;
      for (size_t q : index_of) {
        const LinearItem& other = items_[q];
        if (other.has_label_operand() && stands_before(other.oparg().label(), j)) return;
      }
      checked = true;
    } else {
      return;
    }
  }
  // Since checked is set only when folded is false, the two alternatives exclude each other: a
  // folded M needs an unconditional jump, any other needs a conditional jump as well as a checked
  // forward one.
  if (!((folded && unconditional) || (conditional && checked))) return;

  // Drop the pairs around statement-exit jumps into M, and keep M's missing location.
  std::erase_if(pairs, [&](const LabelPair& pair) {
    auto a = number_of.find(pair.first);
    if (a == number_of.end()) return false;
    uint64_t i = a->second;
    if (!stands_before(pair.second, i + 1) || i >= index_of.size()) return false;
    const LinearItem& jump = items_[index_of[i]];
    return jump.opcode == Opcode::JUMP_FORWARD &&
           (jump.fusion_policy & ir::kFusionAuthoredBreakJump) &&
           jump.oparg_kind() == OpargKind::Forward && stands_before(jump.oparg().label(), k);
  });
  TULO_CHECK(items_[m_index].is_instruction(),
             "entered unreachable code: recorded POP_BLOCK marker must remain an instruction");
  items_[m_index].block_flags |= ir::kBlockNoLocationPreserved;
}

}  // namespace tulo::assembler
