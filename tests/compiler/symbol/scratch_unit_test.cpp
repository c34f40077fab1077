// Unemitted code in the scratch unit: definitions compiled and thrown away, errors of that
// compilation, `self.` stores noted for the class, deferred constants grouped under labels, and
// the first constant of a leading expression taken over.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../definition/simple_generator.h"
#include "common/str_cat.h"
#include "compiler/constant/constant_value.h"
#include "compiler/orchestration/code_units.h"
#include "compiler/scope/module_analysis.h"
#include "compiler/symbol/symbol.h"
#include "python/line_index.h"
#include "python/parser.h"

namespace tulo::compiler::symbol {
namespace {

using constant::ConstantKind;
using constant::ConstantValue;
using namespace python;

// Carries source text through parsing, scope analysis and entry of the module unit, so that a test
// can hand parts of the tree to the functions under test. `context` holds pointers to the sibling
// members `analysis`, `generator` and, when asked for, `strings`, so an object has to stay where
// it was built: a copy or move would leave those pointers aimed at the old one. `unit` is declared
// last and therefore destroyed first, while the context it was entered with still exists.
struct Module {
  std::string source;
  ParseResult parse;
  scope::StringBookkeeping strings;
  scope::ModuleAnalysis analysis;
  testing::SimpleCodeGenerator generator;
  CompilationContext context;
  CompilerBox unit;

  // Failure to parse or analyse throws, because a constructor cannot use the ASSERT macros, which
  // return from the enclosing function. The context is filled in completely before the unit is
  // entered with it.
  Module(std::string text, PythonVersion target, bool with_strings) : source(std::move(text)) {
    parse = parse_module(source, target);
    if (!parse.ok()) throw std::runtime_error(parse.errors.front().message());
    auto analysed = scope::analyze_module(*parse.module, target, strings);
    if (!analysed) throw std::runtime_error("analysis failed");
    analysis = std::move(analysed).value();
    context.target = target;
    context.source = source;
    context.lines = LineIndex::build(source);
    context.analysis = &analysis;
    context.generator = &generator;
    // The analysis fills `strings` either way; this pointer alone decides whether the compilation
    // gets to see the records.
    if (with_strings) context.strings = &strings;
    unit = orchestration::enter_module_unit(context);
  }

  // Statement `i` of the module must be an `if`; its `else` branch is not included.
  StmtList if_body(size_t i) const { return parse.module->body[i]->as<If>().body; }
  size_t stream_size() const { return unit->assembler.linear_slice().size(); }
};

// Looks at the unit's constant pool only, not at its deferred constants.
bool has_code_constant(const Compiler& unit) {
  for (const ConstantValue& value : unit.constants.values) {
    if (value.kind() == ConstantKind::Code) return true;
  }
  return false;
}

TEST(ScratchUnitTest, UnemittedDefinitionsAreCompiledAndThrownAway) {
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py314}) {
    Module m("if 0:\n    def f(a=dflt):\n        return a\n    class C(B):\n        pass\n", target, true);
    // Guards the premise: without string records a definition is not compiled at all, and the
    // checks below would hold without testing anything.
    ASSERT_FALSE(m.strings.string_states.empty());
    size_t before = m.stream_size();
    auto result = compile_tagged_body(*m.unit, m.if_body(0));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(m.stream_size(), before) << "nothing emitted reaches the unit";
    EXPECT_FALSE(has_code_constant(*m.unit));
    // Names come in evaluation order: the default `dflt` before the function name that is stored,
    // the base `B` before `C`. The parameter `a` is local to `f` and never reaches the module.
    EXPECT_EQ(m.unit->names, (std::vector<std::string>{"dflt", "f", "B", "C"}));
  }
}

TEST(ScratchUnitTest, ErrorOfAnUnemittedDefinitionIsTheModulesError) {
  // The simple generator compiles no `while`; the error surfaces although the code never runs.
  Module m("if 0:\n    def f():\n        while x:\n            pass\n", PythonVersion::Py313, true);
  EXPECT_FALSE(compile_tagged_body(*m.unit, m.if_body(0)));
  // Without the module's string records nothing needs compiling: only names are recorded.
  Module plain("if 0:\n    def f():\n        while x:\n            pass\n", PythonVersion::Py313, false);
  ASSERT_TRUE(compile_tagged_body(*plain.unit, plain.if_body(0)));
  // `x` is missing because it occurs only inside the body of `f`, which is not walked in this
  // mode.
  EXPECT_EQ(plain.unit->names, std::vector<std::string>{"f"});
}

TEST(ScratchUnitTest, SelfAttributeStoreIsNotedForTheClass) {
  Module m("class C:\n    def m(self):\n        if 0:\n            self.x = 1\n            self.y.z = 2\n",
           PythonVersion::Py313, true);
  const auto& c = m.parse.module->body[0]->as<ClassDef>();
  const auto& method = c.body[0]->as<FunctionDef>();
  // Opens the collection that `leave_class_body` returns below, so it has to come before the
  // method's body is compiled.
  m.context.enter_class_body();
  orchestration::NestedUnitSpec spec;
  spec.name = "m";
  spec.qualname = "C.m";
  // The layout is looked up by the address of the tree node, which is why `method` is a reference
  // into the parse result and not a copy.
  spec.layout = m.analysis.unit_for(&method, scope::BlockRole::Function);
  spec.argcount = 1;
  auto fn = orchestration::enter_nested_unit(*m.unit, spec);
  ASSERT_TRUE(fn);
  ASSERT_TRUE(compile_in_scratch_unit(*fn.value(), method.body[0]->as<If>().body, true, true));
  // `self.x = 1` stores directly on `self` and is noted. `self.y.z = 2` only loads `y` from `self`
  // and stores `z` on the result, so neither name is noted.
  EXPECT_EQ(m.context.leave_class_body(), std::vector<std::string>{"x"});
  // `self` is the method's own local; attribute names are always listed.
  EXPECT_EQ(fn.value()->names, (std::vector<std::string>{"x", "y", "z"}));
}

TEST(ScratchUnitTest, FunctionKeepsItsOwnVariablesOutOfItsNames) {
  // CPython's co_names of `f` on every target: ('x', 'c', 'y', 'd.e', 'g').
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    Module m(
        "def f(a):\n    if 0:\n        b = a.x\n        c.y\n        import d.e\n        global g\n        g = 1\n"
        "    return b\n",
        target, false);
    const auto& def = m.parse.module->body[0]->as<FunctionDef>();
    orchestration::NestedUnitSpec spec;
    spec.name = "f";
    spec.qualname = "f";
    spec.layout = m.analysis.unit_for(&def, scope::BlockRole::Function);
    // The scope is found by its parent, its kind and the exact source range of the definition.
    spec.scope_id = m.analysis.child_scope(scope::kModuleScope, scope::kChildFunctionTag, def.range.start, def.range.end);
    spec.argcount = 1;
    auto fn = orchestration::enter_nested_unit(*m.unit, spec);
    ASSERT_TRUE(fn);
    ASSERT_TRUE(compile_tagged_body(*fn.value(), def.body[0]->as<If>().body));
    // `a`, `b` and the `d` bound by the import are locals of `f` and stay out. `g` is listed
    // because of its `global` statement, and the import contributes its whole dotted name.
    EXPECT_EQ(fn.value()->names, (std::vector<std::string>{"x", "c", "y", "d.e", "g"}));
  }
}

TEST(ScratchUnitTest, ClassBodyManglesItsPrivateNames) {
  // CPython's co_names of `C` without the names the class body stores for itself: 3.12 and
  // 3.13 evaluate the annotations in the body, 3.14 and later defer them.
  const std::vector<std::string> evaluated = {"_C__x", "int", "__annotations__", "List", "_C__T", "_C__z", "_C__w",
                                              "v", "_C__d", "_C__m", "__mod.sub", "sub", "_C__alias"};
  // The same list less the four names that come from evaluating annotations: `int`,
  // `__annotations__`, `List` and `_C__T`.
  const std::vector<std::string> deferred = {"_C__x", "_C__z", "_C__w", "v", "_C__d", "_C__m",
                                             "__mod.sub", "sub", "_C__alias"};
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    Module m(
        "class C:\n    if 0:\n        __x: int = 1\n        y: List[__T]\n        v = __z.__w\n"
        "        def __m(self, __p=__d):\n            pass\n        import __mod.sub as __alias\n",
        target, false);
    const auto& c = m.parse.module->body[0]->as<ClassDef>();
    scope::UnitId layout = m.analysis.unit_for(&c, scope::BlockRole::Class);
    // The class unit is assembled by hand here; scope, layout and block are set before the
    // namespace plan is installed on it.
    auto cls = std::make_unique<Compiler>(m.context, UnitKind::Class);
    cls->scope_id = m.analysis.child_scope(scope::kModuleScope, scope::kChildClassTag, c.range.start, c.range.end);
    cls->layout_unit = layout;
    cls->block = m.analysis.unit(layout).block;
    // Supplies the prefix of the mangled names: `__x` becomes `_C__x`.
    cls->private_class_name = "C";
    orchestration::install_namespace_plan(*cls, m.analysis.unit(layout));
    ASSERT_TRUE(compile_tagged_body(*cls, c.body[0]->as<If>().body));
    EXPECT_EQ(cls->names, at_least(target, PythonVersion::Py314) ? deferred : evaluated) << minor_of(target);
  }
}

TEST(ScratchUnitTest, DeferredConstantsAreGroupedUnderOneLabel) {
  Module m("x = 1 if True else 2 * 3\ny = 1 if True else z\n", PythonVersion::Py314, false);
  const Expr& folding = *m.parse.module->body[0]->as<Assign>().value->as<IfExp>().orelse;
  const Expr& plain = *m.parse.module->body[1]->as<Assign>().value->as<IfExp>().orelse;

  uint32_t labels_before = m.unit->assembler.label_counter;
  // Label 0 means that the caller has none, so one is created if a deferred constant turns up; `z`
  // is a plain name and needs none.
  ASSERT_TRUE(compile_tagged_expression(*m.unit, plain, 0));
  EXPECT_EQ(m.unit->assembler.label_counter, labels_before) << "no deferred constant, no label";
  EXPECT_EQ(m.unit->names, std::vector<std::string>{"z"});

  ASSERT_TRUE(compile_tagged_expression(*m.unit, folding, 0));
  ASSERT_EQ(m.unit->constants.deferred_constants.size(), 1u);
  const constant::DeferredConstant& deferred = m.unit->constants.deferred_constants[0];
  EXPECT_EQ(deferred.state, constant::kDeferredInLabelGroup);
  // The counter still stands at the label just created, so equality shows that the constant
  // belongs to that label.
  EXPECT_EQ(deferred.datum, m.unit->assembler.label_counter);
  // `2 * 3` arrives as one folded constant, not as its two operands.
  EXPECT_EQ(constant::describe_constant(deferred.value), "int 6");
  auto items = m.unit->assembler.linear_slice();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().item_tag, assembler::ir::kLabelMarkerTag) << "the label is bound at the end";

  // A caller's own label is used and left unbound.
  size_t size = items.size();
  ASSERT_TRUE(compile_tagged_expression(*m.unit, folding, 77));
  EXPECT_EQ(m.unit->constants.deferred_constants.back().datum, 77u);
  EXPECT_EQ(m.unit->assembler.linear_slice().size(), size);

  // The mark equals the current length of the list, so the range from it to the end is empty.
  size_t mark = m.unit->constants.deferred_constants.size();
  group_deferred_constants_since(*m.unit, mark);
  EXPECT_EQ(m.unit->assembler.linear_slice().size(), size) << "nothing registered, nothing bound";
}

TEST(ScratchUnitTest, LeadingExpressionGivesItsFirstConstant) {
  Module m("if 0:\n    g('doc', x)\n    y = 'b'\n", PythonVersion::Py313, false);
  StmtList body = m.if_body(0);
  // Points at the very node inside `body`, the call `g('doc', x)`, so the walk meets the same
  // expression it is told about.
  const Expr& leading = *body[0]->as<ExprStmt>().value;
  ASSERT_TRUE(compile_in_scratch_unit(*m.unit, body, true, false, &leading));
  ASSERT_GE(m.unit->constants.values.size(), 1u);
  // The call's `'doc'` comes before the `'b'` of the second statement and so takes index 0. The
  // size check above is a lower bound and leaves open what else the pool holds.
  EXPECT_EQ(constant::describe_constant(m.unit->constants.values[0]), "str 'doc'");
  EXPECT_EQ(m.unit->names, (std::vector<std::string>{"g", "x", "y"}));
}

}  // namespace
}  // namespace tulo::compiler::symbol
