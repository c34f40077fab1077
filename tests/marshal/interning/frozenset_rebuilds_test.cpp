#include "marshal/interning/frozenset_rebuilds.h"

#include <gtest/gtest.h>

#include "marshal/marshal_test_support.h"

namespace tulo::marshal {
namespace {

using namespace testing;
using interning::constant_intern_level;

RebuiltFrozenSets rebuilt_in(const code_object::CodeObject& m, PythonVersion v) {
  InternLevel level = InternLevel::Unaffected;
  for (const ConstantValue& c : m.constants) level = std::max(level, constant_intern_level(c, v));
  RebuiltFrozenSets rebuilt;
  EXPECT_TRUE(interning::resolve_frozenset_rebuilds(m, level, v, InternState(), rebuilt));
  return rebuilt;
}

TEST(InternResolutionTest, Levels) {
  EXPECT_EQ(constant_intern_level(frozenset({str("?"), CV::from_u64(1), CV::bytes("ab")}), PythonVersion::Py313),
            InternLevel::Unaffected);
  EXPECT_EQ(constant_intern_level(str("qq_alone"), PythonVersion::Py313), InternLevel::Unaffected);
  EXPECT_EQ(constant_intern_level(frozenset({str("print"), str("a b")}), PythonVersion::Py313),
            InternLevel::StartUpOnly);
  EXPECT_EQ(constant_intern_level(tuple({frozenset({str("print"), str("qq_alone")})}), PythonVersion::Py313),
            InternLevel::ModuleDependent);
}

TEST(InternResolutionTest, StartUpStringsRebuildTheirSets) {
  for (PythonVersion v : kAllVersions) {
    auto m = module({frozenset({str("print"), str("list index out of range")}),
                     tuple({frozenset({str("print"), CV::from_u64(1)})}), CV::none()});
    RebuiltFrozenSets rebuilt = rebuilt_in(*m, v);
    EXPECT_TRUE(rebuilt.contains(&m->constants[0].elements())) << version_text(v);
    EXPECT_TRUE(rebuilt.contains(&m->constants[1].elements()[0].elements()));
    // "list index out of range" alone is no name: nothing to replace.
    auto alone = module({frozenset({str("list index out of range"), CV::from_u64(1)}), CV::none()});
    EXPECT_TRUE(rebuilt_in(*alone, v).empty());
    // An identifier constant entered "print" first: the member is the start-up string itself.
    auto first = module({frozenset({str("print"), CV::from_u64(1)}), CV::none()});
    first->module_record.emplace().canonical_strings.insert("print");
    EXPECT_TRUE(rebuilt_in(*first, v).empty()) << version_text(v);
  }
}

TEST(InternResolutionTest, ModuleInterningDecidesUnknownNames) {
  const PythonVersion v = PythonVersion::Py313;
  auto plain = module({frozenset({str("qq_one"), str("qq_two")}), CV::none()});
  EXPECT_TRUE(rebuilt_in(*plain, v).empty());

  // qq_one is also a variable of a function: the parser interned it first.
  auto f = code("f", {CV::none()}, {}, {"qq_one"});
  auto named = module({CV::code(f), frozenset({str("qq_one"), str("qq_two")}), CV::none()});
  EXPECT_TRUE(rebuilt_in(*named, v).contains(&named->constants[1].elements()));

  // ...unless the constant object itself is the interned one.
  named->module_record.emplace().canonical_strings.insert("qq_one");
  EXPECT_TRUE(rebuilt_in(*named, v).empty());

  // A keyword name (an identifier constant) the parser interned, which no name tuple shows.
  auto keyword = module({frozenset({str("qq_kw"), str("qq_two")}), CV::none()});
  keyword->module_record.emplace().parser_names.emplace().insert("qq_kw");
  EXPECT_TRUE(rebuilt_in(*keyword, v).contains(&keyword->constants[0].elements()));
  // ...whose constant entered the module's cache first: the member is the interned string.
  keyword->module_record->canonical_strings.insert("qq_kw");
  EXPECT_TRUE(rebuilt_in(*keyword, v).empty());

  // The set in a function, the name in a function nested in it.
  auto h = code("h", {CV::none()}, {"qq_deep"});
  auto g = code("g", {CV::code(h), frozenset({str("qq_deep"), str("qq_two")}), CV::none()});
  auto deep = module({CV::code(g), CV::none()});
  EXPECT_TRUE(rebuilt_in(*deep, v).contains(&g->constants[1].elements()));
}

TEST(InternResolutionTest, MetadataOfEarlierCodeObjectsFrom313) {
  for (PythonVersion v : kAllVersions) {
    for (bool full_replay : {false, true}) {
      auto f = code("f", {CV::none()});
      f->file_name = "qq_file";
      auto m = module({CV::code(f), frozenset({str("qq_file"), str("qq_two")}), CV::none()});
      // A canonical member text forces the full replay.
      if (full_replay) m->module_record.emplace().canonical_strings.insert("qq_two");
      bool rebuilt = rebuilt_in(*m, v).contains(&m->constants[1].elements());
      EXPECT_EQ(rebuilt, v != PythonVersion::Py312) << version_text(v) << (full_replay ? " full" : "");
    }
  }
}

TEST(InternResolutionTest, OneCharacterSingletonsOf312) {
  // 3.12 holds other interned objects for a few one-character strings ("x"), so interning the
  // singleton replaces it; "5" is interned in place.
  auto x = module({frozenset({str("x"), CV::from_u64(1)}), CV::none()});
  auto five = module({frozenset({str("5"), CV::from_u64(1)}), CV::none()});
  EXPECT_FALSE(rebuilt_in(*x, PythonVersion::Py312).empty());
  EXPECT_TRUE(rebuilt_in(*five, PythonVersion::Py312).empty());
  EXPECT_TRUE(rebuilt_in(*x, PythonVersion::Py313).empty());
}

TEST(InternResolutionTest, EventsReplayUnitsThatAreNotWritten) {
  // A unit that CPython builds and drops (no code object of the output) still interns its names.
  auto m = module({frozenset({str("qq_dropped"), str("qq_two")}), CV::none()});
  interning::CodeCreated dropped;
  dropped.filename = "m.py";
  dropped.names = {"qq_dropped"};
  dropped.name = "dropped";
  dropped.qualified_name = "dropped";
  interning::CodeCreated module_unit;
  module_unit.filename = "m.py";
  module_unit.name = "<module>";
  module_unit.qualified_name = "<module>";
  auto& record = m->module_record.emplace();
  record.intern_events = {dropped, module_unit};
  m->intern_facts.unit_number = 1;
  EXPECT_FALSE(rebuilt_in(*m, PythonVersion::Py314).empty());
}

}  // namespace
}  // namespace tulo::marshal
