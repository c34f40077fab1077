// The module's string records: identifiers, mangled forms, `self` attribute stores, `finally`
// bodies and the two constant facts.
#include <gtest/gtest.h>

#include "compiler/scope/module_analysis.h"
#include "compiler/scope/string_records.h"
#include "scope_test_support.h"

namespace tulo::compiler::scope {
namespace {

struct Records {
  testing::ParsedModule tree;
  ModuleAnalysis analysis;
  StringBookkeeping strings;

  explicit Records(PythonVersion v) {
    tree = testing::parse_file(testing::shapes_path("strings.py"));
    auto result = analyze_module(*tree.module, v, strings);
    EXPECT_TRUE(result.ok());
    analysis = std::move(result.value());
  }
  bool has(std::string_view text) const { return strings.string_states.contains(text); }
};

TEST(StringRecords, IdentifiersOfImportsDefinitionsAndParameters) {
  Records r(PythonVersion::Py313);
  for (const char* text : {"os.path", "os", "path", "p", "a", "b", "c", "*", "f", "return", "C", "m", "self", "__a",
                           "_C__a", "__b", "case", "whole", "x", "__p", "err", "T"}) {
    EXPECT_TRUE(r.has(text)) << text;
  }
  EXPECT_FALSE(r.has("a.b"));  // a from-import's dotted module is recorded by its parts only
  for (const char* form : {"_C__a", "_C__b", "_C__k", "_C__p", "_C__y", "_C__q", "_C__r", "_D__z"}) {
    EXPECT_TRUE(r.strings.mangled_forms.contains(std::string_view(form))) << form;
  }
  EXPECT_FALSE(r.strings.mangled_forms.contains(std::string_view("_D__a")));  // a base of a generic class
  EXPECT_TRUE(r.strings.dunder_under_filter);
  EXPECT_TRUE(r.strings.dunder_names.contains(std::string_view("__a")));
  // Every name met is interned, attribute names and import parts included.
  for (const char* text : {"os.path", "path", "x", "w", "v"}) EXPECT_NE(r.analysis.interner.lookup(text), kNoName) << text;
}

TEST(StringRecords, SelfAttributeStoresFinallyBodiesAndConstantFacts) {
  Records r(PythonVersion::Py313);
  FxHashSet<std::string> stores = r.strings.self_attribute_stores;
  EXPECT_EQ(stores.size(), 2u);
  EXPECT_TRUE(stores.contains(std::string_view("x")));
  EXPECT_TRUE(stores.contains(std::string_view("__y")));
  EXPECT_EQ(r.strings.finally_bodies.size(), 1u);
  EXPECT_TRUE(r.strings.percent_escape_seen);
  EXPECT_FALSE(r.strings.folded_empty_bytes);  // nothing is folded for 3.12 and 3.13
  Records r14(PythonVersion::Py314);
  EXPECT_TRUE(r14.strings.folded_empty_bytes);
  EXPECT_EQ(r14.strings.target, 2u);
}

TEST(StringRecords, MangledFormsFollowTheFilter) {
  StringBookkeeping s;
  s.record_mangled_form("x");
  s.record_mangled_form("a__b");
  EXPECT_TRUE(s.mangled_forms.empty());
  EXPECT_TRUE(s.dunder_names.contains(std::string_view("a__b")));
  s.private_class = "C";
  s.record_mangled_form("__x__");
  EXPECT_TRUE(s.mangled_forms.empty());
  s.mangle_filter.emplace();
  s.record_mangled_form("__x");
  EXPECT_TRUE(s.mangled_forms.empty());
  EXPECT_TRUE(s.dunder_under_filter);
  s.mangle_filter->insert("__T");
  s.record_mangled_form("__T");
  EXPECT_TRUE(s.mangled_forms.contains(std::string_view("_C__T")));
  EXPECT_TRUE(mentions_bytes_literal(*Records(PythonVersion::Py314).tree.module->body[6]->as<python::Assign>().value));
}

}  // namespace
}  // namespace tulo::compiler::scope
