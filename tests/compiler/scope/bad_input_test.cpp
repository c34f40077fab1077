// Scope analysis on inputs built to hurt: nesting too deep to analyse is an error, deep but
// acceptable nesting and very long name lists are analysed in linear time, nothing crashes.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cli/thread_pool.h"
#include "common/str_cat.h"
#include "compiler/scope/module_analysis.h"
#include "python/builder.h"
#include "target/mod.h"

namespace tulo::compiler::scope {
namespace {

using namespace python;

// Runs `body` on a thread with a stack as large as the compile workers'.
void on_big_stack(const std::function<void()>& body) {
  ASSERT_TRUE(cli::run_on_stack(size_t{512} << 20, body).ok());
}

Module* module_of(AstBuilder& b, std::vector<Stmt*> body) {
  auto* m = b.make<Module>(TextRange{0, 1});
  m->body = b.list(std::span<Stmt* const>(body));
  return m;
}

// x = a + a + ... (left-nested, `depth` operators).
Module* deep_sum(AstBuilder& b, uint32_t depth) {
  Expr* e = b.name(TextRange{0, 1}, "a");
  for (uint32_t i = 0; i < depth; ++i) e = b.bin_op(TextRange{0, 1}, e, Operator::Add, b.name(TextRange{0, 1}, "a"));
  return module_of(b, {b.assign(TextRange{0, 1}, {b.name(TextRange{0, 1}, "x", ExprContext::Store)}, e)});
}

// x = lambda: lambda: ... c
Module* deep_lambdas(AstBuilder& b, uint32_t depth) {
  Expr* e = b.name(TextRange{0, 1}, "c");
  for (uint32_t i = 0; i < depth; ++i) {
    auto* lambda = b.make<Lambda>(TextRange{0, 1});
    lambda->body = e;
    e = lambda;
  }
  return module_of(b, {b.assign(TextRange{0, 1}, {b.name(TextRange{0, 1}, "x", ExprContext::Store)}, e)});
}

TEST(ScopeBadInput, NestingPastTheLimitIsAnErrorNotACrash) {
  on_big_stack([] {
    AstArena arena;
    AstBuilder b(arena);
    auto result = analyze_module(*deep_sum(b, target::max_nesting_depth(PythonVersion::Py314) + 1000), PythonVersion::Py314);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), CompileError::Kind::InvalidSyntax);
    EXPECT_EQ(result.error().text(), target::nesting_refusal(PythonVersion::Py314));
  });
}

TEST(ScopeBadInput, DeepButAcceptedNestingIsAnalysed) {
  on_big_stack([] {
    AstArena arena;
    AstBuilder b(arena);
    const AnalysisOptions layout{.code_units = true};
    auto sum = analyze_module(*deep_sum(b, 9000), PythonVersion::Py313, layout);
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(sum.value().units.units.size(), 1u);
    // CPython's parser takes lambdas nested some 2900 deep; their qualified names alone grow
    // with the square of the depth.
    auto lambdas = analyze_module(*deep_lambdas(b, 1500), PythonVersion::Py313, layout);
    ASSERT_TRUE(lambdas.ok());
    const ModuleAnalysis& a = lambdas.value();
    ASSERT_EQ(a.units.units.size(), 1501u);
    const CodeUnit& innermost = a.units.units.back();
    EXPECT_EQ(innermost.freevars.size(), 0u);
    EXPECT_EQ(innermost.qualname.size(), 1500 * std::string_view("<lambda>.<locals>.").size() -
                                             std::string_view(".<locals>.").size());
  });
}

TEST(ScopeBadInput, LongNameListsAreLinear) {
  constexpr uint32_t kNames = 30000;
  AstArena arena;
  AstBuilder b(arena);
  // def f(p0, ..., pN): global g0, ..., gN; l0 = p0 ... ; class C: __v0 = 0 ...
  std::vector<ParameterWithDefault*> params;
  std::vector<Stmt*> body;
  std::vector<Identifier> globals;
  std::vector<Stmt*> class_body;
  for (uint32_t i = 0; i < kNames; ++i) {
    TextRange r{0, 1};
    params.push_back(b.parameter_with_default(r, b.parameter(r, b.identifier(str_cat("p", i), r))));
    globals.push_back(b.identifier(str_cat("g", i), r));
    body.push_back(b.assign(r, {b.name(r, str_cat("l", i), ExprContext::Store)}, b.name(r, str_cat("p", i))));
    class_body.push_back(b.assign(r, {b.name(r, str_cat("__v", i), ExprContext::Store)}, b.name(r, str_cat("g", i))));
  }
  auto* global = b.make<Global>(TextRange{0, 1});
  global->names = b.list(std::span<const Identifier>(globals));
  body.insert(body.begin(), global);
  auto* def = b.make<FunctionDef>(TextRange{0, 10});
  def->name = b.identifier("f", TextRange{0, 1});
  def->parameters = b.empty_parameters();
  def->parameters->args = b.list(std::span<ParameterWithDefault* const>(params));
  def->body = b.list(std::span<Stmt* const>(body));
  auto* cls = b.make<ClassDef>(TextRange{10, 20});
  cls->name = b.identifier("C", TextRange{10, 11});
  cls->body = b.list(std::span<Stmt* const>(class_body));
  Module* m = module_of(b, {def, cls});

  auto start = std::chrono::steady_clock::now();
  auto result = analyze_module(*m, PythonVersion::Py313, AnalysisOptions{.scope_records = true});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.ok());
  const ModuleAnalysis& a = result.value();
  const CodeUnit& f = a.unit(a.scope(ScopeId::from_raw(2)).unit);
  EXPECT_EQ(f.argcount, kNames);
  EXPECT_EQ(f.varnames.size(), 2 * kNames);
  EXPECT_EQ(a.scope(ScopeId::from_raw(2)).kind.function()->global_ids.size(), kNames);
  EXPECT_EQ(a.scope(ScopeId::from_raw(3)).kind.class_scope()->local_ids.size(), kNames);
  EXPECT_TRUE(a.scope(ScopeId::from_raw(3)).kind.class_scope()->mangled_binding_ids.contains(a.interner.lookup("_C__v7")));
  // Hundreds of thousands of names: well under a second when the work is linear.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 10);
}

// Each `return` in a `try` body compiles the `finally` bodies it leaves: nesting them with
// returns everywhere multiplies the copies. The analysis walks each body once.
TEST(ScopeBadInput, NestedFinallyBodiesAreWalkedOnce) {
  AstArena arena;
  AstBuilder b(arena);
  TextRange r{0, 1};
  Stmt* inner = b.make<Return>(r);
  for (int level = 0; level < 40; ++level) {
    auto* t = b.make<Try>(r);
    auto* ret = b.make<Return>(r);
    ret->value = b.name(r, str_cat("v", level));
    t->body = b.list<Stmt*>({inner, ret});
    t->finalbody = b.list<Stmt*>({b.make<Return>(r), b.assign(r, {b.name(r, str_cat("f", level), ExprContext::Store)},
                                                              b.name(r, "x"))});
    inner = t;
  }
  auto* def = b.make<FunctionDef>(TextRange{0, 10});
  def->name = b.identifier("f", r);
  def->parameters = b.empty_parameters();
  def->body = b.list<Stmt*>({inner});
  auto result = analyze_module(*module_of(b, {def}), PythonVersion::Py314, AnalysisOptions{.code_units = true});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().unit(UnitId::from_raw(1)).varnames.size(), 40u);
}

}  // namespace
}  // namespace tulo::compiler::scope
