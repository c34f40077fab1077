#include "assembler/passes/jump_sizing.h"

#include "common/invariant.h"
#include "common/str_cat.h"

namespace tulo::assembler::passes {

namespace {

constexpr int kMaxPasses = 8;

bool is_jump(const SizingItem& item) {
  return item.kind == SizingOperand::Forward || item.kind == SizingOperand::Backward;
}

bool label_in_range(uint32_t label, uint32_t last_label) {
  return label >= 1 && label <= last_label;
}

}  // namespace

std::variant<uint32_t, LayoutError> backward_jump_oparg(PythonVersion target, uint8_t opcode,
                                                        uint32_t end, uint32_t label_offset) {
  uint32_t adjust = 0;
  if (opcode == kEndAsyncForOpcode) {
    if (target == PythonVersion::Py314) adjust = 5;
    if (target == PythonVersion::Py315) adjust = 6;
  }
  uint64_t from = static_cast<uint64_t>(label_offset) + adjust;
  if (from > end) return LayoutError{"backward jump points forward"};
  return static_cast<uint32_t>(end - from);
}

JumpStart choose_jump_start(PythonVersion target, bool shallow_nesting,
                            const std::vector<SizingItem>& items) {
  if (target != PythonVersion::Py312) return JumpStart::Normal;
  bool any_certified_prefix = false;
  bool all_certified = true;
  for (const SizingItem& item : items) {
    if (item.is_label || !is_jump(item)) continue;
    if (item.certified && item.certified_prefixes != 0) any_certified_prefix = true;
    if (!item.certified) all_certified = false;
  }
  if (shallow_nesting && !any_certified_prefix) return JumpStart::Zero;
  if (all_certified) return JumpStart::Certified;
  return JumpStart::Normal;
}

std::variant<JumpLayout, LayoutError> size_jumps(PythonVersion target,
                                                 const std::vector<SizingItem>& items,
                                                 uint32_t last_label, JumpStart start) {
  JumpLayout layout;
  size_t instruction_count = 0;
  for (const SizingItem& item : items) {
    if (item.is_label) {
      TULO_CHECK(label_in_range(item.label, last_label), "label ", item.label,
                 " lies outside the unit's labels");
    } else {
      ++instruction_count;
    }
  }
  layout.label_bound.assign(last_label, 0);
  layout.label_offsets.assign(last_label, 0);
  layout.prefix_counts.assign(instruction_count, 0);
  layout.operands.assign(instruction_count, 0);

  // Starting counts. The normal start sizes a jump by the number of instructions before
  // its target, a cheap upper bound of its distance.
  std::vector<uint32_t> instructions_before_label;
  if (start == JumpStart::Normal) {
    instructions_before_label.assign(last_label, 0);
    std::vector<uint8_t> seen(last_label, 0);
    uint32_t count = 0;
    for (const SizingItem& item : items) {
      if (item.is_label) {
        instructions_before_label[item.label - 1] = count;
        seen[item.label - 1] = 1;
      } else {
        ++count;
      }
    }
    for (uint32_t i = 0; i < last_label; ++i) {
      if (!seen[i]) instructions_before_label[i] = 0;
    }
  }
  {
    size_t j = 0;
    for (const SizingItem& item : items) {
      if (item.is_label) continue;
      uint8_t count = 0;
      if (item.kind == SizingOperand::Value) {
        count = prefix_count(item.payload);
      } else if (is_jump(item)) {
        switch (start) {
          case JumpStart::Normal:
            count = label_in_range(item.payload, last_label)
                        ? prefix_count(instructions_before_label[item.payload - 1])
                        : 0;
            break;
          case JumpStart::Certified:
            TULO_CHECK(item.certified, "all native jumps are certified");
            count = item.certified_prefixes;
            break;
          case JumpStart::Zero:
            count = 0;
            break;
        }
      }
      layout.prefix_counts[j++] = count;
    }
  }

  std::vector<uint8_t> next_counts = layout.prefix_counts;
  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    // Offsets with the counts as they stood at the start of this pass.
    uint32_t offset = 0;
    std::fill(layout.label_bound.begin(), layout.label_bound.end(), 0);
    {
      size_t j = 0;
      for (const SizingItem& item : items) {
        if (item.is_label) {
          layout.label_bound[item.label - 1] = 1;
          layout.label_offsets[item.label - 1] = offset;
        } else {
          offset += 1u + layout.prefix_counts[j++] + item.caches;
        }
      }
    }
    layout.code_units = offset;

    bool changed = false;
    uint32_t end = 0;
    size_t j = 0;
    for (const SizingItem& item : items) {
      if (item.is_label) continue;
      end += 1u + layout.prefix_counts[j] + item.caches;
      uint32_t operand = 0;
      switch (item.kind) {
        case SizingOperand::Value:
          operand = item.payload;
          break;
        case SizingOperand::Deferred:
          return LayoutError{str_cat("unresolved operand patch ", item.payload,
                                     " reached final layout")};
        case SizingOperand::Forward: {
          if (!label_in_range(item.payload, last_label) || !layout.label_bound[item.payload - 1]) {
            return LayoutError{"unbound forward jump label"};
          }
          uint32_t to = layout.label_offsets[item.payload - 1];
          if (to < end) return LayoutError{"forward jump points backward"};
          operand = to - end;
          break;
        }
        case SizingOperand::Backward: {
          if (!label_in_range(item.payload, last_label) || !layout.label_bound[item.payload - 1]) {
            return LayoutError{"unbound backward jump label"};
          }
          auto result = backward_jump_oparg(target, item.opcode, end,
                                            layout.label_offsets[item.payload - 1]);
          if (auto* error = std::get_if<LayoutError>(&result)) return *error;
          operand = std::get<uint32_t>(result);
          break;
        }
      }
      layout.operands[j] = operand;
      uint8_t count = prefix_count(operand);
      if (count != layout.prefix_counts[j]) changed = true;
      next_counts[j] = count;
      ++j;
    }
    if (!changed) return layout;
    layout.prefix_counts = next_counts;
  }
  return LayoutError{"jump layout did not converge"};
}

}  // namespace tulo::assembler::passes
