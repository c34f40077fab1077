#include <algorithm>

#include "assembler/passes/mod.h"
#include "common/invariant.h"
#include "target/opcodes.h"

namespace tulo::assembler::passes {

namespace {

constexpr uint16_t kMetadataCertified = 0x0200;
constexpr uint16_t kMetadataCertifiedPrefixShift = 10;

// Each instruction without the use-next-location mark passes its location back to the
// marked instructions before it; a marked last instruction gets none.
void propagate_next_locations(ItemList& items) {
  SourceLocation carried = SourceLocation::none();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!it->is_instruction()) continue;
    if (it->fusion_policy & ir::kFusionUsesNextLocation) {
      it->location = carried;
      it->fusion_policy = static_cast<uint8_t>(it->fusion_policy & ~ir::kFusionUsesNextLocation);
    }
    carried = it->location;
  }
}

}  // namespace

std::variant<uint32_t, LayoutError> resolve_target_oparg(PythonVersion target, Opcode opcode,
                                                         uint32_t stored) {
  constexpr uint32_t kSemanticResume = 0x100;
  switch (target) {
    case PythonVersion::Py312:
      if (opcode == Opcode::RESUME) return stored == kSemanticResume ? 0u : stored & 3u;
      return stored;
    case PythonVersion::Py313:
      if (opcode == Opcode::RESUME && stored == kSemanticResume) return 0u;
      return stored;
    case PythonVersion::Py314:
      return stored;
    case PythonVersion::Py315:
      if (opcode == Opcode::GET_YIELD_FROM_ITER) return 3u;
      if (opcode == Opcode::RESUME) {
        if (stored == kSemanticResume) return 4u;
        if ((stored & ~4u) <= 3) return (stored & 3u) + 2 * (stored & 4u);
        return LayoutError{"unknown semantic RESUME location"};
      }
      return stored;
  }
  return stored;
}

uint8_t target_opcode_byte(PythonVersion target, Opcode opcode) {
  if (target == PythonVersion::Py314) {
    TULO_CHECK(static_cast<uint8_t>(opcode) < 129, "legacy opcode used for CPython 3.14");
    return static_cast<uint8_t>(opcode);
  }
  return target::opcode_byte(opcode, target);
}

uint8_t extended_arg_byte(PythonVersion target) {
  static constexpr uint8_t kBytes[] = {144, 71, 69, 67};
  return kBytes[index_of(target)];
}

namespace {

std::variant<FinalLayout, LayoutError> lay_out(OptimizedStream& unit, uint32_t first_line) {
  const PythonVersion target = unit.target;
  ItemList& items = unit.items;
  if (unit.use_next_location) propagate_next_locations(items);

  // First sizing pass: target operands and the sizing view of every item.
  std::vector<SizingItem> sizing;
  sizing.reserve(items.size());
  for (const LinearItem& item : items) {
    SizingItem s;
    if (item.is_label()) {
      TULO_CHECK(item.label().raw() >= 1 && item.label().raw() <= unit.last_label, "label ",
                 item.label().raw(), " lies outside the unit's labels");
      s.is_label = true;
      s.label = item.label().raw();
      sizing.push_back(s);
      continue;
    }
    s.opcode = static_cast<uint8_t>(item.opcode);
    s.caches = target::inline_cache_count(item.opcode, target);
    Oparg oparg = item.oparg();
    s.kind = static_cast<SizingOperand>(oparg.kind);
    switch (oparg.kind) {
      case ir::OpargKind::Value: {
        if (target == PythonVersion::Py314) {
          s.payload = oparg.value;
        } else {
          auto resolved = resolve_target_oparg(target, item.opcode, oparg.value);
          if (auto* error = std::get_if<LayoutError>(&resolved)) return *error;
          s.payload = std::get<uint32_t>(resolved);
        }
        break;
      }
      case ir::OpargKind::Deferred:
        s.payload = oparg.value - 1;  // reported as the zero-based patch index
        break;
      case ir::OpargKind::Forward:
      case ir::OpargKind::Backward:
        s.payload = oparg.value;
        s.certified = item.metadata & kMetadataCertified;
        s.certified_prefixes = static_cast<uint8_t>((item.metadata >> kMetadataCertifiedPrefixShift) & 3);
        break;
    }
    sizing.push_back(s);
  }

  JumpStart start = choose_jump_start(target, unit.shallow_nesting, sizing);
  auto sized = size_jumps(target, sizing, unit.last_label, start);
  if (auto* error = std::get_if<LayoutError>(&sized)) return *error;
  JumpLayout& jumps = std::get<JumpLayout>(sized);

  FinalLayout result;
  result.removed_depth = unit.removed_depth;

  // Code bytes; cache units stay zero.
  result.code.assign(2 * size_t{jumps.code_units}, 0);
  const uint8_t extended_arg = extended_arg_byte(target);
  size_t at = 0;
  size_t j = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (sizing[i].is_label) continue;
    uint32_t operand = jumps.operands[j];
    for (int k = jumps.prefix_counts[j]; k >= 1; --k) {
      result.code[at++] = extended_arg;
      result.code[at++] = static_cast<uint8_t>(operand >> (8 * k));
    }
    result.code[at++] = target_opcode_byte(target, items[i].opcode);
    result.code[at++] = static_cast<uint8_t>(operand);
    at += 2 * size_t{sizing[i].caches};
    ++j;
  }

  // Location runs.
  result.location_table.reserve(3 * items.size());
  int32_t previous_line = static_cast<int32_t>(std::min<uint32_t>(first_line, 0x7FFFFFFF));
  std::optional<SourceLocation> run;
  uint32_t run_size = 0;
  j = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (sizing[i].is_label) continue;
    uint32_t size = 1u + jumps.prefix_counts[j] + sizing[i].caches;
    ++j;
    if (run && *run == items[i].location) {
      run_size += size;
      continue;
    }
    if (run) {
      layout::encode_location_entries(result.location_table, layout::location_words(*run), run_size,
                                      previous_line);
    }
    run = items[i].location;
    run_size = size;
  }
  if (run) {
    layout::encode_location_entries(result.location_table, layout::location_words(*run), run_size,
                                    previous_line);
  }

  // The deepest recorded stack depth (CLEANUP_THROW pushes one more than it records).
  for (const LinearItem& item : items) {
    if (!item.is_instruction() || !item.has_stack_depth()) continue;
    if (item.opcode == Opcode::NOP && !at_least(target, PythonVersion::Py314)) continue;
    uint32_t candidate = item.stack_depth + (item.opcode == Opcode::CLEANUP_THROW ? 1 : 0);
    result.max_recorded_depth = std::max(result.max_recorded_depth, candidate);
  }

  if (!unit.exception_regions.empty()) {
    std::vector<layout::LabelOffset> offsets(unit.last_label);
    for (uint32_t l = 0; l < unit.last_label; ++l) {
      offsets[l] = {jumps.label_bound[l] != 0, jumps.label_offsets[l]};
    }
    layout::TableInput input;
    input.items = &items;
    input.regions = &unit.exception_regions;
    input.extra_target_labels = &unit.protected_labels;
    input.target = target;
    input.prefix_counts = &jumps.prefix_counts;
    input.label_offsets = &offsets;
    layout::TableResult table = layout::build_exception_table(input);
    if (table.error) return LayoutError{*table.error};
    result.exception_table = std::move(table.bytes);
  }
  return result;
}

}  // namespace

compiler::CompileResult<FinalLayout> prepare_final_layout(OptimizedStream unit, uint32_t first_line) {
  auto result = lay_out(unit, first_line);
  if (auto* error = std::get_if<LayoutError>(&result)) {
    return Err(compiler::CompileError::internal(std::move(error->message)));
  }
  return std::get<FinalLayout>(std::move(result));
}

}  // namespace tulo::assembler::passes
