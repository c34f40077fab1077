// Name resolution from the state the code generator sets while it compiles (temporaries of
// inlined comprehensions, bound locals, annotation units), closure resolution errors, unit
// prologues of generator expressions and the names of folded expressions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/str_cat.h"
#include "compiler/definition/definition.h"
#include "compiler/orchestration/code_units.h"
#include "compiler/scope/module_analysis.h"
#include "compiler/symbol/symbol.h"
#include "python/line_index.h"
#include "python/parser.h"

namespace tulo::compiler::symbol {
namespace {

using assembler::Opcode;
using namespace python;

// A parsed and analysed module with its compilation context and module unit.
struct Fixture {
  // The order of the members matters. They are destroyed in reverse, so the module unit goes
  // before the context it was built from, and the context before the analysis it points to.
  std::string source;
  ParseResult parse;
  scope::ModuleAnalysis analysis;
  CompilationContext context;
  CompilerBox module;

  // Failures are thrown, because GoogleTest's fatal assertions cannot be used in a constructor.
  // The module unit is entered last, once the context is complete.
  Fixture(std::string text, PythonVersion target) : source(std::move(text)) {
    parse = parse_module(source, target);
    if (!parse.ok()) throw std::runtime_error(parse.errors.front().message());
    auto analysed = scope::analyze_module(*parse.module, target);
    if (!analysed) throw std::runtime_error("analysis failed");
    analysis = std::move(analysed).value();
    context.target = target;
    context.source = source;
    context.lines = LineIndex::build(source);
    // The pointer goes to the member, so the analysis must already have been moved into place. A
    // Fixture should stay where it was built, since a moved one would still point into the old
    // object.
    context.analysis = &analysis;
    module = orchestration::enter_module_unit(context);
    // The tests emit stores with nothing loaded before them, so the unit is given some depth to
    // start from.
    module->stack_depth = 16;
  }

  const Stmt& statement(size_t i) const { return *parse.module->body[i]; }

  // Opens a nested unit from the plan the analysis made for this node and role. The role is needed
  // because one node can own several units: a function has one for its body and one for its
  // annotations. The scope is passed in by the caller, and no prologue is emitted.
  CompilerBox open(Compiler& parent, const Node& node, scope::BlockRole role, ScopeId scope_id) {
    scope::UnitId layout = analysis.unit_for(&node, role);
    const scope::CodeUnit& code = analysis.unit(layout);
    orchestration::NestedUnitSpec spec;
    spec.name = code.name;
    spec.qualname = code.qualname;
    spec.first_line = context.line_of_offset(node.range.start);
    spec.layout = layout;
    spec.scope_id = scope_id;
    spec.argcount = code.argcount;
    spec.posonlyargcount = code.posonlyargcount;
    spec.kwonlyargcount = code.kwonlyargcount;
    spec.flags = code.flags;
    auto unit = orchestration::enter_nested_unit(parent, spec);
    if (!unit) throw std::runtime_error(unit.error().message());
    CompilerBox box = std::move(unit).value();
    box->stack_depth = 16;
    return box;
  }

  // Opens the body of a function defined directly in the parent's scope, where its child scope is
  // looked up by source range.
  CompilerBox open_function(Compiler& parent, const FunctionDef& f) {
    ScopeId id = analysis.child_scope(parent.scope_id, scope::kChildFunctionTag, f.range.start, f.range.end);
    return open(parent, f, scope::BlockRole::Function, id);
  }

  NameId id(std::string_view text) const { return context.name_id(text); }
};

// The instructions of a unit as "OPNAME operand" texts, label markers left out.
std::vector<std::string> stream(const Compiler& unit, size_t from = 0) {
  std::vector<std::string> out;
  // `from` counts positions in the raw list, label markers included, so it goes with the number
  // stream_size returns and not with the size of the text list.
  auto items = unit.assembler.linear_slice();
  for (size_t i = from; i < items.size(); ++i) {
    if (items[i].item_tag == assembler::ir::kLabelMarkerTag) continue;
    out.push_back(str_cat(assembler::ir::opcode_name(items[i].opcode), " ", items[i].operand));
  }
  return out;
}

// Label markers count too, so an unchanged size means that not even a label was added.
size_t stream_size(const Compiler& unit) { return unit.assembler.linear_slice().size(); }

using Lines = std::vector<std::string>;

// The same name `x` is resolved six times in one unit while the state around it changes step by
// step. Each change adds to the earlier ones, so the order of the steps is part of the test.
TEST(NameStateTest, TemporariesOfInlinedComprehensionsInTheModule) {
  Fixture f("x = 1\ny = [x for x in z]\n", PythonVersion::Py312);
  Compiler& m = *f.module;
  NameId x = f.id("x");
  ASSERT_TRUE(compile_name_op(m, "x"));
  // An active temporary with a slot turns the module's STORE_NAME and its load into fast
  // operations on slot 0.
  m.active_temporaries.insert(x);
  m.temporary_slots[x] = 0;
  ASSERT_TRUE(compile_name_op(m, "x"));
  ASSERT_TRUE(compile_name_load(m, "x"));
  // A name that is also backed by a cell is reached through the cell, so the deletion becomes
  // DELETE_DEREF.
  m.cell_backed_names.insert(x);
  ASSERT_TRUE(compile_name_op(m, "x", true));
  // A temporary marked as shadowing the cell wins over it, and the store is a fast one again.
  m.cell_shadowing_temporaries.insert(x);
  ASSERT_TRUE(compile_name_op(m, "x"));
  // Once the temporary is no longer active, the name falls back to STORE_NAME, although its slot
  // and both cell marks are still set.
  m.active_temporaries.remove(x);
  ASSERT_TRUE(compile_name_op(m, "x"));
  EXPECT_EQ(stream(m), (Lines{"STORE_NAME 0", "STORE_FAST 0", "LOAD_FAST 0", "DELETE_DEREF 0", "STORE_FAST 0",
                              "STORE_NAME 0"}));
}

// Three settings decide between the global form and the temporary: whether the name is global,
// whether the unit is a generator expression, and whether an inlined scope binds the name. The
// test changes the last two while the temporary with slot 2 stays active throughout.
TEST(NameStateTest, GeneratorExpressionGlobalKeepsItsGlobalForm) {
  Fixture f("def f():\n    return (g for y in z)\n", PythonVersion::Py313);
  const auto& def = f.statement(0).as<FunctionDef>();
  CompilerBox fn = f.open_function(*f.module, def);
  const Expr& genexp = *def.body[0]->as<Return>().value;
  // The generator expression is opened with the scope of the function around it, not with a child
  // scope of its own.
  CompilerBox ge = f.open(*fn, genexp, scope::BlockRole::Comprehension, fn->scope_id);
  ge->is_generator_expression_unit = true;
  NameId g = f.id("g");
  // The rest of the test means nothing unless the plan has `g` as a global here.
  ASSERT_TRUE(ge->global_names.contains(g));
  ge->active_temporaries.insert(g);
  ge->temporary_slots[g] = 2;
  ASSERT_TRUE(compile_name_op(*ge, "g"));  // global: the plan's form
  ge->inlined_scopes.push_back(NameSet());
  ge->inlined_scopes.back().insert(g);
  ASSERT_TRUE(compile_name_op(*ge, "g"));  // bound by an active comprehension: the temporary
  ge->inlined_scopes.clear();
  ge->is_generator_expression_unit = false;
  ASSERT_TRUE(compile_name_op(*ge, "g"));  // any other unit: the temporary
  EXPECT_EQ(stream(*ge), (Lines{"STORE_GLOBAL 0", "STORE_FAST 2", "STORE_FAST 2"}));
}

// No body is compiled: the calls stand in for it and drive the unit's knowledge of which locals
// are bound. `x` starts unbound, so its first load is checked. A store makes later loads plain,
// and a deletion brings the check back until the next store.
TEST(NameStateTest, DeletedLocalIsCheckedUntilStoredAgain) {
  Fixture f("def f():\n    x = 1\n    del x\n    return x\n", PythonVersion::Py314);
  CompilerBox fn = f.open_function(*f.module, f.statement(0).as<FunctionDef>());
  ASSERT_TRUE(compile_name_load(*fn, "x"));
  ASSERT_TRUE(compile_name_op(*fn, "x"));
  ASSERT_TRUE(compile_name_load(*fn, "x"));
  ASSERT_TRUE(compile_name_op(*fn, "x", true));
  ASSERT_TRUE(compile_name_load(*fn, "x"));
  ASSERT_TRUE(compile_name_op(*fn, "x"));
  ASSERT_TRUE(compile_name_load(*fn, "x"));
  EXPECT_EQ(stream(*fn), (Lines{"LOAD_FAST_CHECK 0", "STORE_FAST 0", "LOAD_FAST 0", "DELETE_FAST 0",
                                "LOAD_FAST_CHECK 0", "STORE_FAST 0", "LOAD_FAST 0"}));
}

// Asks four places for a variable they do not have: a function's locals, a function's closure, the
// module and a class. Every message must name the variable `q`, which is a local of g and
// therefore out of reach for f.
TEST(NameStateTest, ResolutionErrors) {
  Fixture f(
      "def f(a):\n    return a\n"
      "def g():\n    q = 1\n"
      "class C:\n    r = 1\n",
      PythonVersion::Py313);
  CompilerBox fn = f.open_function(*f.module, f.statement(0).as<FunctionDef>());
  size_t before = stream_size(*fn);
  auto store = compile_name_op(*fn, "q");
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("missing local variable `q`"), std::string::npos);

  auto slot = closure_variable_slot(*fn, f.id("q"));
  ASSERT_FALSE(slot);
  EXPECT_NE(slot.error().message().find("missing closure variable `q`"), std::string::npos);

  // The first unresolved variable stops the closure tuple before anything is emitted.
  NameId free[] = {f.id("a"), f.id("q")};
  EXPECT_FALSE(compile_closure_tuple(*fn, free));
  // Equal sizes show that the failed call left no partial closure behind in the unit.
  EXPECT_EQ(stream_size(*fn), before);

  auto module_slot = closure_variable_slot(*f.module, f.id("q"));
  ASSERT_FALSE(module_slot);
  EXPECT_NE(module_slot.error().message().find("module cannot provide closure variable `q`"), std::string::npos);

  const auto& c = f.statement(2).as<ClassDef>();
  // The class unit is put together by hand, as there is no helper for classes in Fixture. The name
  // is set because the message quotes it.
  auto cls = std::make_unique<Compiler>(f.context, UnitKind::Class);
  scope::UnitId layout = f.analysis.unit_for(&c, scope::BlockRole::Class);
  cls->scope_id = f.analysis.child_scope(scope::kModuleScope, scope::kChildClassTag, c.range.start, c.range.end);
  cls->block = f.analysis.unit(layout).block;
  cls->unit.name = "C";
  orchestration::install_namespace_plan(*cls, f.analysis.unit(layout));
  auto class_slot = closure_variable_slot(*cls, f.id("q"));
  ASSERT_FALSE(class_slot);
  // Both lists in the message are empty: `r` lives in the class namespace and takes no slot, and
  // the body uses no free variable.
  EXPECT_NE(class_slot.error().message().find(
                "class `C` cannot provide closure variable `q` (locals: []; free names: [])"),
            std::string::npos);
}

// The use of `__class__` in the method makes the class body own a cell of that name. It is the
// first and sole slot, so both lookups answer 0.
TEST(NameStateTest, ClassProvidesItsClassCellFromItsOwnSlots) {
  Fixture f("class C:\n    def m(self):\n        return __class__\n", PythonVersion::Py313);
  const auto& c = f.statement(0).as<ClassDef>();
  auto cls = std::make_unique<Compiler>(f.context, UnitKind::Class);
  scope::UnitId layout = f.analysis.unit_for(&c, scope::BlockRole::Class);
  cls->scope_id = f.analysis.child_scope(scope::kModuleScope, scope::kChildClassTag, c.range.start, c.range.end);
  cls->block = f.analysis.unit(layout).block;
  orchestration::install_namespace_plan(*cls, f.analysis.unit(layout));
  auto slot = closure_variable_slot(*cls, scope::well_known::kClass);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot.value(), 0u);
  auto physical = physical_closure_slot(*cls, scope::well_known::kClass);
  ASSERT_TRUE(physical);
  EXPECT_EQ(physical.value(), std::optional<uint32_t>(0));
  // The two lookups treat a missing variable differently: closure_variable_slot fails, while
  // physical_closure_slot succeeds with an empty value.
  auto absent = physical_closure_slot(*cls, f.id("m"));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent.value(), std::nullopt);
}

struct PrologueCase {
  const char* label;
  PythonVersion target;
  const char* source;
  // In the cases below, 0 goes with a GET_ITER ahead of the generator's start, 1 with a GET_AITER,
  // and 2 with no iterator step at all.
  uint8_t entry_kind;
  Lines expected;
};

TEST(NameStateTest, GeneratorExpressionPrologue) {
  // The sources differ in what the prologue must set up. An element that uses `a` from the
  // function needs COPY_FREE_VARS 1. A lambda that captures the loop variable needs MAKE_CELL 1,
  // as slot 0 holds the iterator passed in. In the 3.15 cases the iterator is obtained before
  // RETURN_GENERATOR, between two RESUME instructions.
  const PrologueCase cases[] = {
      {"3.15 sync", PythonVersion::Py315, "def f(a):\n    return (a + x for x in a)\n", 0,
       {"COPY_FREE_VARS 1", "RESUME 256", "LOAD_FAST 0", "GET_ITER 0", "RETURN_GENERATOR 0", "POP_TOP 0", "RESUME 0"}},
      {"3.15 async", PythonVersion::Py315, "async def f(a):\n    return (x async for x in a)\n", 1,
       {"RESUME 256", "LOAD_FAST 0", "GET_AITER 0", "RETURN_GENERATOR 0", "POP_TOP 0", "RESUME 0"}},
      {"3.14", PythonVersion::Py314, "def f(a):\n    return (a + x for x in a)\n", 2,
       {"COPY_FREE_VARS 1", "RETURN_GENERATOR 0", "POP_TOP 0", "RESUME 0"}},
      {"3.12 cell", PythonVersion::Py312, "def f(a):\n    return (lambda: x for x in a)\n", 2,
       {"MAKE_CELL 1", "RETURN_GENERATOR 0", "POP_TOP 0", "RESUME 0"}},
  };
  for (const PrologueCase& c : cases) {
    Fixture f(c.source, c.target);
    const auto& def = f.statement(0).as<FunctionDef>();
    CompilerBox fn = f.open_function(*f.module, def);
    const Expr& genexp = *def.body[0]->as<Return>().value;
    CompilerBox ge = f.open(*fn, genexp, scope::BlockRole::Comprehension, fn->scope_id);
    // The depth given by open is taken back, so that the prologue starts from an empty stack.
    ge->stack_depth = 0;
    definition::UnitPrologue prologue;
    prologue.entry_kind = c.entry_kind;
    prologue.entry_location = f.context.location_of(genexp);
    ASSERT_TRUE(definition::emit_unit_prologue(*ge, prologue)) << c.label;
    EXPECT_EQ(stream(*ge), c.expected) << c.label;
    // The label marking where the generator starts does not show in the text list, since stream
    // leaves markers out, so it is checked separately.
    EXPECT_TRUE(ge->generator_start_label.has_value()) << c.label;
  }
}

TEST(NameStateTest, AnnotationUnitShowsItsFormatParameterAsFormat) {
  Fixture f("def f(x: int): pass\n", PythonVersion::Py314);
  const auto& def = f.statement(0).as<FunctionDef>();
  // The same node is opened in its annotations role, which yields the unit for `x: int` and not
  // the one for the body.
  CompilerBox annotate = f.open(*f.module, def, scope::BlockRole::Annotations, scope::kModuleScope);
  EXPECT_EQ(resolve_unit_names(*annotate).texts, Lines{".format"});
  // The flag changes how the parameter is shown: the text loses its leading dot, while the id is
  // the well-known one for the format parameter.
  annotate->is_annotation_unit = true;
  UnitNames names = resolve_unit_names(*annotate);
  EXPECT_EQ(names.texts, Lines{"format"});
  EXPECT_EQ(names.ids, std::vector<NameId>{scope::well_known::kFormat});
}

// Only names the function itself evaluates are expected: `a`, the attribute `b`, `c`, the lambda's
// default `e` and the outermost iterable `i`. The names `k`, `g` and `h` belong to nested units,
// and `__debug__` is a constant. The number after the slash is 1 for the attribute and 0 for plain
// names.
TEST(NameStateTest, NamesOfFoldedExpressions) {
  Fixture f("def f(c):\n    return a.b(c, lambda d=e: k, (g for h in i), __debug__)\n", PythonVersion::Py313);
  const auto& def = f.statement(0).as<FunctionDef>();
  const Expr& value = *def.body[0]->as<Return>().value;
  std::vector<NameUse> uses;
  collect_name_uses(value, uses);
  Lines texts;
  for (const NameUse& use : uses) texts.push_back(str_cat(use.text, "/", static_cast<int>(use.kind)));
  EXPECT_EQ(texts, (Lines{"a/0", "b/1", "c/0", "e/0", "i/0"}));

  // The function's own local `c` stays out of its names table.
  CompilerBox fn = f.open_function(*f.module, def);
  ASSERT_TRUE(register_names_of_folded_expression(*fn, value));
  EXPECT_EQ(fn->names, (Lines{"a", "b", "e", "i"}));
}

TEST(NameStateTest, SmallQueries) {
  Fixture f("global g\ng = 1\nh = 2\n", PythonVersion::Py312);
  std::vector<std::string> texts = {"h", "g"};
  // The ids come back in the order of the input, not sorted.
  EXPECT_EQ(name_ids_from_list(f.context, texts), (std::vector<NameId>{f.id("h"), f.id("g")}));
  NameSet set;
  set.insert(f.id("g"));
  EXPECT_TRUE(names_all_in_set(f.context, {"g"}, set));
  EXPECT_FALSE(names_all_in_set(f.context, {"g", "h"}, set));
  // `g`, which the module declares global, is found unless it is in the list passed in. `h` has no
  // such declaration and is not found even with an empty list.
  EXPECT_EQ(name_in_sorted_tree(*f.module, {"h"}, "g"), std::optional<NameId>(f.id("g")));
  EXPECT_EQ(name_in_sorted_tree(*f.module, {"g"}, "g"), std::nullopt);
  EXPECT_EQ(name_in_sorted_tree(*f.module, {}, "h"), std::nullopt);
}

// An attribute on one line is located as a whole: `a.b` covers offsets 0 to 3. When it spans
// lines, just the attribute name counts. Here the second statement starts at offset 8 and `c` lies
// at 13, so the pair is 13 and 14.
TEST(NameStateTest, AttributeLocationPair) {
  Fixture f("a.b = 1\n(a\n .c) = 2\n", PythonVersion::Py313);
  const auto& one_line = f.statement(0).as<Assign>().targets[0]->as<Attribute>();
  const auto& two_lines = f.statement(1).as<Assign>().targets[0]->as<Attribute>();
  EXPECT_EQ(node_location_pair(*f.module, one_line), std::make_pair(0u, 3u));
  EXPECT_EQ(node_location_pair(*f.module, two_lines),
            std::make_pair(two_lines.attr.range.start, two_lines.attr.range.end));
  // Ties the offsets to the text, so that the comparison above cannot pass with a range that
  // points elsewhere.
  EXPECT_EQ(f.source.substr(two_lines.attr.range.start, 1), "c");
}

}  // namespace
}  // namespace tulo::compiler::symbol
