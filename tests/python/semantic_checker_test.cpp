/*
 * Checks the semantic syntax checker by handing it small trees built by hand and comparing what it
 * reports. Trees makes the nodes, check_statement or check_expression inspects one of them, and
 * the errors land in a FakeContext, whose plain fields decide what the checker is told about its
 * surroundings. CheckerState is passed by reference from call to call, so the order of checks
 * within a test matters wherever the place of __future__ imports is concerned. The first test
 * needs no tree: it builds error values directly and compares their wording.
 */
#include "python/semantic_checker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python/builder.h"
#include "python/clone.h"

namespace tulo::python {
namespace {

using K = SemanticErrorKind;

// Each row is turned into an error value and its text compared in full, so any change of wording
// in message() has to be matched here. Kinds with several wordings have several rows.
TEST(SemanticChecker, MessagesOfEveryKind) {
  struct Case {
    K kind;
    // Index that picks one wording within a kind. For InvalidTypeParamExpression, 0 gives "yield
    // expression", 1 "named expression" and 2 "await expression"; kinds with a single wording pass
    // 0.
    uint8_t word;
    // A second index, for kinds whose text varies in two places. LazyImportNotAllowed with word 1
    // and second_word 3 reads "lazy from ... import" and then "try/except blocks".
    uint8_t second_word;
    // Text inserted into the message as it stands: the key 'a' brings its own quotes, and the star
    // import's name brings its leading dots, as in "..m".
    const char* name;
    const char* message;
  } cases[] = {
      {K::LazyImportNotAllowed, 0, 1, "", "lazy import not allowed inside functions"},
      {K::LazyImportNotAllowed, 1, 3, "", "lazy from ... import not allowed inside try/except blocks"},
      {K::LazyImportNotAllowed, 0, 2, "", "lazy import not allowed inside classes"},
      {K::LazyImportStar, 0, 0, "", "lazy from ... import * is not allowed"},
      {K::LazyFutureImport, 0, 0, "", "lazy from __future__ import is not allowed"},
      {K::LateFutureImport, 0, 0, "", "__future__ imports must be at the top of the file"},
      {K::WalrusInComprehensionIterable, 0, 0, "",
       "assignment expression cannot be used in a comprehension iterable expression"},
      {K::WalrusInClassComprehension, 0, 0, "",
       "assignment expression within a comprehension cannot be used in a class body"},
      {K::WalrusRebindsComprehensionVariable, 0, 0, "",
       "assignment expression cannot rebind comprehension variable"},
      {K::DuplicateTypeParameter, 0, 0, "", "duplicate type parameter"},
      {K::MultipleCaseAssignment, 0, 0, "x", "multiple assignments to name `x` in pattern"},
      {K::MultipleStarredInPattern, 0, 0, "", "multiple starred names in sequence pattern"},
      {K::IrrefutableCaseNotLast, 0, 0, "x", "name capture `x` makes remaining patterns unreachable"},
      {K::IrrefutableCaseNotLast, 0, 0, "", "wildcard makes remaining patterns unreachable"},
      {K::InvalidStarredTarget, 0, 0, "", "starred assignment target must be in a list or tuple"},
      {K::WriteToDebug, 0, 0, "", "cannot assign to `__debug__`"},
      {K::WriteToDebug, 1, 0, "", "cannot delete `__debug__` on Python 3.13 (syntax was removed in 3.9)"},
      {K::InvalidTypeParamExpression, 0, 0, "", "yield expression cannot be used within a TypeVar bound"},
      {K::InvalidTypeParamExpression, 1, 4, "", "named expression cannot be used within a type annotation"},
      {K::InvalidTypeParamExpression, 2, 6, "", "await expression cannot be used within a type alias"},
      {K::InvalidTypeParamExpression, 0, 2, "", "yield expression cannot be used within a TypeVarTuple default"},
      {K::DuplicateMatchKey, 0, 0, "'a'", "mapping pattern checks duplicate key `'a'`"},
      {K::DuplicateMatchClassAttribute, 0, 0, "x", "attribute name `x` repeated in class pattern"},
      {K::LoadBeforeGlobalDeclaration, 0, 0, "x", "name `x` is used prior to global declaration"},
      {K::LoadBeforeNonlocalDeclaration, 0, 0, "x", "name `x` is used prior to nonlocal declaration"},
      {K::InvalidStarExpression, 0, 0, "", "Starred expression cannot be used here"},
      {K::AsyncComprehensionInSyncComprehension, 0, 0, "",
       "cannot use an asynchronous comprehension inside of a synchronous comprehension on Python "
       "3.13 (syntax was added in 3.11)"},
      {K::OutsideFunction, 0, 0, "", "`yield` statement outside of a function"},
      {K::OutsideFunction, 1, 0, "", "`yield from` statement outside of a function"},
      {K::OutsideFunction, 2, 0, "", "`await` statement outside of a function"},
      {K::ReturnOutsideFunction, 0, 0, "", "`return` statement outside of a function"},
      {K::AwaitOutsideAsyncFunction, 0, 0, "", "`await` outside of an asynchronous function"},
      {K::AwaitOutsideAsyncFunction, 1, 0, "", "`async for` outside of an asynchronous function"},
      {K::AwaitOutsideAsyncFunction, 2, 0, "", "`async with` outside of an asynchronous function"},
      {K::AwaitOutsideAsyncFunction, 3, 0, "", "asynchronous comprehension outside of an asynchronous function"},
      {K::DuplicateParameter, 0, 0, "a", "Duplicate parameter \"a\""},
      {K::DuplicateKeywordArgument, 0, 0, "a", "Duplicate keyword argument `a`"},
      {K::NonlocalAtModuleLevel, 0, 0, "", "nonlocal declaration not allowed at module level"},
      {K::NonlocalAndGlobal, 0, 0, "x", "name `x` is nonlocal and global"},
      {K::AnnotatedGlobal, 0, 0, "x", "annotated name `x` can't be global"},
      {K::AnnotatedNonlocal, 0, 0, "x", "annotated name `x` can't be nonlocal"},
      {K::YieldFromInAsyncFunction, 0, 0, "",
       "`yield from` statement in async function; use `async for` instead"},
      {K::ImportStarNotAtModuleLevel, 0, 0, "..m", "`from ..m import *` only allowed at module level"},
      {K::MultipleStarredInAssignment, 0, 0, "", "Two starred expressions in assignment"},
      {K::FutureFeatureNotDefined, 0, 0, "braces", "Future feature `braces` is not defined"},
      {K::BreakOutsideLoop, 0, 0, "", "`break` outside loop"},
      {K::ContinueOutsideLoop, 0, 0, "", "`continue` outside loop"},
      {K::GlobalParameter, 0, 0, "x", "name `x` cannot refer to a parameter and a global variable"},
      {K::NonlocalParameter, 0, 0, "x", "name `x` cannot refer to a parameter and a nonlocal variable"},
      {K::DifferentOrPatternBindings, 0, 0, "", "alternative patterns bind different names"},
      {K::NonlocalWithoutBinding, 0, 0, "x", "no binding for nonlocal `x` found"},
      {K::TypeParameterDefaultOrder, 0, 0, "U",
       "non default type parameter `U` follows default type parameter"},
      {K::ReturnWithValueInAsyncGenerator, 0, 0, "", "`return` with value in async generator"},
  };
  // One flag per kind, indexed by the enum's numeric value, which therefore has to stay below
  // kSemanticErrorKindCount.
  bool covered[kSemanticErrorKindCount] = {};
  for (const Case& c : cases) {
    // The version is fixed because some messages print it: the __debug__ deletion row expects "on
    // Python 3.13". The range plays no part in the text, so an empty one will do.
    SemanticSyntaxError error{c.kind, c.word, c.second_word, c.name, TextRange{}, PythonVersion::Py313};
    EXPECT_EQ(error.message(), c.message);
    covered[static_cast<int>(c.kind)] = true;
  }
  // Makes the table exhaustive: a kind added to the enum and its count fails here, with its number
  // printed, until it gets a row above.
  for (int k = 0; k < kSemanticErrorKindCount; ++k) EXPECT_TRUE(covered[k]) << "kind " << k;
}

// A context whose answers the test sets, recording what the checker reports.
struct FakeContext : SemanticSyntaxContext {
  // Copied into reported errors as their target, and printed by version-dependent messages, so a
  // test that expects a certain version in the text sets this first.
  PythonVersion version = PythonVersion::Py315;
  // The scope flags are independent of each other. A test that moves from module to function has
  // to clear this one as well as set the other.
  bool module = true;
  bool function = false;
  bool class_scope = false;
  bool loop = false;
  LazyImportPlace lazy_place = LazyImportPlace::Allowed;
  std::vector<SemanticSyntaxError> errors;

  PythonVersion target() const override { return version; }
  std::string_view source() const override { return {}; }
  bool in_module_scope() const override { return module; }
  bool in_function_scope() const override { return function; }
  bool in_class_scope() const override { return class_scope; }
  bool in_loop_context() const override { return loop; }
  // This answer and the next two are constants, so no test here can exercise an async context, a
  // generator scope or a bound parameter without first turning them into fields.
  bool in_async_context() const override { return false; }
  bool in_generator_scope() const override { return false; }
  bool is_bound_parameter(std::string_view) const override { return false; }
  LazyImportPlace lazy_import_place() const override { return lazy_place; }
  // Errors are kept in the order of reporting, which the tests rely on when they index into the
  // vector or compare whole lists.
  void report_semantic_error(SemanticSyntaxError error) override {
    errors.push_back(std::move(error));
  }

  // Returns the texts and empties the list, so each call sees just what was reported since the
  // last one. A test that needs a range or a kind must read errors before calling this.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : errors) out.push_back(e.message());
    errors.clear();
    return out;
  }
};

// Owns the arena together with the builder that allocates from it. The arena is declared first
// because the builder is initialised with it, and nodes are usable only while this object lives.
struct Trees {
  AstArena arena;
  AstBuilder b{arena};
  uint32_t pos = 0;
  // Gives every call a new range: the first is 10 to 15, the second 20 to 25. No two overlap, so
  // an equal range identifies one node. Nested calls in an argument list may run in any order, so
  // tests compare against a node's own range instead of fixed numbers.
  TextRange r() {
    pos += 10;
    return TextRange{pos, pos + 5};
  }
  // The level is the number of leading dots: module "m" with level 2 stands for `from ..m import`.
  // An empty module name leaves the node's module unset.
  ImportFrom* import_from(std::string_view module, std::initializer_list<std::string_view> names,
                          uint32_t level = 0, bool lazy = false) {
    auto* n = b.make<ImportFrom>(r());
    if (!module.empty()) n->module = b.identifier(module, r());
    std::vector<Alias*> aliases;
    for (std::string_view name : names) {
      auto* alias = b.make<Alias>(r());
      // The name shares its alias's range, as there is no `as` part to make the alias longer.
      alias->name = b.identifier(name, alias->range);
      aliases.push_back(alias);
    }
    n->names = b.list(std::span<Alias* const>(aliases));
    n->level = level;
    n->is_lazy = lazy;
    return n;
  }
  Stmt* docstring() { return b.expr_stmt(r(), b.string_literal(r(), "doc")); }
  Stmt* assign() { return b.assign(r(), {b.name(r(), "x", ExprContext::Store)}, b.int_literal(r(), 1)); }
};

TEST(SemanticChecker, FutureImportsOnlyAtTheTop) {
  Trees t;
  FakeContext context;
  CheckerState state = 0;
  // Captures state by reference, so successive calls behave like successive statements of one
  // module, while the drained context keeps each statement's messages apart.
  auto check = [&](const Stmt& s) {
    check_statement(s, context, state);
    return context.messages();
  };
  using Messages = std::vector<std::string>;
  EXPECT_EQ(check(*t.docstring()), Messages{});
  // Only the unknown feature is reported; "annotations" in the same statement passes. The next
  // check shows that this error does not close the zone for later __future__ imports.
  EXPECT_EQ(check(*t.import_from("__future__", {"annotations", "braces"})),
            Messages{"Future feature `braces` is not defined"});
  EXPECT_EQ(check(*t.import_from("__future__", {"division"})), Messages{});
  EXPECT_NE(state, 0) << "the checker keeps the zone in its state";
  // A second string is no docstring: it ends the zone.
  EXPECT_EQ(check(*t.docstring()), Messages{});
  auto* late = t.import_from("__future__", {"annotations"});
  EXPECT_EQ(check(*late), Messages{"__future__ imports must be at the top of the file"});

  // A fresh module: an ordinary statement first ends the zone at once.
  state = 0;
  EXPECT_EQ(check(*t.assign()), Messages{});
  EXPECT_EQ(check(*t.import_from("__future__", {"annotations"})),
            Messages{"__future__ imports must be at the top of the file"});

  // `from .__future__ import braces` handed over without its module name: no future import.
  state = 0;
  // "braces" is chosen because it would be reported as undefined if this were taken for a future
  // import, so an empty result proves that it was not.
  auto* relative = t.import_from("__future__", {"braces"}, 1);
  AstArena copies(t.arena);
  EXPECT_EQ(check(*AstCloner(copies).clone_import_from_without_module(*relative)), Messages{});
  // The range of an unknown feature is its alias.
  state = 0;
  auto* unknown = t.import_from("__future__", {"nope"});
  // Calls the checker directly, since the lambda would drain the errors and lose the range, kind
  // and target examined below.
  check_statement(*unknown, context, state);
  // An ASSERT, because the lines after it index errors[0] and must not run on an empty vector.
  ASSERT_EQ(context.errors.size(), 1u);
  EXPECT_EQ(context.errors[0].range, unknown->names[0]->range);
  EXPECT_EQ(context.errors[0].kind, K::FutureFeatureNotDefined);
  EXPECT_EQ(context.errors[0].target, PythonVersion::Py315);
}

TEST(SemanticChecker, StatementChecksAskTheContext) {
  Trees t;
  FakeContext context;
  CheckerState state = 0;
  using Messages = std::vector<std::string>;
  auto check = [&](const Stmt& s) {
    check_statement(s, context, state);
    return context.messages();
  };
  // The same three nodes are checked before and after the flags change, so the different results
  // can come only from the context's answers.
  auto* ret = t.b.make<Return>(t.r());
  auto* brk = t.b.make<Break>(t.r());
  auto* cont = t.b.make<Continue>(t.r());
  EXPECT_EQ(check(*ret), Messages{"`return` statement outside of a function"});
  EXPECT_EQ(check(*brk), Messages{"`break` outside loop"});
  EXPECT_EQ(check(*cont), Messages{"`continue` outside loop"});
  context.function = true;
  context.module = false;
  context.loop = true;
  EXPECT_EQ(check(*ret), Messages{});
  EXPECT_EQ(check(*brk), Messages{});
  EXPECT_EQ(check(*cont), Messages{});

  // Star imports outside the module scope, lazy imports where the context forbids them.
  EXPECT_EQ(check(*t.import_from("m", {"*"}, 2)),
            Messages{"`from ..m import *` only allowed at module level"});
  context.lazy_place = LazyImportPlace::Function;
  auto* lazy_import = t.b.make<Import>(t.r());
  lazy_import->is_lazy = true;
  EXPECT_EQ(check(*lazy_import), Messages{"lazy import not allowed inside functions"});
  // Back in module scope, so that the star import below is not also reported for standing outside
  // it.
  context.module = true;
  context.lazy_place = LazyImportPlace::TryExcept;
  // One statement can break two rules; the forbidden place is reported before the star. The
  // parentheses around the expected list keep its comma from splitting the macro's arguments.
  EXPECT_EQ(check(*t.import_from("m", {"*"}, 0, true)),
            (Messages{"lazy from ... import not allowed inside try/except blocks",
                      "lazy from ... import * is not allowed"}));
  context.lazy_place = LazyImportPlace::Allowed;
  // Statements checked earlier have moved the state on. Starting again at zero puts this import at
  // the top of a module, so being late cannot be a cause of the report.
  state = 0;
  EXPECT_EQ(check(*t.import_from("__future__", {"annotations"}, 0, true)),
            Messages{"lazy from __future__ import is not allowed"});
}

TEST(SemanticChecker, ParametersAndTypeParameters) {
  Trees t;
  FakeContext context;
  CheckerState state = 0;
  auto param = [&](std::string_view name) {
    return t.b.parameter_with_default(t.r(), t.b.parameter(t.r(), t.b.identifier(name, t.r())));
  };
  // def f[T, T, U = int, V](a, b, *, a): ...
  auto* def = t.b.make<FunctionDef>(t.r());
  def->parameters = t.b.make<Parameters>(t.r());
  def->parameters->args = t.b.list<ParameterWithDefault*>({param("a"), param("b")});
  // Kept in a variable for the range comparison below. The second "a" is keyword-only while the
  // first is positional, so the duplicate has to be found across parameter groups.
  auto* repeated = param("a");
  def->parameters->kwonlyargs = t.b.list<ParameterWithDefault*>({repeated});
  auto type_var = [&](std::string_view name, Expr* default_value = nullptr) {
    auto* tv = t.b.make<TypeVar>(t.r());
    tv->name = t.b.identifier(name, tv->range);
    tv->default_value = default_value;
    return tv;
  };
  def->type_params = t.b.make<TypeParams>(t.r());
  // Both are made ahead of the list so that the test can name the exact nodes to blame: the second
  // T, not the first, and V, which has no default but follows `U = int`.
  auto* second_t = type_var("T");
  auto* late_v = type_var("V");
  def->type_params->items = t.b.list<TypeParam*>(
      {type_var("T"), second_t, type_var("U", t.b.name(t.r(), "int")), late_v});
  check_statement(*def, context, state);
  // All three errors come from a single call: type parameters first, then ordinary parameters. The
  // count also shows that nothing else in the definition is reported.
  ASSERT_EQ(context.errors.size(), 3u);
  EXPECT_EQ(context.errors[0].kind, K::DuplicateTypeParameter);
  EXPECT_EQ(context.errors[0].range, second_t->range);
  EXPECT_EQ(context.errors[1].message(),
            "non default type parameter `V` follows default type parameter");
  EXPECT_EQ(context.errors[1].range, late_v->range);
  EXPECT_EQ(context.errors[2].message(), "Duplicate parameter \"a\"");
  // The error covers the inner parameter, not the ParameterWithDefault wrapped around it, which
  // has a different range here.
  EXPECT_EQ(context.errors[2].range, repeated->parameter->range);

  // lambda x, *x: 0 through the expression check.
  auto* lambda = t.b.make<Lambda>(t.r());
  lambda->parameters = t.b.make<Parameters>(t.r());
  lambda->parameters->args = t.b.list<ParameterWithDefault*>({param("x")});
  // The starred parameter is a bare Parameter without a default wrapper, so the duplicate check
  // has to compare names held in two different node types.
  lambda->parameters->vararg = t.b.parameter(t.r(), t.b.identifier("x", t.r()));
  lambda->body = t.b.int_literal(t.r(), 0);
  check_expression(*lambda, context, state);
  // The three errors of the function definition were read but not drained, so they are still in
  // the list. The lambda's error was added last, hence back().
  EXPECT_EQ(context.messages().back(), "Duplicate parameter \"x\"");
}

TEST(SemanticChecker, ExpressionChecks) {
  Trees t;
  FakeContext context;
  // Differs from the context's default so that the deletion message below, which must say 3.12,
  // proves that the version comes from the context.
  context.version = PythonVersion::Py312;
  CheckerState state = 0;
  using Messages = std::vector<std::string>;
  auto check = [&](const Expr& e) {
    check_expression(e, context, state);
    return context.messages();
  };
  EXPECT_EQ(check(*t.b.name(t.r(), "__debug__", ExprContext::Store)),
            Messages{"cannot assign to `__debug__`"});
  EXPECT_EQ(check(*t.b.name(t.r(), "__debug__", ExprContext::Del)),
            Messages{"cannot delete `__debug__` on Python 3.12 (syntax was removed in 3.9)"});
  // With no context argument the name is a load, and reading `__debug__` is allowed; only the
  // store and the delete above are errors.
  EXPECT_EQ(check(*t.b.name(t.r(), "__debug__")), Messages{});
  // [*a, *b] = ... versus a load of the same display.
  auto* stores = t.b.list_display(t.r(), {t.b.starred(t.r(), t.b.name(t.r(), "a")),
                                          t.b.starred(t.r(), t.b.name(t.r(), "b"))},
                                  ExprContext::Store);
  EXPECT_EQ(check(*stores), Messages{"Two starred expressions in assignment"});
  // Changes the same node in place: two starred elements are an error only when the list is an
  // assignment target, and fine when it is a value such as `[*a, *b]`.
  stores->ctx = ExprContext::Load;
  EXPECT_EQ(check(*stores), Messages{});
  auto* yield = t.b.make<Yield>(t.r());
  EXPECT_EQ(check(*yield), Messages{"`yield` statement outside of a function"});
  // Moves the same yield node into a function, where it is accepted without a message.
  context.module = false;
  context.function = true;
  EXPECT_EQ(check(*yield), Messages{});
}

}  // namespace
}  // namespace tulo::python
