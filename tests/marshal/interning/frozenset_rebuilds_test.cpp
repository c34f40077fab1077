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

TEST(InternResolutionTest, DeadCodeInternsWhereItWasBuilt) {
  // Two code objects f and g hold a frozenset of a text that no name the parser read has (a
  // mangled name); a code object of dead code, built and dropped, holds it as a name or as a
  // string constant, and a live function h may have it as a name. The build numbers give the
  // order (f is built third, g fifth): whichever first interns the text decides whether the
  // frozensets' member, the module's string constant of the text, is the interned string.
  struct Case {
    const char* what;
    bool as_constant;  // the dead code holds a string constant of the text, else a name
    uint32_t dead_at;
    uint32_t h_at;     // 0: no h
    bool rebuilt;      // f's and g's frozensets
  };
  const Case cases[] = {
      {"a dead name first", false, 1, 0, true},
      {"a dead name between the two", false, 4, 0, false},
      {"a dead name last", false, 6, 0, false},
      {"a live name, then a dead constant", true, 2, 1, true},
      {"a dead constant, then a live name", true, 1, 2, false},
  };
  for (const Case& c : cases) {
    for (PythonVersion v : kAllVersions) {
      SCOPED_TRACE(std::string(c.what) + " on " + std::string(version_text(v)));
      auto set = [] { return frozenset({str("_K__qq"), str("qq_two")}); };
      auto f = code("f", {set(), CV::none()});
      auto g = code("g", {set(), CV::none()});
      auto h = code("h", {CV::none()}, c.h_at != 0 ? std::vector<std::string>{"_K__qq"} : std::vector<std::string>{});
      auto dead = c.as_constant ? code("n", {str("_K__qq"), CV::none()}) : code("n", {CV::none()}, {"_K__qq"});
      auto m = module({CV::code(h), CV::code(f), CV::code(g), CV::none()});
      h->intern_facts.build_number = c.h_at != 0 ? c.h_at : 7;
      f->intern_facts.build_number = 3;
      g->intern_facts.build_number = 5;
      dead->intern_facts.build_number = c.dead_at;
      m->intern_facts.build_number = 8;
      dead->dropped = true;
      interning::ModuleFacts& record = m->module_record.emplace();
      record.dropped_code = {dead};
      record.parser_names.emplace();  // the source spells no such name
      const RebuiltFrozenSets rebuilt = rebuilt_in(*m, v);
      EXPECT_EQ(rebuilt.contains(&f->constants[0].elements()), c.rebuilt);
      EXPECT_EQ(rebuilt.contains(&g->constants[0].elements()), c.rebuilt);
    }
  }
}

}  // namespace
}  // namespace tulo::marshal
