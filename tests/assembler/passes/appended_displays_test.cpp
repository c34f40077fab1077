// Constant displays built item by item (BUILD_LIST 0 / BUILD_SET 0, then a load and an append per
// item, as the code generator writes displays of over 30 items) fold into one tuple or frozenset
// constant where they are only iterated over or searched, on the targets that fold them (3.15),
// and stay as written on 3.14. The folded load has no location of its own: the line-number run
// gives it the location of the instruction before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assembler/flowgraph.h"
#include "assembler/passes/cfg_passes.h"
#include "common/python_version.h"
#include "target/mod.h"

namespace tulo::assembler::passes {
namespace {

using constant::ConstantVector;
using constant::EqualityMode;

constexpr int32_t kItems = 31;
const Location kBefore{3, 3, 0, 1};
const Location kDisplay{4, 4, 9, 120};
const Location kUse{4, 4, 4, 121};

enum class Build { List, Set, TupleConversion };

struct Case {
  const char* name;
  Build build;
  Opcode use;               // the instruction after the display
  int32_t non_constant_at;  // the item loaded with LOAD_NAME, or -1
  Opcode wrong_append;      // an append of the other kind as the last one, or CACHE
  bool folds_on_315;
};

const Case kCases[] = {
    {"list under for", Build::List, Opcode::GET_ITER, -1, Opcode::CACHE, true},
    {"list under in", Build::List, Opcode::CONTAINS_OP, -1, Opcode::CACHE, true},
    {"set under in", Build::Set, Opcode::CONTAINS_OP, -1, Opcode::CACHE, true},
    {"set under for", Build::Set, Opcode::GET_ITER, -1, Opcode::CACHE, true},
    {"list stored", Build::List, Opcode::STORE_NAME, -1, Opcode::CACHE, false},
    {"set returned", Build::Set, Opcode::RETURN_VALUE, -1, Opcode::CACHE, false},
    {"list with a name first", Build::List, Opcode::GET_ITER, 0, Opcode::CACHE, false},
    {"set with a name last", Build::Set, Opcode::CONTAINS_OP, kItems - 1, Opcode::CACHE, false},
    {"list ended by a set append", Build::List, Opcode::GET_ITER, -1, Opcode::SET_ADD, false},
    {"constant tuple under for", Build::TupleConversion, Opcode::GET_ITER, -1, Opcode::CACHE, true},
    {"tuple with a name under for", Build::TupleConversion, Opcode::GET_ITER, 5, Opcode::CACHE, false},
};


// LOAD_NAME 0 (the value searched or not), the display, the use, RETURN_VALUE.
CodeUnit build_unit(const Case& c, PythonVersion target, const UnitMetadata& metadata, BlockId& b) {
  FlowGraph g(target);
  b = g.new_block();
  g.entry = b;
  BasicBlock& block = g[b];
  block.add(Opcode::LOAD_NAME, 0, kBefore);
  const bool set = c.build == Build::Set;
  block.add(set ? Opcode::BUILD_SET : Opcode::BUILD_LIST, 0, kDisplay);
  for (int32_t i = 0; i < kItems; ++i) {
    const Location item{4, 4, 10 + 3 * i, 11 + 3 * i};
    if (i == c.non_constant_at) {
      block.add(Opcode::LOAD_NAME, 1, item);
    } else if (i == 1) {
      block.add(Opcode::LOAD_CONST, 0, item);  // "s"
    } else {
      block.add(Opcode::LOAD_SMALL_INT, i, item);
    }
    Opcode append = set ? Opcode::SET_ADD : Opcode::LIST_APPEND;
    if (i == kItems - 1 && c.wrong_append != Opcode::CACHE) append = c.wrong_append;
    block.add(append, 1, kDisplay);
  }
  if (c.build == Build::TupleConversion) block.add(Opcode::CALL_INTRINSIC_1, 6, kDisplay);
  block.add(c.use, c.use == Opcode::STORE_NAME ? 1 : 0, kUse);
  block.add(Opcode::RETURN_VALUE, 0, kUse);
  return CodeUnit(std::move(g), metadata, target);
}

ConstantValue expected_value(const Case& c) {
  ConstantVector items;
  for (int32_t i = 0; i < kItems; ++i) items.push_back(i == 1 ? ConstantValue::str("s") : ConstantValue::from_i64(i));
  if (c.build == Build::Set) return ConstantValue::frozenset(ConstantValue::set_members_from_values(std::move(items)));
  return ConstantValue::tuple(std::move(items));
}

// The block's instructions other than NOPs, as opcode names.
std::vector<std::string> opcodes_left(const BasicBlock& block) {
  std::vector<std::string> out;
  for (const Instr& instr : block) {
    if (instr.opcode != Opcode::NOP) out.emplace_back(target::opcode_name(instr.opcode));
  }
  return out;
}

TEST(AppendedConstantDisplays, FoldWhereOnlyIteratedOrSearchedOn315) {
  EXPECT_FALSE(target::folds_appended_constant_displays(PythonVersion::Py314));
  EXPECT_TRUE(target::folds_appended_constant_displays(PythonVersion::Py315));
  UnitMetadata metadata;
  metadata.consts = {ConstantValue::str("s")};
  for (const Case& c : kCases) {
    for (PythonVersion target : {PythonVersion::Py314, PythonVersion::Py315}) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::string(version_text(target)));
      BlockId b;
      CodeUnit unit = build_unit(c, target, metadata, b);
      const std::vector<std::string> before = opcodes_left(unit.graph[b]);
      ASSERT_TRUE(optimize_basic_blocks(unit));
      const BasicBlock& block = unit.graph[b];
      const bool folds = c.folds_on_315 && target == PythonVersion::Py315;
      if (!folds) {
        std::vector<std::string> expected = before;
        // Before GET_ITER the conversion of a list to a tuple is dropped on both targets.
        if (c.build == Build::TupleConversion) std::erase(expected, "CALL_INTRINSIC_1");
        EXPECT_EQ(opcodes_left(block), expected);
        EXPECT_EQ(unit.consts.size(), 1u);
        continue;
      }
      const std::vector<std::string> folded = {"LOAD_NAME", "LOAD_CONST", std::string(target::opcode_name(c.use)),
                                               "RETURN_VALUE"};
      ASSERT_EQ(opcodes_left(block), folded);
      const Instr* load = nullptr;
      for (const Instr& instr : block) {
        if (instr.opcode == Opcode::LOAD_CONST) load = &instr;
      }
      ASSERT_NE(load, nullptr);
      EXPECT_TRUE(ConstantValue::equal(EqualityMode::Key, unit.consts[static_cast<size_t>(load->oparg)],
                                       expected_value(c)));
      if (c.build == Build::TupleConversion) {
        // The conversion became the load, and keeps its location.
        EXPECT_EQ(load->location, kDisplay);
        continue;
      }
      // The appended form's load has no location until the line-number run gives it the one
      // of the instruction before it.
      EXPECT_EQ(load->location.lineno, -1);
      ASSERT_TRUE(resolve_line_numbers(unit));
      EXPECT_EQ(load->location, kBefore);
    }
  }
}

}  // namespace
}  // namespace tulo::assembler::passes
