// Hand-built streams for the assembler tests: emit through the real Assembler, then adjust
// the marks of the instruction just emitted.
#pragma once

#include <initializer_list>

#include "assembler/assembler.h"

namespace tulo::assembler::testing {

inline const SourceLocation kLine1{1, 1, 0, 4};
inline const SourceLocation kLine2{2, 2, 0, 4};
inline const SourceLocation kLine3{3, 3, 0, 4};
inline const SourceLocation kNoLocation = SourceLocation::none();

inline Label L(uint32_t n) { return Label::from_raw(n); }

class StreamBuilder {
 public:
  explicit StreamBuilder(PythonVersion target = PythonVersion::Py314) : a(target) {}

  // Emits at the given location; returns the handle.
  EmittedInstruction op(Opcode opcode, Oparg oparg = Oparg::plain(0),
                        SourceLocation location = kLine1,
                        std::optional<uint32_t> depth = 0, uint8_t kind = 0) {
    a.location = location;
    return a.push_instruction(opcode, oparg, depth, false, kind);
  }
  EmittedInstruction op(Opcode opcode, uint32_t value, SourceLocation location = kLine1,
                        std::optional<uint32_t> depth = 0, uint8_t kind = 0) {
    return op(opcode, Oparg::plain(value), location, depth, kind);
  }
  EmittedInstruction jump(Opcode opcode, Label target, SourceLocation location = kLine1,
                          std::optional<uint32_t> depth = 0) {
    bool backward = opcode == Opcode::JUMP_BACKWARD || opcode == Opcode::JUMP_BACKWARD_NO_INTERRUPT;
    return op(opcode, backward ? Oparg::backward(target) : Oparg::forward(target), location,
              depth);
  }
  // A converted POP_BLOCK NOP (kind 8, the converted mark).
  EmittedInstruction converted_nop(SourceLocation location = kLine1,
                                   std::optional<uint32_t> depth = 0) {
    EmittedInstruction h = op(Opcode::NOP, 0, location, depth, ir::kPseudoOpMarkerKind);
    last().fusion_policy |= ir::kFusionConvertedPopBlock;
    return h;
  }
  // Binds labels; draws them from the counter when needed.
  void bind(std::initializer_list<Label> labels) {
    for (Label label : labels) {
      while (a.label_counter < label.raw()) a.new_label();
      a.bind_label(label);
    }
  }
  // Marks a label as a join (both join sets).
  void join(Label label) {
    a.records->join_labels.insert(label);
    a.records->original_join_labels.insert(label);
  }
  LinearItem& last() { return a.last_instruction_mut("test"); }
  Items items() const { return a.linear_items(); }

  Assembler a;
};

}  // namespace tulo::assembler::testing
