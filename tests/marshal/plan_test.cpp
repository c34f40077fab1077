#include "marshal/plan.h"

#include <gtest/gtest.h>

#include "marshal_test_support.h"

namespace tulo::marshal {
namespace {

using namespace testing;

MarshalPlan plan_of(const code_object::CodeObject& m, PythonVersion v) {
  return initial_intern_state::resolve_module(m, v, InternState(), nullptr);
}

// The nodes of the occurrences of one kind, in write order.
std::vector<uint32_t> nodes_of(const MarshalPlan& plan, OccurrenceKind kind) {
  std::vector<uint32_t> out;
  for (const Occurrence& o : plan.occurrences) {
    if (o.kind == kind) out.push_back(o.node);
  }
  return out;
}

TEST(MarshalPlanTest, NameStringConstantsAreOneInternedObject) {
  auto f = code("f", {str("shared_name")}, {}, {"a"});
  auto g = code("g", {str("shared_name"), CV::none()}, {}, {"b"});
  auto m = module({CV::code(f), CV::code(g), CV::none()});
  for (PythonVersion v : kAllVersions) {
    std::string out = marshal(*m, v);
    size_t first = out.find("shared_name");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(static_cast<uint8_t>(out[first - 2]), 0xDA);  // interned, flagged
    EXPECT_EQ(out.find("shared_name", first + 1), std::string::npos) << "second appearance is a back-reference";
  }
}

TEST(MarshalPlanTest, EmptyLocalsAndEqualLineTablesAreShared) {
  auto f = code("f", {CV::none()});
  auto g = code("g", {CV::none(), CV::from_u64(1)});
  auto m = module({CV::code(f), CV::code(g), CV::none()});
  for (PythonVersion v : kAllVersions) {
    MarshalPlan plan = plan_of(*m, v);
    std::vector<uint32_t> locals = nodes_of(plan, OccurrenceKind::Locals);
    ASSERT_EQ(locals.size(), 3u);
    EXPECT_EQ(locals[0], locals[1]);
    EXPECT_EQ(locals[1], locals[2]);
    std::vector<uint32_t> tables = nodes_of(plan, OccurrenceKind::Bytes);
    ASSERT_EQ(tables.size(), 6u);  // line and exception table of each code object
    EXPECT_EQ(tables[0], tables[2]);
    EXPECT_TRUE(plan.node(tables[0]).repeated);
  }
}

TEST(MarshalPlanTest, OwnLocalsTupleIsNeverShared) {
  auto f = code("f", {CV::none()}, {}, {"a"});
  auto g = code("g", {CV::none(), CV::from_u64(1)}, {}, {"a"});
  g->owns_localsplus_tuple = true;
  auto m = module({CV::code(f), CV::code(g), CV::none()});
  MarshalPlan plan = plan_of(*m, PythonVersion::Py314);
  std::vector<uint32_t> locals = nodes_of(plan, OccurrenceKind::Locals);
  EXPECT_NE(locals[0], locals[1]);
  EXPECT_FALSE(plan.node(locals[1]).repeated);
}

TEST(MarshalPlanTest, FrozensetOfTwoStringsPlansTwiceOn312) {
  auto m = module({frozenset({str("ab"), str("cd")}), CV::none()});
  for (PythonVersion v : kAllVersions) {
    MarshalPlan first = plan_of(*m, v);
    EXPECT_EQ(first.needs_second_pass, v == PythonVersion::Py312) << version_text(v);
  }
  // 3.13 and later: a set of two members holding an interned string that is not a name.
  auto docstring_set = module({frozenset({str("a b"), str("cd")}), tuple({str("a b")}), CV::none()});
  docstring_set->module_record.emplace().canonical_strings.insert("a b");
  EXPECT_TRUE(plan_of(*docstring_set, PythonVersion::Py314).needs_second_pass);
}

TEST(MarshalPlanTest, ManyConstantsUseTheSingletonTableWithTheSameMarks) {
  ConstantVector constants;
  for (int i = 0; i < 40; ++i) constants.push_back(CV::from_u64(1000 + i));
  constants.push_back(CV::from_u64(5));
  constants.push_back(str("a"));
  constants.push_back(CV::bytes("z"));
  auto big = module(constants);
  auto small = module({CV::from_u64(5), str("a"), CV::bytes("z")});
  for (PythonVersion v : kAllVersions) {
    MarshalPlan with_table = plan_of(*big, v);
    MarshalPlan without = plan_of(*small, v);
    EXPECT_TRUE(with_table.use_singleton_table);
    EXPECT_FALSE(without.use_singleton_table);
    std::string a = marshal(*big, v);
    std::string b = marshal(*small, v);
    // The three shared objects are written alike (flagged; "a" interned except on 3.12).
    std::string tail_a = from_constants(a, *big).substr(2 + 40 * 5, 5 + 3 + 6);
    std::string tail_b = from_constants(b, *small).substr(2, 5 + 3 + 6);
    EXPECT_EQ(hex(tail_a), hex(tail_b)) << version_text(v);
  }
}

}  // namespace
}  // namespace tulo::marshal
