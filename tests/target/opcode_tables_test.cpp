// The per-target opcode tables against data taken from each target's own CPython
// (tests/data/target/opcodes_<release>.txt, written by tools/opcode_tables/generate.py from the
// committed dumps of those interpreters' data).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "target/opcode.h"
#include "target/opcodes.h"
#include "support/fixture_file.h"

namespace tulo::target {
namespace {

using target::opcode_from_name;
using target::opcode_name;

// Checks the opcode tables of the four targets in two ways. The fixture walk compares each row's
// byte, cache count and stack effects with what the lookups return, then counts the kinds
// has_opcode accepts, so a kind the fixture lacks shows up too. The other tests hold literal
// numbers for what the rows leave open, such as how a net effect splits into pops and pushes, and
// for the exits taken when a target lacks a kind.
struct Release {
  PythonVersion version;
  const char* fixture;
};

constexpr Release kReleases[] = {
    {PythonVersion::Py312, "opcodes_3_12_14.txt"},
    {PythonVersion::Py313, "opcodes_3_13_15.txt"},
    {PythonVersion::Py314, "opcodes_3_14_5.txt"},
    {PythonVersion::Py315, "opcodes_3_15_0rc2.txt"},
};

TEST(OpcodeTables, AgreeWithEachTargetsCPython) {
  for (const Release& release : kReleases) {
    int checked = 0;
    for (const auto& row : tulo::testing::read_rows(std::string("target/") + release.fixture)) {
      std::istringstream fields(row.text);
      std::string name;
      int byte = 0, caches = 0;
      fields >> name >> byte >> caches;
      // The ASSERT leaves the whole test at the first unknown name, since the lines after it
      // dereference the optional.
      std::optional<Opcode> opcode = opcode_from_name(name);
      ASSERT_TRUE(opcode.has_value()) << name;
      SCOPED_TRACE(name + " in " + release.fixture);
      EXPECT_TRUE(has_opcode(release.version, *opcode));
      EXPECT_EQ(opcode_byte(*opcode, release.version), byte);
      EXPECT_EQ(inline_cache_count(*opcode, release.version), caches);
      uint64_t oparg = 0;
      int64_t effect = 0;
      // A row carries as many operand and effect pairs as it needs; extraction fails at its end
      // and stops the loop.
      while (fields >> oparg >> effect) {
        StackEffect e = stack_effect(release.version, *opcode, static_cast<uint32_t>(oparg));
        // The fixture knows only the net change: 5 pops and 4 pushes must match -1. Both counts
        // become signed before the subtraction, as an unsigned difference would wrap instead of
        // going below zero.
        EXPECT_EQ(static_cast<int64_t>(e.pushes) - static_cast<int64_t>(e.pops), effect)
            << "oparg " << oparg;
      }
      ++checked;
    }
    // Without a floor, an empty or cut-off fixture would pass with hardly a comparison made.
    EXPECT_GT(checked, 100) << release.fixture;
    // No kind beyond CPython's: the specialised BINARY_OP_INPLACE_ADD_UNICODE (number 3 since
    // 3.13, absent from dis.opmap) is the only extra, and only 3.14 and 3.15 keep it.
    int present = 0;
    for (int kind = 0; kind < 256; ++kind) present += has_opcode(release.version, static_cast<Opcode>(kind));
    bool extra = release.version >= PythonVersion::Py314;
    EXPECT_EQ(present, checked + (extra ? 1 : 0)) << release.fixture;
  }
}

TEST(OpcodeTables, BytesOfTellingKinds) {
  struct Case {
    Opcode opcode;
    int bytes[4];  // 3.12, 3.13, 3.14, 3.15
  };
  const Case cases[] = {
      {Opcode::RESUME, {151, 149, 128, 128}},
      {Opcode::NOP, {9, 30, 27, 25}},
      {Opcode::POP_TOP, {1, 32, 31, 29}},
      {Opcode::LOAD_CONST, {100, 83, 82, 81}},
      {Opcode::JUMP_BACKWARD, {140, 77, 75, 74}},
  };
  for (const Case& c : cases) {
    for (int v = 0; v < 4; ++v) {
      // The loop index picks the column and, by the cast, the target, so the columns must follow
      // the enumerators' order with Py312 as 0.
      EXPECT_EQ(opcode_byte(c.opcode, static_cast<PythonVersion>(v)), c.bytes[v])
          << opcode_name(c.opcode) << " target " << v;
    }
  }
  // 3.15 writes GET_YIELD_FROM_ITER as GET_ITER.
  EXPECT_EQ(opcode_byte(Opcode::GET_ITER, PythonVersion::Py315), 70);
  EXPECT_EQ(opcode_byte(Opcode::GET_YIELD_FROM_ITER, PythonVersion::Py315), 70);
  // The older targets' own kinds.
  EXPECT_EQ(opcode_byte(Opcode::LOAD_CLOSURE, PythonVersion::Py312), 136);
  // This is the byte GET_ITER has in 3.15: a byte names a kind only together with its target.
  EXPECT_EQ(opcode_byte(Opcode::ENTER_EXECUTOR, PythonVersion::Py313), 70);
  EXPECT_EQ(opcode_byte(Opcode::RETURN_CONST, PythonVersion::Py312), 121);
  EXPECT_EQ(opcode_byte(Opcode::RETURN_CONST, PythonVersion::Py313), 103);
  EXPECT_EQ(opcode_byte(Opcode::BINARY_OP_INPLACE_ADD_UNICODE, PythonVersion::Py314), 3);
}

// Pops and pushes are pinned separately here. DICT_MERGE with operand 1 nets -1 in both 3.12 and
// 3.13, yet goes from 1 and 0 to 5 and 4, a change the fixture's net effects cannot show.
TEST(OpcodeTables, StackEffectsOfOperandFormulas) {
  auto effect = [](PythonVersion v, Opcode op, uint32_t arg) { return stack_effect(v, op, arg); };
  EXPECT_EQ(effect(PythonVersion::Py312, Opcode::RETURN_VALUE, 0), (StackEffect{1, 0}));
  EXPECT_EQ(effect(PythonVersion::Py314, Opcode::RETURN_VALUE, 0), (StackEffect{1, 1}));
  EXPECT_EQ(effect(PythonVersion::Py312, Opcode::DICT_MERGE, 1), (StackEffect{1, 0}));
  EXPECT_EQ(effect(PythonVersion::Py313, Opcode::DICT_MERGE, 1), (StackEffect{5, 4}));
  // The largest operand must not wrap at 32 bits: 4294967295 + 4 pops and 4294967295 + 3 pushes.
  EXPECT_EQ(effect(PythonVersion::Py314, Opcode::DICT_MERGE, 0xFFFFFFFFu),
            (StackEffect{4294967299ull, 4294967298ull}));
  for (int v = 0; v < 4; ++v) {
    auto version = static_cast<PythonVersion>(v);
    EXPECT_EQ(effect(version, Opcode::BUILD_SLICE, 2).pops, 2u);
    EXPECT_EQ(effect(version, Opcode::BUILD_SLICE, 3).pops, 3u);
  }
  // The low byte counts the items before the starred one and the high byte those after it: 2 + 1,
  // plus the list itself, makes 4.
  EXPECT_EQ(effect(PythonVersion::Py314, Opcode::UNPACK_EX, 0x0102).pushes, 4u);
  // In 3.12 each of the four flag bits adds a value below the code object, so 4 + 1 are popped; in
  // 3.13 the operand adds none.
  EXPECT_EQ(effect(PythonVersion::Py312, Opcode::MAKE_FUNCTION, 0x0F).pops, 5u);
  EXPECT_EQ(effect(PythonVersion::Py313, Opcode::MAKE_FUNCTION, 0x0F).pops, 1u);
  EXPECT_EQ(effect(PythonVersion::Py312, Opcode::FORMAT_VALUE, 4).pops, 2u);
  EXPECT_EQ(effect(PythonVersion::Py315, Opcode::BINARY_OP_INPLACE_ADD_UNICODE, 0),
            (StackEffect{2, 1}));
}

using OpcodeTablesDeathTest = ::testing::Test;

// EXPECT_EXIT runs each call in a child process, so the exit does not end the test binary. Status
// and message must both match, and a legacy kind has a message of its own.
TEST(OpcodeTablesDeathTest, KindsATargetLacksStop) {
  EXPECT_EXIT(opcode_byte(Opcode::RETURN_CONST, PythonVersion::Py314),
              ::testing::ExitedWithCode(101), "legacy opcode used for CPython 3.14");
  EXPECT_EXIT(opcode_byte(Opcode::LOAD_SMALL_INT, PythonVersion::Py312),
              ::testing::ExitedWithCode(101), "unsupported opcode for CPython 3.12");
  EXPECT_EXIT(opcode_byte(Opcode::LOAD_CLOSURE, PythonVersion::Py313),
              ::testing::ExitedWithCode(101), "unsupported opcode for CPython 3.13");
  EXPECT_EXIT(opcode_byte(Opcode::ENTER_EXECUTOR, PythonVersion::Py312),
              ::testing::ExitedWithCode(101), "unsupported opcode for CPython 3.12");
  EXPECT_EXIT(opcode_byte(static_cast<Opcode>(121), PythonVersion::Py315),
              ::testing::ExitedWithCode(101), "unsupported opcode for CPython 3.15");
  // stack_effect stops with its own message, which gives the raw kind number rather than the
  // target.
  EXPECT_EXIT(stack_effect(PythonVersion::Py314, static_cast<Opcode>(121), 0),
              ::testing::ExitedWithCode(101), "missing generated stack metadata for opcode 121");
}

}  // namespace
}  // namespace tulo::target
