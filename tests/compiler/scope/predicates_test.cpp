// Expression and statement shape predicates, on small cases (tests/data/scope/shapes).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "compiler/scope/module_analysis.h"
#include "compiler/scope/predicates.h"
#include "scope_test_support.h"

namespace tulo::compiler::scope {
namespace {

using namespace python;

struct Shapes {
  testing::ParsedModule expressions = testing::parse_file(testing::shapes_path("expressions.py"));
  testing::ParsedModule statements = testing::parse_file(testing::shapes_path("statements.py"));


  // The expression on line `n` after the header (1-based).
  const Expr& expr(uint32_t n) const { return *expressions.module->body[n - 1]->as<ExprStmt>().value; }
  // The text of that expression, for messages.
  std::string text(uint32_t n) const {
    const Expr& e = expr(n);
    return expressions.source.substr(e.range.start, e.range.length());
  }
  // The body of `def cN():`.
  const StmtList& body(uint32_t n) const { return statements.module->body[n]->as<FunctionDef>().body; }
};

const Shapes& shapes() {
  static const Shapes s;
  return s;
}

template <typename F>
bool ask(F&& f, const Expr& e) {
  bool found = false;
  f(found, e);
  return found;
}

TEST(ExpressionShapes, FamilyMembersByCase) {
  struct Row {
    uint32_t line;
    // vetoes 3.12, vetoes 3.14, comprehension, generator, branching, branching kinds,
    // await or yield from, chained compare, suspension, complex operand
    const char* answers;
  };
  // One character per member: 1 true, 0 false.
  const Row rows[] = {
      {1, "0000000001"},  {2, "0000110101"},  {3, "0000110101"},  {4, "0000000001"},  {5, "0000100001"},
      {6, "0000000101"},  {7, "0010100001"},  {8, "0010100001"},  {9, "0001100001"},  {10, "0010100001"},
      {11, "0000000001"}, {12, "0011100001"}, {13, "0010101011"}, {14, "0001100011"}, {15, "0000001011"},
      {16, "0000000011"}, {17, "0000001011"}, {18, "0000000011"}, {19, "1000000000"}, {20, "1000000000"},
      {21, "1000000001"}, {22, "0000000000"}, {23, "0100000001"}, {24, "0100000001"}, {25, "0100000001"},
      {26, "1100000001"}, {27, "0000000001"}, {28, "0000000001"}, {29, "1000000001"}, {30, "0101100001"},
      {31, "0000000000"}, {32, "0000000000"}, {33, "0000000001"}, {34, "0000000001"}, {35, "0000110001"},
      {36, "1000110001"}, {37, "0000000000"},
  };
  const Shapes& s = shapes();
  for (const Row& row : rows) {
    const Expr& e = s.expr(row.line);
    bool got[10] = {
        ask([](bool& f, const Expr& x) { expr_vetoes_folding(f, PythonVersion::Py312, x); }, e),
        ask([](bool& f, const Expr& x) { expr_vetoes_folding(f, PythonVersion::Py314, x); }, e),
        ask(expr_contains_comprehension, e),
        ask(expr_contains_generator_expression, e),
        ask(contains_branching::visit_expr, e),
        ask(expr_contains_branching_kinds, e),
        ask(expr_contains_await_or_yield_from, e),
        ask(expr_contains_chained_compare, e),
        ask(expr_has_suspension_operand, e),
        ask(expr_contains_complex_operand, e),
    };
    std::string answers;
    for (bool b : got) answers.push_back(b ? '1' : '0');
    EXPECT_EQ(answers, row.answers) << s.text(row.line);
  }
}

TEST(ExpressionShapes, AwaitYieldAndAsyncGenerators) {
  struct Row {
    uint32_t line;
    bool await;
    bool async_generator;  // checked only for generator expressions
    bool yield;
  };
  const Row rows[] = {
      {38, true, false, false},   // [x async for x in y]
      {39, false, true, false},   // (x async for x in y)
      {14, false, true, false},   // (await x for x in y)
      {40, true, false, false},   // (x for x in await a)
      {41, false, true, false},   // (x for x in a for y in await b)
      {42, false, false, false},  // lambda: await x
      {15, true, false, false},   // lambda a=await x: a
      {43, true, false, true},    // await (yield x)
      {44, true, false, true},    // (yield await x)
      {45, false, false, false},  // {**d for d in ds}
      {18, false, false, false},  // lambda: (yield)
  };
  const Shapes& s = shapes();
  for (const Row& row : rows) {
    const Expr& e = s.expr(row.line);
    EXPECT_EQ(ask(expression_contains_await, e), row.await) << s.text(row.line);
    if (const GeneratorExp* g = e.if_is<GeneratorExp>()) {
      EXPECT_EQ(comprehension_contains_await(*g), row.async_generator) << s.text(row.line);
    }
    YieldSearch search;
    expression_contains_yield(search, e);
    EXPECT_EQ(search.found, row.yield) << s.text(row.line);
  }
  YieldSearch with_defaults{false, true};
  expression_contains_yield(with_defaults, s.expr(61));  // lambda a=(yield): a
  EXPECT_TRUE(with_defaults.found);
  YieldSearch without_defaults;
  expression_contains_yield(without_defaults, s.expr(61));
  EXPECT_FALSE(without_defaults.found);
}

TEST(ExpressionShapes, BuiltinCallsCompiledInline) {
  struct Row {
    uint32_t line;
    const char* py313;
    const char* py314;
    const char* py315;
  };
  const Row rows[] = {
      {46, "", "all", "all"},      {47, "", "", "list"},  {48, "", "all", "all"}, {49, "", "", ""},
      {50, "", "", ""},            {51, "", "", ""},      {52, "", "", ""},       {53, "", "", ""},
      {54, "", "", "set"},         {55, "", "tuple", "tuple"},
  };
  const Shapes& s = shapes();
  for (const Row& row : rows) {
    const Call& call = s.expr(row.line).as<Call>();
    auto name = [&](PythonVersion v) { return std::string(optimizable_builtin_call(call, v).value_or("")); };
    EXPECT_EQ(name(PythonVersion::Py313), row.py313) << s.text(row.line);
    EXPECT_EQ(name(PythonVersion::Py314), row.py314) << s.text(row.line);
    EXPECT_EQ(name(PythonVersion::Py315), row.py315) << s.text(row.line);
  }
}

TEST(ExpressionShapes, LoopTailYieldsAndSimpleReferences) {
  const Shapes& s = shapes();
  const std::map<uint32_t, bool> yields = {{16, true}, {56, true}, {57, true}, {58, true}, {59, false},
                                           {60, true}, {18, false}, {61, true}};
  for (const auto& [line, expected] : yields) EXPECT_EQ(ask(loop_tail_contains_yield, s.expr(line)), expected) << s.text(line);
  const std::map<uint32_t, bool> references = {{37, true},  {62, true},  {63, true},  {64, true},  {65, true},
                                               {66, true},  {67, false}, {68, false}, {69, false}, {70, false},
                                               {71, false}};
  for (const auto& [line, expected] : references) EXPECT_EQ(is_simple_reference(s.expr(line)), expected) << s.text(line);
}

TEST(StatementShapes, ListMembersByCase) {
  struct Row {
    uint32_t case_number;
    // loop, return, async for, exit, try, jump out
    const char* answers;
  };
  const Row rows[] = {
      {0, "000000"},  {1, "100000"},  {2, "101000"}, {3, "000000"}, {4, "100010"}, {5, "000010"},
      {6, "000010"},  {7, "000000"},  {8, "100101"}, {9, "000100"}, {10, "000000"}, {11, "101000"},
      {27, "010111"}, {28, "010101"},
  };
  const Shapes& s = shapes();
  for (const Row& row : rows) {
    const StmtList& body = s.body(row.case_number);
    std::string answers;
    for (auto member : {body_contains_loop, body_contains_return, body_contains_async_for, body_contains_exit,
                        body_contains_try, body_contains_jump_out}) {
      bool found = false;
      member(found, body);
      answers.push_back(found ? '1' : '0');
    }
    EXPECT_EQ(answers, row.answers) << "case c" << row.case_number;
  }
}

TEST(StatementShapes, StatementMembersByCase) {
  const Shapes& s = shapes();
  auto on_list = [&](uint32_t c, auto member) {
    bool found = false;
    for (const Stmt* st : s.body(c)) {
      if (found) break;
      member(found, *st);
    }
    return found;
  };
  // Branching: boolean operations, chained comparisons and control statements; lambdas,
  // comprehensions, `try` and `async with` are not looked into.
  const std::map<uint32_t, bool> branching = {{12, true}, {13, false}, {14, false}, {15, false}, {16, true},
                                              {17, true}, {18, true},  {19, false}, {20, false}, {21, true},
                                              {22, false}};
  for (const auto& [c, expected] : branching) {
    bool found = false;
    for (const Stmt* st : s.body(c)) {
      bool is_skipped = st->is<Try>() || (st->is<With>() && st->as<With>().is_async);
      bool is_hit = st->is<If>() || st->is<Assert>() || (st->is<With>() && !is_skipped);
      if (is_hit) found = true;
      if (!is_skipped && !is_hit) body_contains_branching(found, *st);
    }
    EXPECT_EQ(found, expected) << "case c" << c;
  }
  const std::map<uint32_t, bool> awaits = {{23, true}, {24, false}, {25, false}, {26, true}};
  for (const auto& [c, expected] : awaits) EXPECT_EQ(on_list(c, body_contains_await), expected) << "case c" << c;

  // Returns before the first try/with of a list.
  auto return_outside = [&](uint32_t c) {
    bool found = false;
    bool stopped = false;
    for (const Stmt* st : s.body(c)) {
      if (stopped) break;
      if (st->is<Return>()) {
        found = true;
      } else if (st->is<Try>() || st->is<With>()) {
        stopped = true;
      } else {
        body_contains_return_outside_try_with(found, stopped, *st);
      }
    }
    return std::pair{found, stopped};
  };
  EXPECT_EQ(return_outside(27), (std::pair{true, true}));
  EXPECT_EQ(return_outside(28), (std::pair{false, true}));
  EXPECT_EQ(return_outside(29), (std::pair{false, true}));

  const std::map<uint32_t, bool> busy = {{30, false}, {31, true}, {32, true}, {33, true}, {34, false}, {35, false}};
  for (const auto& [c, expected] : busy) {
    bool found = false;
    list_ends_with_busy_handler(found, s.body(c));
    EXPECT_EQ(found, expected) << "case c" << c;
  }
}

TEST(StatementShapes, ReachableTupleCalls) {
  const std::map<uint32_t, bool> cases = {{36, true},  {37, false}, {38, false}, {39, false}, {40, true},
                                          {41, false}, {42, true},  {43, false}, {44, true},  {45, false},
                                          {46, true},  {47, false}, {48, true},  {49, false}, {50, true},
                                          {51, true},  {52, false}, {53, false}};
  for (const auto& [c, expected] : cases) {
    bool found = false;
    body_constant_scan(found, shapes().body(c));
    EXPECT_EQ(found, expected) << "case c" << c;
  }
}

TEST(StatementShapes, AnnotatedAssignmentsInNestedBodies) {
  const std::map<uint32_t, bool> cases = {{54, true}, {55, true}, {56, true}, {57, false}, {58, true}, {59, false}};
  // A definition handed over directly is entered: its body is searched.
  bool found = false;
  find_annotated_assignment(found, *shapes().body(57)[0]);
  EXPECT_TRUE(found);
  for (const auto& [c, expected] : cases) {
    bool found = false;
    for (const Stmt* st : shapes().body(c)) {
      // The callers skip definitions at the top of the list and look inside the rest.
      if (!st->is<FunctionDef>() && !st->is<ClassDef>() && !st->is<AnnAssign>()) find_annotated_assignment(found, *st);
    }
    EXPECT_EQ(found, expected) << "case c" << c;
  }
  EXPECT_TRUE(class_body_has_annotations(shapes().body(59)));  // `(x): int` at the top level
  EXPECT_FALSE(class_body_has_annotations(shapes().body(57)));  // only inside a nested class
}

// The neighbouring services, answered from the tree alone.
class FakeServices : public StatementRangeServices {
 public:
  explicit FakeServices(PythonVersion v) : v_(v) {}
  PythonVersion target() const override { return v_; }
  const Expr* condition_is_single_jump(const Expr& condition, bool) const override {
    const Expr* e = &condition;
    while (e->is<UnaryOp>() && e->as<UnaryOp>().op == UnaryOpKind::Not) e = e->as<UnaryOp>().operand;
    return e->is<BoolOp>() ? nullptr : e;
  }
  TextRange string_parts_summary(const FString& f) const override { return TextRange{f.range.start + 1, f.range.end}; }
  bool is_compile_time_constant(const Expr& e) const override { return e.is<UnaryOp>(); }
  TextRange node_location_pair(const Attribute& a) const override { return a.attr.range; }

 private:
  PythonVersion v_;
};

TEST(StatementShapes, StatementRanges) {
  testing::ParsedModule tree = testing::parse_file(testing::shapes_path("ranges.py"));
  const std::string& source = tree.source;
  struct Row {
    uint32_t index;
    const char* py313;
    const char* py314;
  };
  const Row rows[] = {
      {0, "b", "b"},             {1, "z", "z"},         {2, "[]", "[]"},   {3, "name", "name"},
      {4, "2", "2"},             {5, "b", "b"},         {6, "1", "1"},     {7, ":", ":"},
      {8, "range(3)", "range(3)"}, {9, "x", "x"},       {10, "x", "x"},    {11, "f(x)", "f(x)"},
      {12, "(\"doc\")", "(\"doc\")"}, {13, "(-1)", "-1"}, {14, "x.y: int = 1", "x.y: int = 1"},
  };
  for (PythonVersion v : {PythonVersion::Py313, PythonVersion::Py314}) {
    FakeServices services(v);
    for (const Row& row : rows) {
      TextRange r = statement_range_query(services, *tree.module->body[row.index]);
      EXPECT_EQ(source.substr(r.start, r.length()), v == PythonVersion::Py313 ? row.py313 : row.py314)
          << "statement " << row.index;
    }
  }
}

TEST(StatementShapes, GuardClauses) {
  testing::ParsedModule tree = testing::parse_file(testing::shapes_path("guards.py"));
  auto never_falls_through = [](const Stmt& s) { return s.is<Return>() || s.is<Raise>(); };
  // Each function holds one list: `if a: return` and then the candidate.
  const std::vector<bool> expected = {true, true, false, false, true, true, false, false};
  ASSERT_EQ(tree.module->body.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    bool state = false;
    std::vector<TextRange> found;
    for (const Stmt* st : tree.module->body[i]->as<FunctionDef>().body) {
      if (auto r = guard_clause_step(state, *st, never_falls_through)) found.push_back(*r);
    }
    EXPECT_EQ(found.size(), expected[i] ? 1u : 0u) << "function " << i;
  }
}

TEST(StatementShapes, CallsOfGlobalNames) {
  testing::CorpusModule m = testing::load_corpus_module("global_calls");
  ModuleAnalysis a = testing::analyze_corpus(m, PythonVersion::Py313);
  // The unit's plan: fast locals and cells by slot, free variables, names it loads as globals.
  auto view_of = [&](const CodeUnit& unit, NameSet& globals, FxHashMap<NameId, uint32_t>& locals,
                     FxHashMap<NameId, uint32_t>& closure) {
    uint32_t slot = 0;
    for (NameId v : unit.varnames) locals[v] = slot++;
    for (NameId c : unit.cellvars) closure[c] = slot++;
    for (NameId f : unit.freevars) closure[f] = slot++;
    for (const auto& [name, sym] : a.symbols.block(unit.block).symbols) {
      if (sym.scope == SymbolScope::GlobalExplicit || sym.scope == SymbolScope::GlobalImplicit) globals.insert(name);
    }
    return UnitNameView{&a.interner, true, &globals, &locals, &closure, false, nullptr};
  };
  struct Row {
    const char* function;
    std::vector<bool> answers;  // per expression statement of its body
  };
  const Row rows[] = {
      {"g", {true, true, false, true, false, true, true, false, true, true, false, true}},
      {"outer.<locals>.inner", {false, true}},
  };
  for (const Row& row : rows) {
    const CodeUnit* unit = nullptr;
    for (const CodeUnit& u : a.units.units) {
      if (u.qualname == row.function) unit = &u;
    }
    ASSERT_NE(unit, nullptr);
    NameSet globals;
    FxHashMap<NameId, uint32_t> locals;
    FxHashMap<NameId, uint32_t> closure;
    UnitNameView view = view_of(*unit, globals, locals, closure);
    std::vector<bool> got;
    for (const Stmt* st : a.symbols.block(unit->block).node->as<FunctionDef>().body) {
      if (!st->is<ExprStmt>()) continue;
      bool found = false;
      expr_calls_global_name(found, view, *st->as<ExprStmt>().value);
      got.push_back(found);
    }
    EXPECT_EQ(got, row.answers) << row.function;
  }
}

}  // namespace
}  // namespace tulo::compiler::scope
