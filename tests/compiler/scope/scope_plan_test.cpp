// Plans of function-like units (slots of locals, cells and free variables), the name
// operations of the code generator and its queries about a unit's names.
#include <gtest/gtest.h>


#include "compiler/scope/mangling.h"
#include "compiler/scope/name_ops.h"
#include "compiler/scope/scope_plan.h"
#include "compiler/scope/unit_queries.h"
#include "scope_test_support.h"

namespace tulo::compiler::scope {
namespace {

// localsplusnames as CPython builds them: locals, cells that are not locals, free variables.
std::vector<NameId> cpython_localsplus(const CodeUnit& unit) {
  std::vector<NameId> out = unit.varnames;
  NameIdSet locals(unit.varnames.begin(), unit.varnames.end());
  for (NameId c : unit.cell_order) {
    if (!locals.contains(c)) out.push_back(c);
  }
  out.insert(out.end(), unit.freevars.begin(), unit.freevars.end());
  return out;
}

TEST(ScopePlan, PlansOfEveryCorpusUnitGiveCPythonsSlots) {
  for (const std::string& name : testing::corpus_modules()) {
    testing::CorpusModule m = testing::load_corpus_module(name);
    for (PythonVersion v : {PythonVersion::Py313, PythonVersion::Py314}) {
      ModuleAnalysis a = testing::analyze_corpus(m, v);
      for (UnitId id = 0; id < a.units.units.size(); ++id) {
        const CodeUnit& unit = a.unit(id);
        if (!a.symbols.block(unit.block).function_like()) continue;
        auto plan = plan_function_unit(describe_unit(a, id), a.interner, unit.argcount, unit.kwonlyargcount, unit.flags);
        ASSERT_TRUE(plan.ok());
        EXPECT_EQ(plan.value().plan.localsplus, cpython_localsplus(unit)) << name << " " << unit.qualname;
        EXPECT_EQ(plan.value().plan.local_count, unit.varnames.size()) << unit.qualname;
        for (NameId c : unit.cellvars) EXPECT_TRUE(plan.value().plan.cell_names.contains(c));
      }
    }
  }
}

TEST(ScopePlan, ParametersStayLocalAndCellsAreSortedByText) {
  NameInterner interner;
  NameId a = interner.intern_str("a");
  NameId b = interner.intern_str("b");
  NameId c = interner.intern_str("c");
  NameId args = interner.intern_str("args");
  NameId kw = interner.intern_str("kw");
  NameId x10 = interner.intern_str("x_10");
  NameId x2 = interner.intern_str("x_2");
  NameId local = interner.intern_str("local");
  NameId free1 = interner.intern_str("f1");
  NameId free2 = interner.intern_str("f2");
  UnitScopeDescription d;
  // def f(a, b=1, *args, c, **kw) with a (a parameter) and x_2, x_10 as cells.
  d.ordered_names = {a, b, c, args, kw, x2, local, x10};
  d.cells = {a, x2, x10};
  d.free_names = {free1, free2};
  auto plan = plan_function_unit(d, interner, 2, 1, 0x4 | 0x8);
  ASSERT_TRUE(plan.ok());
  const ScopePlan& p = plan.value().plan;
  EXPECT_EQ(p.localsplus, (std::vector<NameId>{a, b, c, args, kw, local, x10, x2, free1, free2}));
  EXPECT_EQ(p.local_count, 6u);
  EXPECT_EQ(plan.value().tables.free_slots.at(free1), 8u);
  EXPECT_EQ(p.bound_names.to_ids().size(), 5u);
  for (NameId param : {a, b, c, args, kw}) EXPECT_TRUE(p.bound_names.contains(param));
  EXPECT_FALSE(plan.value().aliases);
}

TEST(ScopePlan, LocalAliasesShareTheirTargetsSlot) {
  NameInterner interner;
  NameId stored = interner.intern_str("_C__x");
  NameId written = interner.intern_str("__x");
  UnitScopeDescription d;
  d.ordered_names = {stored};
  d.local_aliases = {NameAlias{written, stored}};
  auto plan = plan_function_unit(d, interner, 0, 0, 0);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan.value().tables.local_slots.at(written), 0u);
  EXPECT_EQ(plan.value().plan.alias_slots.at(stored), 0u);
  NameSet set = plan.value().plan.tracked_names_a;
  set.insert(written);
  EXPECT_EQ(set.to_ids(), (std::vector<NameId>{stored}));
}

TEST(NameOps, FoldingByMangledFormKeepsTheFirst) {
  NameInterner interner;
  NameId stored = interner.intern_str("_A__x");
  NameId written = interner.intern_str("__x");
  NameId other = interner.intern_str("y");
  std::vector<NameAlias> aliases;
  MangledNameFold fold{&interner, [](std::string_view t) { return mangled_text(t, "A"); }, {}, &aliases};
  EXPECT_TRUE(keep_first_mangled_name(fold, stored));
  EXPECT_FALSE(keep_first_mangled_name(fold, written));
  EXPECT_TRUE(keep_first_mangled_name(fold, other));
  EXPECT_EQ(aliases, (std::vector<NameAlias>{{written, stored}}));
}

TEST(NameOps, OrdersAndKeys) {
  NameInterner interner;
  NameId a = interner.intern_str("a");
  NameId ab = interner.intern_str("ab");
  NameId b = interner.intern_str("b");
  NameId z = interner.intern_str("Z");
  EXPECT_TRUE(name_text_less({}, interner, a, ab));
  EXPECT_TRUE(name_text_less({}, interner, ab, b));
  EXPECT_TRUE(name_text_less({}, interner, z, a));
  EXPECT_FALSE(name_text_less(FxHashMap<NameId, std::string>{{a, "z"}}, interner, a, b));
  std::vector<std::pair<NameId, uint32_t>> pairs = {{b, 3}, {a, 1}, {b, 3}};
  sort_names(pairs, [&](auto x, auto y) { return name_text_less(interner, x, y); }, false);
  EXPECT_EQ(pairs.front().first, a);
  // Keys: stored form, unmangled first, then position.
  std::vector<SortedNameKey> keys = {{"_C__x", true, 0}, {"_C__x", false, 1}, {"a", false, 2}};
  sort_sorted_name_keys(keys);
  EXPECT_EQ(keys[0].position, 1u);
  EXPECT_EQ(keys[1].position, 0u);
  EXPECT_EQ(keys[2].form, "a");
  std::vector<std::pair<std::string, std::string>> replacements = {{"x", "1"}, {"x", "2"}};
  EXPECT_EQ(replacement_name(replacements, "x"), "1");
  EXPECT_EQ(replacement_name(replacements, "y"), "y");
  EXPECT_TRUE(name_texts({}, interner).empty());
}

TEST(NameOps, RenameMapsOfCollidingPrivateNames) {
  std::set<std::string, std::less<>> ids = {"__x", "_C__x", "__y", "a"};
  RenameMap map = colliding_private_names(ids, "C");
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(lookup_renamed_name(map, "__x"), "_C__x");
  EXPECT_EQ(lookup_renamed_name(map, "__y"), "__y");  // no partner: not renamed
  EXPECT_TRUE(colliding_private_names(ids, "").empty());
  EXPECT_TRUE(colliding_private_names(ids, "___").empty());
  std::set<std::string, std::less<>> renamed_set = {"_C__x"};
  EXPECT_TRUE(renamed_name_in_set(renamed_set, map, "__x"));
  EXPECT_FALSE(renamed_name_in_set(renamed_set, map, "__y"));
  EXPECT_EQ(rename_with_map(map, {"_C__x"}, "__x"), (std::pair<std::string, std::string>{"__x", "_C__x"}));
  EXPECT_FALSE(rename_with_map(map, {"_C__x"}, "_C__x").has_value());
  std::map<std::string, uint8_t, std::less<>> flags = {{"_C__x", 1}};
  EXPECT_EQ(flag_of_renamed_name(flags, map, "__x"), (std::pair<std::string, uint8_t>{"__x", 1}));
  RenameMap back = {{"_C__x", "other"}};
  auto mangle = [](std::string_view t) { return mangled_text(t, "C"); };
  EXPECT_EQ(rename_with_mangled_names(back, mangle, "__x"), (std::pair<std::string, std::string>{"__x", "other"}));
  EXPECT_FALSE(rename_with_mangled_names({}, mangle, "__x").has_value());
}

TEST(UnitQueries, LoadsResolveToUnitAndEnclosingVariables) {
  testing::CorpusModule m = testing::load_corpus_module("closures");
  ModuleAnalysis a = testing::analyze_corpus(m, PythonVersion::Py313);
  ScopeId inner = kNoScope;
  for (ScopeId id = 1; id <= a.scopes.size(); ++id) {
    if (a.unit(a.scope(id).unit).qualname == "outer.<locals>.middle.<locals>.inner") inner = id;
  }
  ASSERT_NE(inner, kNoScope);
  UnitPlanView view;
  view.kind = PlanKind::FunctionLike;
  view.unit_name = "inner";
  view.scope_id = inner;
  auto same = [](std::string_view t) { return std::string(t); };
  EXPECT_TRUE(resolve_load_scope(a, view, same, "y"));   // free: bound in outer
  EXPECT_TRUE(resolve_load_scope(a, view, same, "inner"));   // a local of middle
  EXPECT_FALSE(resolve_load_scope(a, view, same, "outer"));  // a global of the module
  NameSet cells;
  cells.insert(a.interner.lookup("y"));
  FxHashMap<NameId, uint32_t> slots = {{a.interner.lookup("y"), 0}};
  UnitPlanView function{PlanKind::FunctionLike, false, "f", kNoScope, nullptr, nullptr, &cells, nullptr, nullptr, &slots,
                        nullptr, {}};
  EXPECT_TRUE(unit_has_name(function, a.interner.lookup("y")));
  EXPECT_FALSE(unit_has_name(function, a.interner.lookup("z")));
  UnitPlanView module{PlanKind::Module, false, "<module>", kModuleScope, nullptr, nullptr, nullptr, &cells, nullptr,
                      nullptr, nullptr, {}};
  EXPECT_FALSE(unit_has_name(module, a.interner.lookup("y")));  // not an active temporary
}

}  // namespace
}  // namespace tulo::compiler::scope
