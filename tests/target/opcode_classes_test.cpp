// The opcode classes and the compiler's stack effects the flow graph and its passes ask about:
// the fast tables give what the general way computes, and the classes follow each target.
#include <gtest/gtest.h>

#include <string>

#include "common/python_version.h"
#include "target/opcode_classes.h"
#include "target/opcodes.h"
#include "target/stack_effects.h"

namespace tulo::target {
namespace {

// The per-target shortcut for operand-independent stack effects gives what the general way
// computes from the target's table, for every kind each target has.
TEST(StackEffects, FixedStackEffectsAgreeWithTheGeneralWay) {
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    for (int raw = 0; raw < 256; ++raw) {
      const auto op = static_cast<Opcode>(raw);
      if (!has_opcode(target, op)) continue;
      for (int32_t oparg : {0, 1, 2, 3, 7, 261}) {
        const Effect fast = stack_effect_of(op, oparg, target);
        const Effect general = stack_effect_of_any(op, oparg, target);
        EXPECT_EQ(fast.pops, general.pops) << opcode_name(op) << " " << oparg << " " << version_text(target);
        EXPECT_EQ(fast.pushes, general.pushes) << opcode_name(op) << " " << oparg << " " << version_text(target);
      }
    }
  }
}

TEST(OpcodeClasses, ClassesPerTarget) {
  struct Case {
    Opcode op;
    PythonVersion target;
    bool jump, has_target, terminator, unconditional, conditional, scope_exit, block_push;
  };
  const Case cases[] = {
      // END_ASYNC_FOR names the SEND of its loop from 3.14 only.
      {Opcode::END_ASYNC_FOR, PythonVersion::Py313, false, false, false, false, false, false, false},
      {Opcode::END_ASYNC_FOR, PythonVersion::Py314, true, true, true, false, false, false, false},
      {Opcode::JUMP_NO_INTERRUPT, PythonVersion::Py312, true, true, true, true, false, false, false},
      {Opcode::POP_JUMP_IF_NONE, PythonVersion::Py315, true, true, true, false, true, false, false},
      {Opcode::JUMP_IF_TRUE, PythonVersion::Py314, true, true, true, false, false, false, false},
      {Opcode::FOR_ITER, PythonVersion::Py312, true, true, true, false, false, false, false},
      {Opcode::SETUP_CLEANUP, PythonVersion::Py313, false, true, false, false, false, false, true},
      {Opcode::RERAISE, PythonVersion::Py314, false, false, true, false, false, true, false},
      {Opcode::RETURN_CONST, PythonVersion::Py312, false, false, true, false, false, true, false},
      {Opcode::NOP, PythonVersion::Py315, false, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(opcode_name(c.op)) + " " + std::string(version_text(c.target)));
    EXPECT_EQ(is_jump_opcode(c.op, c.target), c.jump);
    EXPECT_EQ(has_target(c.op, c.target), c.has_target);
    EXPECT_EQ(is_terminator(c.op, c.target), c.terminator);
    EXPECT_EQ(is_unconditional_jump(c.op), c.unconditional);
    EXPECT_EQ(is_conditional_jump(c.op), c.conditional);
    EXPECT_EQ(is_scope_exit(c.op), c.scope_exit);
    EXPECT_EQ(is_block_push(c.op), c.block_push);
    EXPECT_EQ(ends_flow(c.op), c.unconditional || c.scope_exit);
  }
}

}  // namespace
}  // namespace tulo::target
