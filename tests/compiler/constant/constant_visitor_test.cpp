/*
 * Walks small hand-built syntax trees as module or function code and checks which constant the
 * walk reports as the first one. A helper turns each outcome into text, either the constant's
 * description or the way the walk ended without one, so that expectations are plain strings. The
 * second half repeats the check on trees read from a fixture of CPython's own results: there a
 * walk that finds nothing is passed over, and a wrong constant fails.
 */
#include "compiler/constant/constant_visitor.h"

#include <gtest/gtest.h>

#include "tree_builder.h"

namespace tulo::compiler::constant {
namespace {

using testing::TreeBuilder;

constexpr PythonVersion k312 = PythonVersion::Py312;
constexpr PythonVersion k314 = PythonVersion::Py314;

// The two ends without a constant get a word each, so a test can tell a walk that gave up
// (stopped) from one that ran through the body and met none (exhausted).
std::string predict(PythonVersion target, python::StmtList body, bool precise = true, bool function = false) {
  TreeConstantVisitorUnit unit(target, function, false);
  Prediction p = fold_with_visitor(unit, body, nullptr, true, precise);
  switch (p.kind) {
    case PredictionKind::Found: return describe_constant(*p.value);
    case PredictionKind::Stopped: return "stopped";
    case PredictionKind::Exhausted: return "exhausted";
  }
  return "?";
}

TEST(FirstConstant, StatementsInCodeGenerationOrder) {
  TreeBuilder b;
  auto x = [&] { return b.name("x"); };
  EXPECT_EQ(predict(k312, b.statements({b.import_from(2)})), "int 2");
  EXPECT_EQ(predict(k312, b.statements({b.assign(x(), b.if_exp(b.name("a"), b.name("b"), b.integer(3)))})), "int 3");
  EXPECT_EQ(predict(k312, b.statements({b.assign(x(), b.call(b.name("f"), {b.name("a")}, {{"b", b.name("c")}}))})),
            "tuple(str 'b')");
  auto starred_call = [&] {
    return b.expr_stmt(b.call(b.name("f"), {b.starred(b.name("a"))}, {{"b", b.integer(1)}, {"c", b.integer(2)}}));
  };
  // For f(*a, b=1, c=2) 3.12 loads the values before one tuple of the keys, while 3.14 loads each
  // key ahead of its value, so the first constant changes from 1 to 'b'.
  EXPECT_EQ(predict(k312, b.statements({starred_call()})), "int 1");
  EXPECT_EQ(predict(k314, b.statements({starred_call()})), "str 'b'");
  // The target's subscript is evaluated before the value of an augmented assignment.
  EXPECT_EQ(predict(k312, b.statements({b.aug_assign(b.subscript(b.name("a"), b.integer(0)), b.integer(1))})),
            "int 0");
  // The walk gives up at the definition instead of passing over it and reporting the 1 that
  // follows.
  EXPECT_EQ(predict(k312, b.statements({b.function_def({b.pass()}), b.assign(x(), b.integer(1))})), "stopped");
  auto list_loop = [&] { return b.for_loop(x(), b.list_display({b.integer(1), b.integer(2)}), {b.pass()}); };
  // 3.12 folds the constant list being looped over into one tuple; 3.14 still loads its elements
  // one by one at this stage, so 1 comes first.
  EXPECT_EQ(predict(k312, b.statements({list_loop()})), "tuple(int 1, int 2)");
  EXPECT_EQ(predict(k314, b.statements({list_loop()})), "int 1");
}

TEST(FirstConstant, PreciseModeModelsPendingExits) {
  TreeBuilder b;
  EXPECT_EQ(predict(k314, b.statements({b.return_stmt(nullptr)}), true, true), "None");
  EXPECT_EQ(predict(k314, b.statements({b.return_stmt(b.integer(5))}), true, true), "int 5");
  // A normal exit from a with block calls __exit__ with three Nones, so None is added although the
  // body has no constant. With precise off the walk does not model that exit and ends
  // empty-handed.
  EXPECT_EQ(predict(k314, b.statements({b.with(b.name("a"), {b.pass()})}), true, true), "None");
  EXPECT_EQ(predict(k314, b.statements({b.with(b.name("a"), {b.pass()})}), false, true), "exhausted");
  EXPECT_EQ(predict(k314, b.statements({b.try_finally({b.pass()}, {b.assign(b.name("x"), b.integer(7))})}), true,
                    true),
            "int 7");
  // `return 1` inside try/finally: the finally body runs first, on the way out.
  EXPECT_EQ(predict(k314,
                    b.statements({b.try_finally({b.return_stmt(b.integer(1))},
                                                {b.assign(b.name("x"), b.integer(2))})}),
                    true, true),
            "int 2");
  // The break leaves the with block on its way out of the loop, and that exit loads None.
  EXPECT_EQ(predict(k314, b.statements({b.for_loop(b.name("x"), b.name("y"),
                                                   {b.with(b.name("m"), {b.break_stmt()})})}),
                    true, true),
            "None");
  // An operator expression statement is loaded (and folded away later) from 3.14 on.
  auto sum_then_assign = [&] {
    return b.statements({b.expr_stmt(b.binary(b.integer(1), python::Operator::Add, b.integer(2))),
                         b.assign(b.name("x"), b.integer(3))});
  };
  // The 1 is the sum's left operand. On 3.12 the statement adds nothing, so the 3 is the assigned
  // value and not the folded sum.
  EXPECT_EQ(predict(k314, sum_then_assign(), true, true), "int 1");
  EXPECT_EQ(predict(k312, sum_then_assign(), true, true), "int 3");
}

}  // namespace
}  // namespace tulo::compiler::constant

#include "fixture_support.h"
#include "sexp_tree.h"

namespace tulo::compiler::constant {
namespace {

// Whenever the walk finds a constant over CPython's own tree of a fixture module, it is the
// one CPython's code generator added first (tests/data/constant/first_constants.txt).
TEST(FirstConstant, FoundConstantsAreCPythonsFirstOnCPythonTrees) {
  auto lines = testing::fixture_lines("constant/first_constants.txt");
  ASSERT_GT(lines.size(), 50u);
  int compared = 0, failures = 0;
  for (const auto& line : lines) {
    // The fields are the versions the line holds for, the kind of code, the source, its tree, and
    // the expected constant's description.
    auto f = testing::split_tabs(line);
    ASSERT_EQ(f.size(), 5u) << line;
    TreeBuilder b;
    python::StmtList body = testing::read_module_tree(b, f[3]);
    bool function = f[1] == "function";
    if (function) body = body[0]->as<python::FunctionDef>().body;
    // A docstring is the body compiler's own first constant.
    if (const auto* first = body[0]->if_is<python::ExprStmt>(); first && first->value->is<python::StringLiteral>()) {
      continue;
    }
    bool future = f[2].find("from __future__ import annotations") != std::string::npos;
    for (PythonVersion target : testing::parse_versions(f[0])) {
      // Before 3.14 a function's first constant is its docstring or None.
      if (function && !at_least(target, PythonVersion::Py314)) continue;
      TreeConstantVisitorUnit unit(target, function, future);
      Prediction p = fold_with_visitor(unit, body, nullptr, true, true);
      // A walk may end without an answer; only a constant it names has to be right. The minimum
      // number of comparisons checked at the end keeps the test from passing when hardly any walk
      // finds one.
      if (p.kind != PredictionKind::Found) continue;
      ++compared;
      std::string got = describe_constant(*p.value);
      // Members are sorted as text so that the set's own order cannot matter; int 10 thus comes
      // before int 2.
      if (p.value->kind() == ConstantKind::FrozenSet) {
        std::vector<std::string> members;
        for (const auto& m : p.value->elements()) members.push_back(describe_constant(m));
        std::sort(members.begin(), members.end());
        got = "frozenset(";
        for (size_t i = 0; i < members.size(); ++i) got += (i ? ", " : "") + members[i];
        got += ")";
      }
      // Each mismatch is counted, but only the first 40 are printed.
      if (got != f[4] && ++failures <= 40) {
        ADD_FAILURE() << "3." << minor_of(target) << " " << f[2] << ": CPython " << f[4] << ", we " << got;
      }
    }
  }
  EXPECT_GT(compared, 100);
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tulo::compiler::constant
