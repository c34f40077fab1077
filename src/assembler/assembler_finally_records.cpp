// Finally-region tail operations and the certification of comprehension assignments.
#include <algorithm>

#include "assembler/assembler.h"
#include "target/opcodes.h"

namespace tulo::assembler {

namespace {

// A template instruction: every field given, metadata word 1 unless stated.
LinearItem make_template(Opcode opcode, Oparg oparg, SourceLocation location, uint32_t depth) {
  return LinearItem::instruction(opcode, oparg, location, depth);
}

// The unlocated converted POP_BLOCK NOP every copied finally path begins its exit with.
LinearItem unlocated_converted_pop_block() {
  LinearItem item = make_template(Opcode::NOP, Oparg::plain(0), SourceLocation::none(), 0);
  item.fusion_policy |= ir::kFusionConvertedPopBlock;
  item.metadata = ir::make_metadata(ir::kPseudoOpMarkerKind);
  return item;
}

bool equals_template(const LinearItem& item, const LinearItem& expected) {
  return item.is_instruction() && item.same_except_bool_sequence(expected);
}

}  // namespace

bool Assembler::match_label_triplet_tail(Label a, Label b, const SourceLocation& location,
                                         uint32_t depth, size_t k) const {
  require_open();
  if (k > items_.size() || k <= 3) return false;
  const LinearItem &mb = items_[k - 1], &ma = items_[k - 2], &mf = items_[k - 3],
                   &jump = items_[k - 4];
  if (!mb.is_label() || mb.label() != b || !ma.is_label() || ma.label() != a || !mf.is_label() ||
      !jump.is_instruction()) {
    return false;
  }
  Label f = mf.label();
  if (f == a || f == b || a == b || !location.has_line() ||
      !records->triplet_join_labels.contains(a)) {
    return false;
  }
  std::array<Label, 3> three = {f, a, b};
  if (any_label_tracked(three)) return false;
  for (Label label : three) {
    if (marker_count(label) != 1 || loop_exit_labels.contains(label) ||
        loop_else_exit_labels.contains(label) || protected_exit_labels.contains(label)) {
      return false;
    }
  }
  LinearItem expected_jump = make_template(Opcode::JUMP_FORWARD, Oparg::forward(a), jump.location, depth);
  expected_jump.jump_policy = 0x4013;
  if (!jump.has_line() || !equals_template(jump, expected_jump)) return false;

  size_t conditional_pairs = 0, forward_jumps = 0;
  for (size_t i = 0; i < items_.size(); ++i) {
    const LinearItem& item = items_[i];
    if (!item.is_instruction() || !item.has_label_operand()) continue;
    Label target = item.oparg().label();
    if (target != f && target != a && target != b) continue;
    if (i >= k - 3) return false;
    LinearItem conditional = make_template(Opcode::POP_JUMP_IF_FALSE, Oparg::forward(f), location, depth);
    if (equals_template(item, conditional) && conditional_pairs == 0 && i + 1 < items_.size() &&
        equals_template(items_[i + 1],
                        make_template(Opcode::NOT_TAKEN, Oparg::plain(0), location, depth))) {
      ++conditional_pairs;
      continue;
    }
    bool forward = false;
    if (item.has_line()) {
      for (uint16_t policy : {uint16_t{0x4003}, uint16_t{0x4013}}) {
        LinearItem expected = make_template(Opcode::JUMP_FORWARD, Oparg::forward(a), item.location, depth);
        expected.jump_policy = policy;
        forward |= equals_template(item, expected);
      }
    }
    if (!forward) return false;
    ++forward_jumps;
  }
  return conditional_pairs == 1 && forward_jumps >= 1;
}

bool Assembler::raise_cleanup_exit_shape(size_t j, Label b) const {
  require_open();
  if (j <= 5 || j >= items_.size()) return false;
  for (size_t i : {j - 6, j - 4, j - 3, j - 2, j - 1, j}) {
    if (!items_[i].is_instruction()) return false;
  }
  if (!items_[j - 5].is_label()) return false;
  const LinearItem& last = items_[j];
  const SourceLocation& loc = last.location;
  if (!loc.has_line()) return false;
  const LinearItem& raise = items_[j - 6];
  if (!raise.is(Opcode::RAISE_VARARGS) || !raise.has_value_operand() || raise.operand > 2 ||
      !equals_template(raise, make_template(Opcode::RAISE_VARARGS, raise.oparg(), loc, 1))) {
    return false;
  }
  const LinearItem& load = items_[j - 3];
  const LinearItem& store = items_[j - 2];
  if (!equals_template(items_[j - 4], make_template(Opcode::POP_EXCEPT, Oparg::plain(0), loc, 0)) ||
      !load.is(Opcode::LOAD_CONST) || !load.has_value_operand() ||
      !equals_template(load, make_template(Opcode::LOAD_CONST, load.oparg(), loc, 1)) ||
      !store.is(Opcode::STORE_FAST) || !store.has_value_operand() ||
      !equals_template(store, make_template(Opcode::STORE_FAST, store.oparg(), loc, 0)) ||
      !equals_template(items_[j - 1], make_template(Opcode::DELETE_FAST, store.oparg(), loc, 0))) {
    return false;
  }
  LinearItem exit = make_template(Opcode::JUMP_FORWARD, Oparg::forward(b), loc, 0);
  exit.jump_policy = ir::kJumpNoInlining;
  if (!equals_template(last, exit)) return false;

  Label v = items_[j - 5].label();
  const AssemblerRecords& recs = *records;
  std::array<Label, 1> just_v = {v};
  if (!raise_cleanup_labels.contains(v) || any_label_tracked(just_v) ||
      label_protection_map.contains(v) || loop_exit_labels.contains(v) ||
      loop_else_exit_labels.contains(v) || protected_exit_labels.contains(v) ||
      recs.label_kinds.contains(v) || recs.label_locations.contains(v) || any_jump_to(just_v)) {
    return false;
  }
  const ExceptionRegion* region = nullptr;
  for (const ExceptionRegion& r : exception_regions) {
    if (r.end == v && recs.try_handler_labels.contains(r.handler)) {
      if (region != nullptr) return false;
      region = &r;
    }
  }
  if (region == nullptr || region->reworked != 0 || region->depth != 1 || region->lasti == 0 ||
      (region->range_kind & 1) || region->start != region->original_start) {
    return false;
  }
  if (marker_count(v) != 1) return false;
  std::optional<size_t> s = first_marker_index(region->start);
  if (!s || marker_count(region->start) != 1 || *s >= j - 6) return false;
  std::optional<size_t> h = first_marker_index(region->handler);
  return h && marker_count(region->handler) == 1 && *h > j;
}

void Assembler::retire_condition_label_after_handler_exit(Label x, uint64_t n,
                                                          const SourceLocation& location) {
  if (target_ != PythonVersion::Py314) return;
  require_open();
  auto entry = condition_label_entries.find(x);
  if (!exit_join_labels.contains(x) || !single_jump_labels.contains(x) ||
      entry == condition_label_entries.end() || (entry->second & 1)) {
    return;
  }
  if (!scan_after_nth_instruction(n + 1)) return;
  std::optional<std::pair<size_t, LinearItem>> nth = nth_instruction(n);
  if (!nth || nth->first <= 2) return;
  size_t v = nth->first;
  if (!items_[v - 1].is_label() || items_[v - 1].label() != x || !items_[v - 2].is_label() ||
      !items_[v - 3].is_instruction() || !ir::is_scope_exit(items_[v - 3].opcode)) {
    return;
  }
  Label b = items_[v - 2].label();
  if (b == x) return;
  const AssemblerRecords& recs = *records;
  if (!recs.join_labels.contains(b) || recs.join_labels.contains(x) ||
      exit_join_labels.contains(b) || condition_label_entries.contains(b) ||
      single_jump_labels.contains(b)) {
    return;
  }
  std::array<Label, 2> both = {b, x};
  if (any_label_tracked(both)) return;
  for (Label label : both) {
    if (marker_count(label) != 1 || loop_exit_labels.contains(label) ||
        loop_else_exit_labels.contains(label) || recs.label_kinds.contains(label) ||
        recs.label_locations.contains(label) || label_protection_map.contains(label) ||
        protected_exit_labels.contains(label)) {
      return;
    }
  }
  const LabelPair* pair = nullptr;
  for (const LabelPair& candidate : recs.call_exit_pairs) {
    if (candidate.second == b || candidate.second == x) {
      if (pair != nullptr) return;
      pair = &candidate;
    }
  }
  if (pair == nullptr || pair->second != b) return;
  Label p = pair->first;
  std::optional<size_t> i = first_marker_index(p);
  if (!i || marker_count(p) != 1 || *i < 1 || !items_[*i - 1].is_label()) return;
  Label q = items_[*i - 1].label();
  if (!match_label_triplet_tail(q, p, location, 0, *i + 1)) return;
  if (*i + 3 >= items_.size()) return;
  LinearItem exit_jump = make_template(Opcode::JUMP_FORWARD, Oparg::forward(b), SourceLocation::none(), 0);
  exit_jump.block_flags = ir::kBlockInlineAllowed;
  exit_jump.jump_policy = 0x00C0;
  exit_jump.metadata = 0x1010;
  if (!equals_template(items_[*i + 1], unlocated_converted_pop_block()) ||
      !equals_template(items_[*i + 2], exit_jump) || !items_[*i + 3].is_label() ||
      !equals_template(items_[v], unlocated_converted_pop_block())) {
    return;
  }
  // The jumps to B or X: the first at i + 2, a second only as a raise clean-up exit.
  size_t seen = 0;
  for (size_t j = 0; j < items_.size(); ++j) {
    const LinearItem& item = items_[j];
    if (!item.is_instruction() || !item.has_label_operand()) continue;
    Label target = item.oparg().label();
    if (target != b && target != x) continue;
    ++seen;
    if (seen == 1 && j != *i + 2) return;
    if (seen == 2 && !raise_cleanup_exit_shape(j, b)) return;
    if (seen >= 3) return;
  }
  if (v + 1 >= items_.size()) return;
  const LinearItem& next = items_[v + 1];
  Opcode op = next.opcode;
  if (!next.is_instruction() || !next.has_value_operand() ||
      (op != Opcode::LOAD_DEREF && op != Opcode::LOAD_FAST && op != Opcode::LOAD_GLOBAL &&
       op != Opcode::LOAD_NAME) ||
      !next.has_line() || next.location.line == location.line) {
    return;
  }
  target::StackEffect effect = target::stack_effect(target_, op, next.operand);
  int64_t net = static_cast<int64_t>(effect.pushes) - static_cast<int64_t>(effect.pops);
  if (net < INT32_MIN || net > INT32_MAX || net < 0 || next.stack_depth != net) return;
  if (next.load_marks != 0 || next.block_flags != 0 || next.block_flags_extra != 0 ||
      next.jump_policy != 0 || next.fusion_marks() != 0 || next.metadata != 1 ||
      next.fold_record != 0) {
    return;
  }
  exit_join_labels.erase(x);
  condition_label_entries.erase(x);
  single_jump_labels.erase(x);
  label_protection_map.insert(x);
  jump_tracked_labels.insert(x);
}

std::optional<LinearItem> Assembler::certify_for_else_finally_exit(
    EmittedInstruction handle, const SourceLocation& body_location,
    const SourceLocation& exit_location) {
  const LinearItem& jump = emitted_jump_mut(handle, "certifying a for-else finally exit");
  if (jump.oparg_kind() != OpargKind::Forward) return std::nullopt;
  Label j_label = jump.oparg().label();
  size_t h = handle.index;
  if (h < 2 || !items_[h - 1].is_label() || !items_[h - 2].is_instruction()) return std::nullopt;
  Label x = items_[h - 1].label();
  auto depth_it = exit_label_depths.find(x);
  if (depth_it == exit_label_depths.end()) return std::nullopt;
  uint32_t v = depth_it->second;
  if (target_ < PythonVersion::Py314 || !exception_regions.empty() || h + 1 != items_.size() ||
      x == j_label || !body_location.has_line() || !exit_location.has_line()) {
    return std::nullopt;
  }
  if (!equals_template(jump, make_template(Opcode::JUMP_FORWARD, Oparg::forward(j_label),
                                           exit_location, v)) ||
      !equals_template(items_[h - 2],
                       make_template(Opcode::POP_TOP, Oparg::plain(0), exit_location, v))) {
    return std::nullopt;
  }
  const AssemblerRecords& recs = *records;
  std::array<Label, 1> just_x = {x};
  if (!recs.original_join_labels.contains(x) || !recs.join_labels.contains(x) ||
      any_label_tracked(just_x) || loop_exit_labels.contains(x) ||
      loop_else_exit_labels.contains(x) || protected_exit_labels.contains(x) ||
      backedge_head_locations.contains(x) || recs.label_kinds.contains(x) ||
      recs.label_locations.contains(x) || h == 2) {
    return std::nullopt;
  }
  for (size_t i = 0; i < h - 2; ++i) {
    if (items_[i].is_label() && items_[i].label() == x) return std::nullopt;
  }
  // The break: the first jump to X before item h - 2, and no other jump to X after it.
  std::optional<size_t> p;
  for (size_t i = h - 2; i-- > 0;) {
    const LinearItem& item = items_[i];
    if (item.is_instruction() && item.has_label_operand() && item.oparg().label() == x) {
      if (p) return std::nullopt;
      p = i;
    }
  }
  if (!p) return std::nullopt;
  LinearItem break_jump = make_template(Opcode::JUMP_FORWARD, Oparg::forward(x), body_location, v);
  break_jump.fusion_policy = 0x18;
  break_jump.jump_policy = ir::kJumpNoThreadingThroughTarget;
  if (!equals_template(items_[*p], break_jump)) return std::nullopt;
  size_t m = target_ == PythonVersion::Py314 ? 1 : 2;
  if (*p < m) return std::nullopt;
  for (size_t k = 0; k < m; ++k) {
    const LinearItem& pop = items_[*p - m + k];
    if (!equals_template(pop, make_template(Opcode::POP_TOP, Oparg::plain(0), body_location,
                                            static_cast<uint32_t>(v + m - 1 - k)))) {
      return std::nullopt;
    }
  }
  return retain_redundant_jump_nop_after_threading(handle);
}

bool Assembler::store_swap_shape() const {
  require_open();
  size_t n = items_.size();
  if (n <= 3) return false;
  const LinearItem &swap = items_[n - 3], &first = items_[n - 2], &second = items_[n - 1];
  if (!swap.is_instruction() || !first.is_instruction() || !second.is_instruction() ||
      !items_[n - 4].is_label()) {
    return false;
  }
  Label x = items_[n - 4].label();
  if (!swap.is(Opcode::SWAP) || !swap.is_value(2) || !first.is(Opcode::STORE_FAST) ||
      !(first.load_marks & ir::kLoadMaybeNullRestore) || !second.is(Opcode::STORE_FAST) ||
      (second.load_marks & ir::kLoadMaybeNullRestore) || first.oparg() == second.oparg()) {
    return false;
  }
  const AssemblerRecords& recs = *records;
  auto region = recs.comprehension_regions.find(x);
  if (region == recs.comprehension_regions.end() || region->second.size() != 2 ||
      !(region->second[0] == swap) || !(region->second[1] == first)) {
    return false;
  }
  bool exit_found = std::any_of(
      recs.comprehension_normal_exits.begin(), recs.comprehension_normal_exits.end(),
      [&](const LabelledItem& e) {
        return e.label == x && e.item.is(Opcode::JUMP_FORWARD) &&
               e.item.oparg_kind() == OpargKind::Forward && e.item.oparg().label() == x;
      });
  if (!exit_found) return false;
  for (const LinearItem* item : {&swap, &first, &second}) {
    if (item->slot_counter() != 0 || (item->jump_policy & ir::kJumpEmptyBorrowedLoadBlock) ||
        item->block_flags >= 0x40) {
      return false;
    }
  }
  return true;
}

void Assembler::certify_comprehension_assignment(Label k) {
  if (!store_swap_shape()) return;
  size_t n = items_.size();
  TULO_CHECK(n >= 4 && items_[n - 1].is_instruction() && items_[n - 2].is_instruction() &&
                 items_[n - 3].is_instruction() && items_[n - 4].is_label(),
             "certified comprehension assignment array");
  CertifiedComprehensionAssignment record;
  record.labels = labels_before(n - 3).second;
  record.items = {items_[n - 3], items_[n - 2], items_[n - 1]};
  certified_comprehension_assignments[k] = std::move(record);
}

std::optional<size_t> Assembler::next_matching_exception_region(size_t from, Label start,
                                                               Label end, Label handler,
                                                               uint32_t depth) const {
  for (size_t i = from; i < exception_regions.size(); ++i) {
    const ExceptionRegion& r = exception_regions[i];
    if (r.start == start && r.end == end && r.handler == handler && r.reworked == 0 &&
        r.lasti == 0 && r.depth == depth) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::pair<Label, LinearItem>> Assembler::copy_items_after(Label label) const {
  require_open();
  std::optional<size_t> marker = first_marker_index(label);
  if (!marker) return std::nullopt;
  for (size_t i = *marker + 1; i < items_.size(); ++i) {
    const LinearItem& item = items_[i];
    if (item.is_label() || item.opcode == Opcode::NOP || item.opcode == Opcode::NOT_TAKEN) continue;
    if (!item.has_value_operand() || ir::is_unconditional_transfer(item.opcode) ||
        ir::is_conditional_jump(item.opcode) || !item.has_line() || item.slot_counter() != 0 ||
        (item.jump_policy & ir::kJumpEmptyBorrowedLoadBlock) || item.block_flags >= 0x40) {
      return std::nullopt;
    }
    return std::pair{label, item};
  }
  return std::nullopt;
}

}  // namespace tulo::assembler
