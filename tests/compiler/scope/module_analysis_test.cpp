// The scope records of a module analysis (what the code generator reads for definitions),
// the child-scope map and the enclosing-scope query.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/str_cat.h"
#include "compiler/scope/module_analysis.h"
#include "scope_test_support.h"
#include "target/mod.h"

namespace tulo::compiler::scope {
namespace {

using testing::CorpusModule;

struct Analysed {
  CorpusModule module;
  ModuleAnalysis analysis;

  Analysed(const std::string& name, PythonVersion v)
      : module(testing::load_corpus_module(name)), analysis(testing::analyze_corpus(module, v)) {}

  ScopeId scope_named(const std::string& qualname) const {
    for (size_t position = 0; position < analysis.scopes.size(); ++position) {
      ScopeId id = ScopeId::from_position(position);
      if (analysis.unit(analysis.scope(id).unit).qualname == qualname) return id;
    }
    ADD_FAILURE() << "no scope " << qualname;
    return kNoScope;
  }
  const FunctionScope& function(const std::string& qualname) const {
    return *analysis.scope(scope_named(qualname)).kind.function();
  }
  const ClassScope& klass(const std::string& qualname) const {
    return *analysis.scope(scope_named(qualname)).kind.class_scope();
  }
  NameId id(std::string_view text) const { return analysis.interner.lookup(text); }
  std::vector<std::string> texts(const std::vector<NameId>& ids) const {
    std::vector<std::string> out;
    for (NameId i : ids) out.emplace_back(analysis.interner.name(i));
    return out;
  }
  std::vector<std::string> sorted(const NameIdSet& ids) const {
    std::vector<std::string> out;
    for (NameId i : ids) out.emplace_back(analysis.interner.name(i));
    std::sort(out.begin(), out.end());
    return out;
  }
};

using Names = std::vector<std::string>;

TEST(ModuleAnalysis, DefinitionsAreNumberedInPreOrderAndFoundByTheirRange) {
  Analysed a("closures", PythonVersion::Py313);
  const ModuleAnalysis& m = a.analysis;
  EXPECT_EQ(m.scope(kModuleScope).kind.tag(), ScopeKindTag::Module);
  EXPECT_EQ(m.scope(kModuleScope).parent, kNoScope);
  ScopeId outer = a.scope_named("outer");
  ScopeId middle = a.scope_named("outer.<locals>.middle");
  ScopeId inner = a.scope_named("outer.<locals>.middle.<locals>.inner");
  EXPECT_EQ(outer.raw(), 2u);
  EXPECT_EQ(middle.raw(), 3u);
  EXPECT_EQ(inner.raw(), 4u);
  EXPECT_EQ(m.scope(inner).parent, middle);
  EXPECT_EQ(m.scope(outer).children, (std::vector<ScopeId>{middle}));
  ScopeId klass = a.scope_named("through_class.<locals>.C");
  EXPECT_EQ(m.scope(klass).kind.tag(), ScopeKindTag::Class);
  for (ScopeId id = kModuleScope.next(); id.position() < m.scopes.size(); id = id.next()) {
    const ScopeRecord& r = m.scope(id);
    const python::Node* node = m.symbols.block(r.block).node;
    uint32_t tag = r.kind.tag() == ScopeKindTag::Class ? kChildClassTag : kChildFunctionTag;
    EXPECT_EQ(m.child_scope(r.parent, tag, node->range.start, node->range.end), id);
    EXPECT_GT(id, r.parent);
  }
  const python::Node* node = m.symbols.block(m.scope(outer).block).node;
  EXPECT_EQ(m.child_scope(kModuleScope, kChildClassTag, node->range.start, node->range.end), kNoScope);
  EXPECT_EQ(m.child_scope(kModuleScope, kChildFunctionTag, node->range.start + 1, node->range.end), kNoScope);
}

TEST(ModuleAnalysis, EnclosingScopesProvideBoundNamesTypeParametersAndTheClassCell) {
  Analysed closures("closures", PythonVersion::Py313);
  const ModuleAnalysis& m = closures.analysis;
  // A method takes a name bound in the function around its class; the class is skipped.
  EXPECT_TRUE(resolve_in_enclosing_scopes(m, closures.scope_named("through_class.<locals>.C.m"), closures.id("v")));
  // A global declaration hides a binding further out.
  EXPECT_FALSE(resolve_in_enclosing_scopes(m, closures.scope_named("shadowed_by_global.<locals>.mid.<locals>.inner"),
                                           closures.id("x")));
  // The module provides nothing.
  EXPECT_FALSE(resolve_in_enclosing_scopes(m, closures.scope_named("outer"), closures.id("outer")));

  Analysed cells("class_cells", PythonVersion::Py313);
  EXPECT_TRUE(resolve_in_enclosing_scopes(cells.analysis, cells.scope_named("Derived.explicit"),
                                          well_known::kClass));
  Analysed generic("typeparams", PythonVersion::Py313);
  EXPECT_TRUE(resolve_in_enclosing_scopes(generic.analysis, generic.scope_named("Box.get"), generic.id("T")));
}

TEST(ModuleAnalysis, FunctionRecordsHoldTheExactLayout) {
  Analysed a("closures", PythonVersion::Py313);
  const FunctionScope& f = a.function("cell_param_order");
  EXPECT_EQ(a.texts(f.local_names), (Names{"c", "b", "a", "args", "kwargs", "f"}));
  EXPECT_EQ(a.sorted(f.cell_ids), (Names{"a", "args", "c", "kwargs"}));
  EXPECT_TRUE(f.free_ids.empty());
  EXPECT_TRUE(f.comprehension_cell_ids.empty());
  const FunctionScope& inner = a.function("cell_param_order.<locals>.f");
  EXPECT_EQ(a.sorted(inner.free_ids), (Names{"a", "args", "c", "kwargs"}));
  EXPECT_EQ(a.sorted(inner.outer_name_ids), (Names{"a", "args", "c", "kwargs"}));
  // A pure cell follows the locals.
  const FunctionScope& outer = a.function("outer");
  EXPECT_EQ(a.texts(outer.local_names), (Names{"b", "a", "middle", "y", "z"}));
  EXPECT_EQ(a.sorted(outer.bound_ids), (Names{"a", "b", "middle", "y", "z"}));
  const FunctionScope& declared = a.function("declared_global");
  EXPECT_EQ(a.sorted(declared.global_ids), (Names{"g"}));

  Analysed c("comprehensions", PythonVersion::Py313);
  // The comprehension's cell keeps the local slot it is saved in.
  const FunctionScope& saved = c.function("comp_cell_outer_local");
  EXPECT_EQ(c.sorted(saved.comprehension_cell_ids), (Names{"x"}));
  EXPECT_EQ(c.sorted(saved.cell_ids), (Names{"x"}));
}

TEST(ModuleAnalysis, PrivateNamesOfMethodsHaveWrittenAndStoredForms) {
  Analysed a("mangling", PythonVersion::Py313);
  const FunctionScope& init = a.function("Spam.__init__");
  EXPECT_EQ(a.texts(init.local_names), (Names{"self", "_Spam__arg", "_Spam__kw", "_Spam__rest", "_Spam__more",
                                               "_Spam__local"}));
  bool found = false;
  for (const NameAlias& alias : init.aliases) {
    if (a.analysis.interner.name(alias.alias) == "__arg") {
      EXPECT_EQ(a.analysis.interner.name(alias.representative), "_Spam__arg");
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(init.mangled_local_texts.empty());
  const FunctionScope& global = a.function("Spam.uses_global");
  EXPECT_EQ(a.sorted(global.global_ids), (Names{"_Spam__shared", "__shared"}));
  const FunctionScope& inner = a.function("Spam.nested.<locals>.inner");
  ASSERT_EQ(inner.mangled_bindings.size(), 1u);
  EXPECT_EQ(a.analysis.interner.name(inner.mangled_bindings[0].name), "__x");
  EXPECT_EQ(a.analysis.interner.name(inner.mangled_bindings[0].mangled), "_Spam__x");
}

TEST(ModuleAnalysis, ClassRecordsHoldCellsAndBindings) {
  Analysed cells("class_cells", PythonVersion::Py313);
  EXPECT_TRUE(cells.klass("Derived").needs_class_cell);
  EXPECT_FALSE(cells.klass("NoMethodsUseIt").needs_class_cell);
  EXPECT_FALSE(cells.klass("Derived").needs_classdict_cell);

  Analysed dict("classdict", PythonVersion::Py313);
  EXPECT_TRUE(dict.klass("A").needs_classdict_cell);

  Analysed mangled("mangling", PythonVersion::Py313);
  const ClassScope& spam = mangled.klass("Spam");
  EXPECT_TRUE(spam.local_ids.contains(mangled.id("__counter")));
  EXPECT_TRUE(spam.mangled_binding_ids.contains(mangled.id("_Spam__counter")));
  EXPECT_TRUE(spam.mangled_stored_local_ids.contains(mangled.id("_Spam__counter")));
  EXPECT_TRUE(spam.mangled_binding_ids.contains(mangled.id("_Spam__private_module")));

  Analysed comps("class_comprehensions", PythonVersion::Py313);
  const ClassScope& a = comps.klass("A");
  // The comprehensions' hidden locals are class fast locals, not class-namespace names.
  EXPECT_FALSE(a.mangled_stored_local_ids.contains(comps.id("x")));
  EXPECT_TRUE(a.mangled_binding_ids.contains(comps.id("x")));
  EXPECT_TRUE(a.comprehension_name_ids.contains(comps.id("x")));
  EXPECT_FALSE(a.body_locals.empty());
  const ClassScope& c = comps.klass("outer.<locals>.C");
  EXPECT_EQ(comps.sorted(c.free_ids), (Names{"v"}));

  Analysed generic("generic_private", PythonVersion::Py313);
  const ClassScope& f = generic.klass("E.F");
  EXPECT_EQ(generic.sorted(f.type_param_ids), (Names{"__V"}));
  EXPECT_EQ(generic.sorted(f.mangled_type_param_ids), (Names{"_F__V"}));
}

TEST(ModuleAnalysis, ConditionalAnnotationsAreTrackedFrom314) {
  for (PythonVersion v : {PythonVersion::Py313, PythonVersion::Py314}) {
    Analysed a("conditional_annotations", v);
    bool expected = v == PythonVersion::Py314;
    EXPECT_EQ(a.klass("E.C").has_conditional_annotations, expected);
    EXPECT_EQ(a.klass("E").has_conditional_annotations, expected);  // through its nested class
    EXPECT_FALSE(a.klass("D.m.<locals>.C").has_conditional_annotations);
    // 3.14+: a method makes the class keep its namespace for annotation scopes.
    EXPECT_EQ(a.klass("D").needs_classdict_cell, expected);
  }
}

TEST(ModuleAnalysis, ModuleFacts) {
  Analysed walrus("module_walrus", PythonVersion::Py313);
  const ModuleScope& m = walrus.analysis.module;
  for (const char* n : {"hit", "total", "gl"}) EXPECT_TRUE(m.global_name_set.contains(walrus.id(n))) << n;
  EXPECT_FALSE(m.global_name_set.contains(walrus.id("values")));
  EXPECT_EQ(walrus.texts(m.fast_locals), (Names{"v", "total"}));

  Analysed comps("comprehensions", PythonVersion::Py313);
  EXPECT_EQ(comps.texts(comps.analysis.module.fast_locals), (Names{"x", "k", "v", "b", "a", "last", "y", "y2"}));
  EXPECT_FALSE(comps.analysis.module.import_name_set.contains(well_known::kShadowedSuper));

  Analysed gens("generators", PythonVersion::Py313);
  const std::vector<uint32_t>& yields = gens.analysis.module.yield_offsets;
  EXPECT_EQ(yields.size(), 4u);
  EXPECT_TRUE(std::is_sorted(yields.begin(), yields.end()));
  EXPECT_EQ(gens.module.source.substr(yields[0], 5), "yield");

  Analysed future("annotations_future", PythonVersion::Py313);
  EXPECT_EQ(future.analysis.module.future_flags, kFutureAnnotations);
  EXPECT_TRUE(future.analysis.module.has_annotations);
  EXPECT_TRUE(future.analysis.module.has_simple_annotation);

  Analysed imports("mangling", PythonVersion::Py313);
  EXPECT_TRUE(imports.analysis.module.import_name_set.empty());
  Analysed stmts("statements", PythonVersion::Py313);
  EXPECT_TRUE(stmts.analysis.module.global_name_set.contains(stmts.id("tally")));
}

TEST(ModuleAnalysis, SuperAtModuleLevelIsMarkedShadowed) {
  Analysed cells("class_cells", PythonVersion::Py313);
  // `super` is only used inside classes and methods there.
  EXPECT_FALSE(cells.analysis.module.import_name_set.contains(well_known::kShadowedSuper));
  Analysed comps("class_comprehensions", PythonVersion::Py313);
  EXPECT_FALSE(comps.analysis.module.import_name_set.contains(well_known::kShadowedSuper));
}

// A compilation asks for neither the layout nor the records: by default neither is built. Asked
// for the layout alone, no records are built, and the layout of every unit and the block ->
// unit map are those the records are built with.
TEST(ModuleAnalysis, LayoutAndRecordsAreBuiltOnlyOnRequest) {
  for (const char* name : {"closures", "class_cells", "comprehensions", "module_walrus"}) {
    testing::CorpusModule corpus = testing::load_corpus_module(name);
    auto bare = analyze_module(*corpus.module, PythonVersion::Py314);
    ASSERT_TRUE(bare.ok()) << name;
    EXPECT_TRUE(bare.value().units.units.empty()) << name;
    EXPECT_TRUE(bare.value().unit_of_block.empty()) << name;
    EXPECT_FALSE(bare.value().has_scope_records) << name;
    auto plain = analyze_module(*corpus.module, PythonVersion::Py314, AnalysisOptions{.code_units = true});
    ASSERT_TRUE(plain.ok()) << name;
    const ModuleAnalysis& a = plain.value();
    EXPECT_FALSE(a.has_scope_records) << name;
    EXPECT_TRUE(a.scopes.empty()) << name;
    EXPECT_TRUE(a.child_scopes.empty()) << name;
    EXPECT_TRUE(a.module.fast_locals.empty()) << name;

    ModuleAnalysis full = testing::analyze_corpus(corpus, PythonVersion::Py314);
    EXPECT_TRUE(full.has_scope_records) << name;
    EXPECT_GT(full.scopes.size(), 1u) << name;
    EXPECT_EQ(a.unit_of_block, full.unit_of_block) << name;
    ASSERT_EQ(a.units.units.size(), full.units.units.size()) << name;
    for (size_t i = 0; i < a.units.units.size(); ++i) {
      const CodeUnit& x = a.units.units[i];
      const CodeUnit& y = full.units.units[i];
      EXPECT_EQ(x.qualname, y.qualname) << name;
      EXPECT_EQ(x.varnames, y.varnames) << name << " " << x.qualname;
      EXPECT_EQ(x.cellvars, y.cellvars) << name << " " << x.qualname;
      EXPECT_EQ(x.freevars, y.freevars) << name << " " << x.qualname;
    }
  }
}

// A scope that reads names through a `__classdict__` the class binds or declares global takes
// the name from its closure: where the class has no cell for it, or the closure is made in a
// type-parameter scope, CPython raises SystemError (the text is CPython's, checked against each
// target's build); a generic class there makes CPython's compiler crash. So do 3.12's inlined
// comprehensions that read the class's `__classdict__`, and a class they make it free in
// where the unit around has none. Either way the module alone is refused, as CPython refuses it.
TEST(ModuleAnalysis, ReadsThroughAClassdictTheClassBindsNeedItsCell) {
  constexpr PythonVersion k312 = PythonVersion::Py312, k313 = PythonVersion::Py313, k314 = PythonVersion::Py314,
                          k315 = PythonVersion::Py315;
  const std::string lookup = "SystemError: compiler_lookup_arg(name='__classdict__') with reftype=";
  const std::string misread = "SystemError: Type does not define the tp_name field.";
  struct Case {
    const char* source;
    std::vector<PythonVersion> refused;  // the others compile it
    std::string error;                   // after "cannot compile ..."
    std::string error_312 = "";          // on 3.12, where it is another
  };
  const Case cases[] = {
      {"class C:\n    __classdict__ = 1\n    type A = int\n", {k312, k313, k314, k315},
       lookup + "5 failed in C; freevars of code A: ('__classdict__',)"},
      // From 3.14 the class's own annotations give it the cell.
      {"class C:\n    __classdict__ = 1\n    x: int\n    type A = int\n", {k312, k313},
       lookup + "5 failed in C; freevars of code A: ('__classdict__',)"},
      {"class C:\n    global __classdict__\n    def f(self) -> int: pass\n", {k314, k315},
       lookup + "5 failed in C; freevars of code __annotate__: ('__classdict__',)"},
      {"class C:\n    __classdict__ = 1\n    x: int\n    def f(self) -> int: pass\n", {}, ""},
      {"class C:\n    __classdict__ = 1\n    def f[T: int](self): pass\n", {k312, k313, k314, k315},
       lookup + "3 failed in <generic parameters of f>; freevars of code T: ('__classdict__',)"},
      {"class C:\n    __classdict__ = 1\n    x: int\n    type A[T] = T\n", {k312, k313, k314, k315},
       lookup + "3 failed in <generic parameters of A>; freevars of code A: ('T', '__classdict__')"},
      // A read that is never compiled (an annotation of an attribute target) needs nothing.
      {"class C:\n    __classdict__ = 1\n    a.b: int\n    def f[T](self): pass\n", {}, ""},
      // 3.12.7 raises SystemError where the later builds die.
      {"class C:\n    __classdict__ = 1\n    x: int\n    class D[T]: pass\n", {k312, k313, k314, k315},
       "the generic class `D` in class `C`, which binds `__classdict__` or declares it global", misread},
      // An inlined comprehension's read of `__classdict__` is a global one from 3.13 on; 3.12
      // fails where the class holds the name itself (bound, declared or only loaded) and the
      // comprehension's own code loads it, and else takes it free from the unit around the class.
      {"class C:\n    __classdict__ = 1\n    x = [__classdict__ for q in r]\n", {k312}, misread},
      {"class C:\n    x = [[q for q in r if __classdict__] for p in r]\n    global __classdict__\n", {k312},
       misread},
      {"class C:\n    [0 for __classdict__ in r]\n    x = {q: __classdict__ for q in r}\n", {k312}, misread},
      // A lambda there takes it from the class, whose cell only 3.12 and 3.14 on make.
      {"class C:\n    __classdict__ = 1\n    x = [lambda: __classdict__ for q in r]\n", {k313},
       lookup + "5 failed in C; freevars of code <lambda>: ('__classdict__',)"},
      // 3.13 reads a `__conditional_annotations__` of a function around as a global there too.
      {"def f():\n    __conditional_annotations__ = 1\n    class C:\n        x = [lambda: __conditional_annotations__ "
       "for q in r]\n", {k313},
       "SystemError: compiler_lookup_arg(name='__conditional_annotations__') with reftype=3 failed in C; freevars of "
       "code <lambda>: ('__conditional_annotations__',)"},
      {"class C:\n    x = [(super() for q in r) for p in r]\n", {k312, k313},
       "SystemError: compiler_lookup_arg(name='__class__') with reftype=5 failed in C; freevars of code <genexpr>: "
       "('__class__',)"},
      {"class C:\n    x = [__classdict__ for q in r]\n", {k312},
       "SystemError: _PyST_GetScope(name='__classdict__') failed: unknown scope in unit <module>"},
      {"def f():\n    __classdict__ = 1\n    class C:\n        x = [__classdict__ for q in r]\n", {k312},
       lookup + "1 failed in f; freevars of code C: ('__classdict__',)"},
      {"def f():\n    global __classdict__\n    class C:\n        x = [__classdict__ for q in r]\n", {k312},
       lookup + "2 failed in f; freevars of code C: ('__classdict__',)"},
      {"class O:\n    class C:\n        x = [__classdict__ for q in r]\n", {k312},
       lookup + "5 failed in O; freevars of code C: ('__classdict__',)"},
      // Free in the class, the name is no symbol of its own there; a cell of the function
      // around gives the class its closure.
      {"class O:\n    class C:\n        __classdict__\n        x = [__classdict__ for q in r]\n", {}, ""},
      {"def f():\n    __classdict__ = 1\n    g = lambda: __classdict__\n    class C:\n"
       "        x = [__classdict__ for q in r]\n", {}, ""},
      // Free in the class, `__classdict__` reaches the scopes as a free name.
      {"def f():\n    __classdict__ = 1\n    class C:\n        nonlocal __classdict__\n        class D[T]: pass\n"
       "        type A = int\n", {}, ""},
  };
  for (const Case& c : cases) {
    python::ParseResult parsed = python::parse_module(c.source, PythonVersion::Py315);
    ASSERT_TRUE(parsed.ok()) << c.source;
    for (PythonVersion v : {k312, k313, k314, k315}) {
      SCOPED_TRACE(str_cat(c.source, "on ", version_text(v)));
      auto result = analyze_module(*parsed.module, v);
      if (std::find(c.refused.begin(), c.refused.end(), v) == c.refused.end()) {
        EXPECT_TRUE(result.ok()) << result.error().message();
        continue;
      }
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind(), CompileError::Kind::Unsupported);
      const std::string release(target::target_for(v).version_text.substr(1));
      const std::string& error = v == k312 && !c.error_312.empty() ? c.error_312 : c.error;
      const std::string what = error.starts_with("SystemError") ? "this module: " : "";
      EXPECT_EQ(result.error().text(), str_cat("Python ", release, " cannot compile ", what, error));
    }
  }
}

// 3.14.6 gave a class body with annotations the `__classdict__` cell where it binds the name:
// 3.15 has it, 3.14.5 only where it would otherwise fail on the module, which is then compiled
// as the later release does, for every class of it.
TEST(ModuleAnalysis, ABoundClassdictKeepsItsCellForAnnotationsAsEachReleaseDoes) {
  const std::string quiet = "class C:\n    __classdict__ = 1\n    x: 1\nclass D:\n    global __classdict__\n    a.b: int\n";
  const std::string reading = quiet + "class E:\n    __classdict__ = 1\n    x: int\n";
  struct Case {
    const std::string& source;
    PythonVersion version;
    bool cells;
  };
  const Case cases[] = {{quiet, PythonVersion::Py313, false},  {quiet, PythonVersion::Py314, false},
                        {quiet, PythonVersion::Py315, true},   {reading, PythonVersion::Py314, true},
                        {reading, PythonVersion::Py315, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(str_cat(c.source, "on ", version_text(c.version)));
    python::ParseResult parsed = python::parse_module(c.source, PythonVersion::Py315);
    ASSERT_TRUE(parsed.ok());
    auto result = analyze_module(*parsed.module, c.version, AnalysisOptions{.scope_records = true});
    ASSERT_TRUE(result.ok()) << result.error().message();
    for (size_t position = 1; position < result.value().scopes.size(); ++position) {
      const ScopeRecord& record = result.value().scopes[position];
      const ClassScope* klass = record.kind.class_scope();
      ASSERT_NE(klass, nullptr);
      const bool reads = result.value().unit(record.unit).qualname == "E";
      EXPECT_EQ(klass->needs_classdict_cell, c.cells || reads) << result.value().unit(record.unit).qualname;
    }
  }
}

// Each release's own class cells: the names its classes make cells of (none of
// `__conditional_annotations__` before 3.14), the scopes an inlined comprehension gives its names
// while a closure inside it is made, and the code object a unit cannot build where its code added
// a free variable beside its cells (one comprehension nested in another included).
TEST(ModuleAnalysis, EachReleaseBuildsTheClassCellsOfItsOwnSymbolTable) {
  const std::string lookup = "this module: SystemError: compiler_lookup_arg(name='__classdict__') with reftype=";
  const std::string slot = "this module: SystemError: Type does not define the tp_name field.";
  struct Case {
    const char* source;
    std::string outcome[4];  // 3.12 to 3.15: empty where it compiles, else the text after "cannot compile "
  };
  const Case cases[] = {
      // An ordinary name before 3.14: the comprehension's variable is a cell of the class, and the
      // lambda takes it as the comprehension's scope of it says.
      {"class C:\n    __conditional_annotations__ = 1\n    type A = int\n"
       "    v = [(lambda: __conditional_annotations__) for __conditional_annotations__ in r]\n",
       {"", "", "", ""}},
      // What one class decides stays there.
      {"class C2:\n    def m(self): return __class__\n    v5 = [(lambda: __class__) for q in r]\n"
       "class C3:\n    __conditional_annotations__ = 1\n"
       "    v7 = [(lambda: __conditional_annotations__) for __conditional_annotations__ in r]\n",
       {"", "", "", ""}},
      // A comprehension inside another reads the class's own `__classdict__` as the free name of
      // both: 3.12's class adds it beside its cells.
      {"class C1:\n    __classdict__ = 2\n"
       "    v1 = [([(lambda: __classdict__) for q in r], {__classdict__: 1 for q in r}) for q in r]\n",
       {slot, lookup + "5 failed in C1; freevars of code <lambda>: ('__classdict__',)", "", ""}},
      // Before 3.14 a generic method's annotations are read in its type-parameter scope, which
      // holds the captured type parameter in a cell.
      {"class C:\n    __classdict__ = 1\n    def m[T](self, x: int):\n        return lambda: T\n",
       {slot,
        "the generic function `m` in class `C`, which binds `__classdict__` or declares it global",
        lookup + "3 failed in <generic parameters of m>; freevars of code __annotate__: ('__classdict__',)",
        lookup + "3 failed in <generic parameters of m>; freevars of code __annotate__: ('__classdict__',)"}},
      // 3.14.5 meets the lambda's failure first, as 3.13.15 does; the later releases make the cell.
      {"class C1:\n    __classdict__ = 1\n    v2 = [(lambda: __classdict__) for q in r]\n    type A[T: int] = T\n",
       {lookup + "3 failed in <generic parameters of A>; freevars of code T: ('__classdict__',)",
        lookup + "5 failed in C1; freevars of code <lambda>: ('__classdict__',)",
        lookup + "5 failed in C1; freevars of code <lambda>: ('__classdict__',)",
        lookup + "3 failed in <generic parameters of A>; freevars of code T: ('__classdict__',)"}},
  };
  const PythonVersion targets[] = {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314,
                                   PythonVersion::Py315};
  for (const Case& c : cases) {
    python::ParseResult parsed = python::parse_module(c.source, PythonVersion::Py315);
    ASSERT_TRUE(parsed.ok()) << c.source;
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(str_cat(c.source, "on ", version_text(targets[i])));
      auto result = analyze_module(*parsed.module, targets[i]);
      if (c.outcome[i].empty()) {
        EXPECT_TRUE(result.ok()) << result.error().message();
        continue;
      }
      ASSERT_FALSE(result.ok());
      const std::string release(target::target_for(targets[i]).version_text.substr(1));
      EXPECT_EQ(result.error().text(), str_cat("Python ", release, " cannot compile ", c.outcome[i]));
    }
  }
}

}  // namespace
}  // namespace tulo::compiler::scope
