// LinearItem: opcode names, metadata words and the operations that change one item.
#include <algorithm>
#include <cstring>
#include <string>

#include "assembler/ir.h"

namespace tulo::assembler::ir {

namespace {

// (row, column) of kinds 0..22.
constexpr std::array<uint8_t, 23> kRow = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                          0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 2};
constexpr std::array<uint8_t, 23> kColumn = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3,
                                             4, 4, 4, 5, 5, 5, 6, 6, 6, 0, 3};
constexpr uint8_t kGrid[3][7] = {
    {0, 1, 2, 3, 12, 15, 18},
    {4, 5, 6, 7, 13, 16, 19},
    {8, 9, 10, 11, 14, 17, 20},
};

[[noreturn]] void unreachable() { invariant_failure("entered unreachable code"); }

void store_metadata(uint16_t& word, uint16_t value) {
  TULO_CHECK(value != 0, "instruction metadata reserves zero");
  word = value;
}

}  // namespace

uint8_t metadata_kind(uint16_t word) {
  uint8_t field = word & kMetadataKindMask;
  if (field == 0 || field > kMaxMetadataKind + 1) [[unlikely]] unreachable();
  return field - 1;
}

uint8_t metadata_slots(uint16_t word) {
  uint8_t slots = (word & kMetadataSlotMask) >> 5;
  if (slots > kMaxSlotCounter) [[unlikely]] unreachable();
  return slots;
}

uint8_t metadata_kind_row(uint8_t kind) { return kRow[kind]; }
uint8_t metadata_kind_column(uint8_t kind) { return kColumn[kind]; }
uint8_t metadata_kind_compose(uint8_t row, uint8_t column) { return kGrid[row][column]; }

void LinearItem::set_oparg(Oparg new_oparg) {
  Oparg old = oparg();
  if (old != new_oparg) {
    jump_policy &= ~(kJumpRecordedUnchanged | kJumpMatchOperand);
    store_metadata(metadata, metadata & ~kMetadataChangeBit);
  }
  operand = new_oparg.packed_payload();
  fusion_policy = static_cast<uint8_t>((fusion_policy & ~kFusionOperandKindMask) |
                                       (static_cast<uint8_t>(new_oparg.kind) << 2));
}

void LinearItem::retarget_oparg(Oparg new_oparg) {
  if (oparg() == new_oparg) return;
  if (nop_retention() == 2 && !(jump_policy & kJumpAuthoredPass)) set_nop_retention(0);
  block_flags &= ~kBlockConditionJump;
  set_oparg(new_oparg);
}

void LinearItem::set_metadata_row(uint8_t selector) {
  uint8_t kind = metadata_kind();
  uint8_t row = metadata_kind_row(kind);
  uint8_t new_row;
  if (row == 0) {
    new_row = selector <= 2 ? selector : 1;
  } else if (row == 2) {
    new_row = 2;
  } else {
    new_row = selector == 2 ? 2 : 1;
  }
  uint8_t new_kind = metadata_kind_compose(new_row, metadata_kind_column(kind));
  uint16_t word = static_cast<uint16_t>((metadata & ~kMetadataKindMask) | (new_kind + 1));
  if (word != metadata) {
    jump_policy &= ~kJumpRecordedUnchanged;
    metadata = word;
  }
}

void LinearItem::set_metadata_kind(uint8_t kind) {
  if (metadata_kind() == kind) return;
  jump_policy &= ~kJumpRecordedUnchanged;
  uint16_t word = static_cast<uint16_t>((metadata & ~(kMetadataKindMask | kMetadataChangeBit)) |
                                        (kind + 1));
  store_metadata(metadata, word);
}

void LinearItem::add_original_block_slots(uint8_t n) {
  if (n == 0) return;
  uint8_t counter = slot_counter();
  uint8_t updated = static_cast<uint8_t>(std::min<unsigned>(counter + n, kMaxSlotCounter));
  jump_policy &= ~kJumpRecordedUnchanged;
  uint16_t word = static_cast<uint16_t>((metadata & ~(kMetadataSlotMask | kMetadataChangeBit)) |
                                        (updated << 5));
  store_metadata(metadata, word);
}

void LinearItem::clear_nop_retention_marks() {
  TULO_CHECK(is_original_empty_join(), "assertion failed: self.is_original_empty_join()");
  TULO_CHECK(defers_redundant_removal(), "assertion failed: self.defers_redundant_removal()");
  TULO_CHECK(preserves_nop_after_threading(),
             "assertion failed: self.preserves_nop_after_threading()");
  jump_policy &= ~(kJumpDefersRedundantRemoval | kJumpPreservesNopAfterThreading);
}

bool LinearItem::operator==(const LinearItem& other) const {
  if (is_label() || other.is_label()) {
    return is_label() && other.is_label() && location.line == other.location.line;
  }
  return std::memcmp(this, &other, sizeof(LinearItem)) == 0;
}

bool LinearItem::same_except_bool_sequence(const LinearItem& other) const {
  if (is_label() || other.is_label()) return *this == other;
  return std::memcmp(this, &other, offsetof(LinearItem, bool_sequence)) == 0;
}

namespace {

// bool_sequence: the ordered set of at most two booleans; adding keeps the first order.
uint8_t add_bool(uint8_t set, bool value) {
  switch (set) {
    case 0: return value ? 1 : 2;
    case 1: return value ? 1 : 3;
    case 2: return value ? 4 : 2;
    default: return set;
  }
}

uint8_t merge_bool_sequences(uint8_t a, uint8_t b) {
  switch (b) {
    case 1: return add_bool(a, true);
    case 2: return add_bool(a, false);
    case 3: return add_bool(add_bool(a, true), false);
    case 4: return add_bool(add_bool(a, false), true);
    default: return a;
  }
}

}  // namespace

LinearItem merge_instruction_metadata(Opcode opcode, uint32_t oparg, const LinearItem& a,
                                      const LinearItem& b) {
  uint8_t kind_a = a.metadata_kind(), kind_b = b.metadata_kind();
  uint8_t slots_a = a.slot_counter(), slots_b = b.slot_counter();
  uint8_t row = std::max(metadata_kind_row(kind_a), metadata_kind_row(kind_b));
  uint8_t col_a = metadata_kind_column(kind_a), col_b = metadata_kind_column(kind_b);
  uint8_t column = (col_a == 2 || col_b == 2) ? 2 : (col_a == 0 ? col_b : col_a);
  uint8_t kind = metadata_kind_compose(row, column);
  uint8_t slots = static_cast<uint8_t>(std::min<unsigned>(slots_a + slots_b, kMaxSlotCounter));

  LinearItem c;
  c.metadata = static_cast<uint16_t>((kind + 1) | (slots << 5) |
                                     ((a.metadata | b.metadata) & 0xCF00));
  c.opcode = opcode;
  c.operand = oparg;
  c.location = (a.fusion_policy & kFusionUsesNextLocation) ? b.location : a.location;
  c.stack_depth = b.stack_depth;
  c.fold_record = 0;
  unsigned hidden = std::min<unsigned>(a.hidden_owner_slots() + b.hidden_owner_slots(),
                                       kMaxHiddenOwnerSlots);
  c.load_marks = static_cast<uint16_t>(((a.load_marks | b.load_marks) & kLoadFlagMask) |
                                       (hidden << 6));
  c.block_flags = static_cast<uint8_t>((a.block_flags & 0x3F) | b.block_flags);
  c.block_flags_extra = (a.block_flags_extra == 0 || a.block_flags_extra == 255)
                            ? b.block_flags_extra
                            : a.block_flags_extra;
  c.jump_policy = static_cast<uint16_t>((a.jump_policy | b.jump_policy) & 0x8FFC);
  c.fusion_policy = static_cast<uint8_t>(
      (a.fusion_policy & kFusionNoFusionWithPrevious) |
      (b.fusion_policy & kFusionNoFusionWithNext) |
      ((a.fusion_policy | b.fusion_policy) &
       (kFusionAuthoredBreakJump | kFusionTransitiveSmallExitInlining | kFusionConvertedPopBlock)) |
      (a.fusion_policy & b.fusion_policy & kFusionUsesNextLocation));
  c.item_tag = 0;
  c.bool_sequence = merge_bool_sequences(a.bool_sequence, b.bool_sequence);
  return c;
}

void clear_legacy_metadata_flags(LinearItem& item) {
  store_metadata(item.metadata, item.metadata & 0xF1FF);
}

}  // namespace tulo::assembler::ir
