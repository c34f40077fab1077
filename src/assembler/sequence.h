// The instruction sequence of one code unit: what the code generator emits and the flow graph
// is built from. Instructions are kept in emission order; a label is a number bound to the
// position of the next instruction emitted after it is used. Jumps and the exception-handler
// set-up pseudo-instructions (SETUP_FINALLY, SETUP_CLEANUP, SETUP_WITH) carry a label number as
// their operand until the flow graph turns it into a block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/invariant.h"
#include "common/python_version.h"
#include "common/trivial_array.h"
#include "common/typed_index.h"
#include "target/opcode.h"

namespace tulo::assembler {

using target::Opcode;

// A source position as CPython keeps it in its compiler: line, end line, column and end column
// (columns in UTF-8 bytes from the line start), each -1 when absent. All four -1 is "no
// location".
struct Location {
  int32_t lineno = -1;
  int32_t end_lineno = -1;
  int32_t col_offset = -1;
  int32_t end_col_offset = -1;

  static constexpr Location none() { return {}; }
  constexpr bool is_none() const { return lineno == -1 && end_lineno == -1 && col_offset == -1 && end_col_offset == -1; }
  constexpr bool has_line() const { return lineno >= 0; }
  constexpr bool operator==(const Location&) const = default;
};

// A jump target inside one sequence: a 0-based number, -1 for none.
struct LabelId {
  int32_t id = -1;

  constexpr bool valid() const { return id >= 0; }
  constexpr bool operator==(const LabelId&) const = default;
};

// Whether the instruction's operand names a label on the target: jumps, FOR_ITER, SEND,
// END_ASYNC_FOR (from 3.14) and the handler set-up pseudo-instructions.
bool takes_label(Opcode opcode, PythonVersion target);

namespace cfg {

struct GraphBlockTag {
  static constexpr const char* kName = "flow graph block";
};
// A block's place in the flow graph's arena. "No block" is the largest value, which the arena
// never reaches; per-block side tables are indexed by position().
using BlockId = ZeroBasedIndex<GraphBlockTag>;
inline constexpr BlockId kNoBlock = BlockId::from_raw(BlockId::kMax);

}  // namespace cfg

// One instruction, as the code generator emits it and as the flow graph's blocks hold it: the
// graph takes the sequence's instructions over where they lie (see cfg::build_flow_graph).
struct Instruction {
  Opcode opcode = Opcode::NOP;
  // The operand; for an instruction that takes a jump target, the target's label number.
  int32_t oparg = 0;
  Location location;
  // Set in the flow graph only (a sequence's instructions name no block): the block a jump or
  // handler set-up names, and the handler block that covers the instruction.
  cfg::BlockId target = cfg::kNoBlock;
  cfg::BlockId except = cfg::kNoBlock;
};

static_assert(std::is_trivially_copyable_v<Instruction>, "instructions are copied as bytes");

// The instructions of a sequence, in a growable array whose append is inline: the code
// generator ends most of its work in one, and a call into std::vector's out-of-line append
// costs more than the append itself. Its buffer is pooled per thread: unit after unit reuses it.
class InstructionList : public TrivialArray<Instruction, 8, true> {
 public:
  void push_back(const Instruction& instruction) {
    if (size_ == capacity_) [[unlikely]] grow(size_ + 1);
    data_[size_++] = instruction;
  }
  // Inserts `instructions` at `position`, moving the ones from there on.
  void insert(size_t position, const Instruction* first, size_t count);
  void erase(size_t position);
};

// Label number -> the position of the instruction it is bound to, in a buffer pooled per thread
// like the instructions'.
class LabelPositions : public TrivialArray<int32_t, 16, true> {
 public:
  LabelPositions() = default;
  // Positions given by hand (tools and tests).
  LabelPositions(const std::vector<int32_t>& positions) {  // NOLINT(google-explicit-constructor)
    for (int32_t position : positions) push_back(position);
  }
  void push_back(int32_t position) {
    if (size_ == capacity_) [[unlikely]] grow(size_ + 1);
    data_[size_++] = position;
  }
};

class InstructionSequence {
 public:
  // A fresh label, not yet bound.
  LabelId new_label() {
    label_positions_.push_back(-1);
    return LabelId{static_cast<int32_t>(label_positions_.size() - 1)};
  }
  // Binds `label` to the next instruction's position. A label is bound once.
  void use_label(LabelId label) {
    TULO_CHECK(label.valid() && static_cast<size_t>(label.id) < label_positions_.size(), "unknown label ", label.id);
    TULO_CHECK(label_positions_[label.id] == -1, "label ", label.id, " bound twice");
    label_positions_[label.id] = static_cast<int32_t>(instructions_.size());
  }
  void add(Opcode opcode, int32_t oparg, const Location& location) {
    instructions_.push_back(Instruction{opcode, oparg, location});
  }
  // An instruction whose operand is the label `target`.
  void add_jump(Opcode opcode, LabelId target, const Location& location) {
    TULO_CHECK(target.valid(), "jump without a target");
    instructions_.push_back(Instruction{opcode, target.id, location});
  }

  // Inserts an instruction at `position`; labels bound at or after it move with the
  // instructions they are bound to (a label bound exactly at `position` then names the
  // instruction that was there before).
  void insert(size_t position, Opcode opcode, int32_t oparg, const Location& location);

  // 3.14+: the code that creates a module's or class body's `__annotate__` function. When the
  // graph is built, it takes the place of the body's ANNOTATIONS_PLACEHOLDER instruction (its
  // labels renumbered after this sequence's); a body without it drops the placeholder.
  std::unique_ptr<InstructionSequence> annotations_code;
  // Replaces the ANNOTATIONS_PLACEHOLDER as described above. Returns false when the sequence
  // holds no placeholder (it is then unchanged).
  bool apply_annotations_placeholder(PythonVersion target);

  const InstructionList& instructions() const { return instructions_; }
  InstructionList& instructions() { return instructions_; }
  size_t size() const { return instructions_.size(); }
  bool empty() const { return instructions_.empty(); }
  const Instruction& back() const { return instructions_.back(); }
  Instruction& back() { return instructions_.back(); }

  // Label number -> the position of the instruction it is bound to; -1 when never bound. A label
  // bound after the last instruction has the sequence's length as its position.
  const LabelPositions& label_positions() const { return label_positions_; }
  size_t label_count() const { return label_positions_.size(); }
  int32_t label_position(LabelId label) const { return label_positions_[label.id]; }

 private:
  InstructionList instructions_;
  LabelPositions label_positions_;
};

}  // namespace tulo::assembler
