// Marks on the instruction just emitted, and the records the comprehension and condition
// compilers leave of it.
#include "assembler/assembler.h"
#include "common/invariant.h"

namespace tulo::assembler {

namespace {

// Moves the metadata kind to another column of its row; a changed word clears the owner-slot
// validity mark.
void move_kind_to_column(LinearItem& item, uint8_t column) {
  uint8_t kind = item.metadata_kind();
  TULO_CHECK(kind <= ir::kMaxMetadataKind, "internal error: entered unreachable code");
  uint8_t new_kind = ir::metadata_kind_compose(ir::metadata_kind_row(kind), column);
  uint16_t word = static_cast<uint16_t>((item.metadata & ~ir::kMetadataKindMask) | (new_kind + 1));
  if (word != item.metadata) item.jump_policy &= static_cast<uint16_t>(~ir::kJumpRecordedUnchanged);
  item.metadata = word;
}

}  // namespace

void Assembler::use_next_instruction_location() {
  uses_next_location_pending = true;
  last_instruction_mut("using the next instruction location").fusion_policy |= ir::kFusionUsesNextLocation;
}

void Assembler::allow_unconditional_block_inlining() {
  LinearItem& item = last_instruction_mut("allowing an unconditional block to be inlined");
  item.block_flags |= ir::kBlockInlineAllowed;
  item.metadata |= ir::kMetadataUnconditionalInline;
}

void Assembler::mark_removable_nop_barrier() {
  LinearItem& item = last_instruction_mut("marking a removable NOP barrier");
  TULO_CHECK(item.opcode == Opcode::NOP, "assertion failed: marking a removable NOP barrier requires NOP");
  if (item.barrier() == 0) item.set_barrier(3);
}

void Assembler::override_not_taken_exception_owner() {
  LinearItem& item = last_instruction_mut("overriding a NOT_TAKEN exception owner");
  if (item.opcode == Opcode::NOT_TAKEN) move_kind_to_column(item, 2);
}

void Assembler::preserve_not_taken_exception_owner() {
  LinearItem& item = last_instruction_mut("preserving a NOT_TAKEN exception owner");
  if (item.opcode == Opcode::NOT_TAKEN) move_kind_to_column(item, 1);
}

void Assembler::retain_not_taken_structural_exception_owner() {
  LinearItem& item = last_instruction_mut("retaining a NOT_TAKEN structural exception owner");
  if (item.opcode == Opcode::NOT_TAKEN) move_kind_to_column(item, 0);
}

void Assembler::defer_original_condition_owner() {
  if (!at_least(target_, PythonVersion::Py314)) return;
  move_kind_to_column(last_instruction_mut("deferring an original condition owner"), 6);
}

void Assembler::bind_label_after_not_taken() {
  require_open();
  std::optional<size_t> last = last_instruction_index();
  if (!last || items_[*last].opcode != Opcode::NOT_TAKEN) return;
  Label label = new_label();
  records->join_labels.insert(label);
  records->original_join_labels.insert(label);
  bind_label(label);
}

std::optional<SourceLocation> Assembler::last_instruction_position() const {
  require_open();
  size_t start = current_block_start();
  TULO_CHECK(start <= items_.size(), "block start ", start, " lies beyond the stream");
  for (size_t i = items_.size(); i > start; --i) {
    const LinearItem& item = items_[i - 1];
    if (item.is_label()) continue;
    if (item.fusion_policy & ir::kFusionUsesNextLocation) return SourceLocation::none();
    return item.location;
  }
  return std::nullopt;
}

void Assembler::mark_unblocked_retained_nop_borrow_fallthrough(EmittedInstruction jump) {
  LinearItem& item = emitted_jump_mut(jump, "marking unblocked retained NOP borrow fallthrough");
  if (item.barrier() != 1) item.set_barrier(2);
}

void Assembler::inherit_shared_predecessor_location() {
  last_instruction_mut("making a no-location copy inherit its shared predecessor").block_flags |=
      ir::kBlockInheritsPredecessorLocation;
}

void Assembler::initial_nop_marker(Label label) {
  require_open();
  std::optional<size_t> marker;
  for (size_t i = items_.size(); i > 0; --i) {
    if (items_[i - 1].is_label() && items_[i - 1].label() == label) {
      marker = i - 1;
      break;
    }
  }
  TULO_CHECK(marker.has_value(), "initial NOP marker requires an emitted label");
  for (size_t i = *marker + 1; i < items_.size(); ++i) {
    LinearItem& item = items_[i];
    if (item.is_label()) continue;
    if (item.opcode != Opcode::NOP) break;
    if (item.barrier() == 0) item.set_barrier(3);
  }
}

// ---------------------------------------------------------------------------------------

void Assembler::record_comprehension_normal_exit(EmittedInstruction jump, Label label) {
  LinearItem copy = emitted_jump_mut(jump, "recording a comprehension normal exit");
  TULO_CHECK(copy.opcode == Opcode::JUMP_FORWARD, "assertion failed: comprehension normal exit is JUMP_FORWARD");
  TULO_CHECK(copy.oparg() == Oparg::forward(label), "assertion failed: comprehension normal exit targets its label");
  records->comprehension_normal_exits.push_back(LabelledItem{label, copy});
}

void Assembler::record_normal_comprehension_restore(uint32_t value) {
  LinearItem copy = last_instruction_mut("recording a normal comprehension restore");
  TULO_CHECK(copy.opcode == Opcode::STORE_FAST, "assertion failed: a normal comprehension restore is STORE_FAST");
  records->normal_comprehension_restores.push_back(ValueItem{value, copy});
}

void Assembler::comprehension_region(Label label) {
  require_open();
  for (size_t i = items_.size(); i > 0; --i) {
    if (!items_[i - 1].is_label() || items_[i - 1].label() != label) continue;
    ItemList copies;
    for (size_t j = i; j < items_.size(); ++j) {
      if (items_[j].is_instruction()) copies.push_back(items_[j]);
    }
    records->comprehension_regions[label] = std::move(copies);
    return;
  }
}

void Assembler::record_original_condition_boundary(Label label) {
  LinearItem copy = last_jump_mut("recording an original condition boundary");
  TULO_CHECK(copy.opcode == Opcode::POP_JUMP_IF_FALSE || copy.opcode == Opcode::POP_JUMP_IF_TRUE,
             "assertion failed: matches!(condition.opcode, POP_JUMP_IF_FALSE | POP_JUMP_IF_TRUE)");
  TULO_CHECK(copy.oparg() == Oparg::forward(label), "assertion failed: the condition boundary targets its label");
  records->original_condition_boundaries.push_back(copy);
}

// ---------------------------------------------------------------------------------------

SourceLocation Assembler::effective_location(size_t index) const {
  if (location_override && location_override->handle.stream == stream_id && location_override->handle.index == index) {
    return location_override->location;
  }
  return items_[index].location;
}

bool Assembler::ends_with_nop_at(const SourceLocation& location) const {
  require_open();
  std::optional<size_t> last = last_instruction_index();
  return last && items_[*last].opcode == Opcode::NOP && effective_location(*last) == location;
}

}  // namespace tulo::assembler
