/*
 * Edits a sequence's instructions while keeping its labels true. Labels are stored as positions,
 * so a change in the middle has to shift the later bindings along with the instructions. The
 * list-level insert and erase move instructions alone and leave that to the sequence. Splicing in
 * the annotations code also renumbers its jump operands, with takes_label telling label numbers
 * from plain operands.
 */
#include "assembler/sequence.h"
#include "target/changes.h"

#include <algorithm>

namespace tulo::assembler {

void InstructionList::insert(size_t position, const Instruction* first, size_t count) {
  TULO_CHECK(position <= size_, "instructions inserted past the end of their sequence");
  reserve(size_ + count);
  // The ranges overlap, so the tail is copied from its end; a forward copy could overwrite
  // instructions not yet moved.
  std::copy_backward(data_ + position, data_ + size_, data_ + size_ + count);
  std::copy(first, first + count, data_ + position);
  size_ += count;
}

void InstructionList::erase(size_t position) {
  TULO_CHECK(position < size_, "instruction erased past the end of its sequence");
  std::copy(data_ + position + 1, data_ + size_, data_ + position);
  --size_;
}

void InstructionSequence::insert(size_t position, Opcode opcode, int32_t oparg, const Location& location) {
  TULO_CHECK(position <= instructions_.size(), "instruction inserted past the end of its sequence");
  const Instruction instruction{opcode, oparg, location};
  instructions_.insert(position, &instruction, 1);
  for (int32_t& bound : label_positions_) {
    // Unbound labels (-1) are skipped, since cast to size_t they would compare as past the
    // position and become 0. An insertion at 3 moves a label from 3 to 4 and leaves one at 2.
    if (bound >= 0 && static_cast<size_t>(bound) >= position) ++bound;
  }
}

bool InstructionSequence::apply_annotations_placeholder(PythonVersion target) {
  auto it = std::find_if(instructions_.begin(), instructions_.end(),
                         [](const Instruction& i) { return i.opcode == Opcode::ANNOTATIONS_PLACEHOLDER; });
  if (it == instructions_.end()) return false;
  const size_t position = static_cast<size_t>(it - instructions_.begin());
  InstructionList injected;
  LabelPositions injected_labels;
  if (annotations_code) {
    injected = std::move(annotations_code->instructions_);
    injected_labels = std::move(annotations_code->label_positions_);
    annotations_code.reset();
  }
  // Taken before the injected labels are appended, so injected label n becomes label_base + n.
  const auto label_base = static_cast<int32_t>(label_positions_.size());
  for (Instruction& instruction : injected) {
    // Jump operands of the injected code name its own labels.
    if (instruction.opcode != Opcode::ANNOTATIONS_PLACEHOLDER && takes_label(instruction.opcode, target)) {
      instruction.oparg += label_base;
    }
  }
  // The placeholder goes; the injected instructions take its place.
  const auto grown = static_cast<int32_t>(injected.size()) - 1;
  // Runs before the injected labels are appended, as those get final positions. With the
  // placeholder at 4 and three injected instructions, grown is 2: a label at 5 moves to 7, and one
  // at 4 stays, naming the first injected instruction. With nothing injected, grown is -1 and
  // later labels close up.
  for (int32_t& bound : label_positions_) {
    if (bound > static_cast<int32_t>(position)) bound += grown;
  }
  for (int32_t bound : injected_labels) {
    label_positions_.push_back(bound < 0 ? -1 : bound + static_cast<int32_t>(position));
  }
  instructions_.erase(position);
  instructions_.insert(position, injected.begin(), injected.size());
  return true;
}

bool takes_label(Opcode opcode, PythonVersion target) {
  switch (opcode) {
    case Opcode::JUMP:
    case Opcode::JUMP_NO_INTERRUPT:
    case Opcode::JUMP_IF_FALSE:
    case Opcode::JUMP_IF_TRUE:
    case Opcode::JUMP_FORWARD:
    case Opcode::JUMP_BACKWARD:
    case Opcode::JUMP_BACKWARD_NO_INTERRUPT:
    case Opcode::POP_JUMP_IF_FALSE:
    case Opcode::POP_JUMP_IF_TRUE:
    case Opcode::POP_JUMP_IF_NONE:
    case Opcode::POP_JUMP_IF_NOT_NONE:
    case Opcode::FOR_ITER:
    case Opcode::SEND:
    case Opcode::SETUP_FINALLY:
    case Opcode::SETUP_CLEANUP:
    case Opcode::SETUP_WITH:
      return true;
    case Opcode::END_ASYNC_FOR: return target::end_async_for_names_its_send(target);
    default:
      return false;
  }
}

}  // namespace tulo::assembler
