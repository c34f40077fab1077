// The definition compilers' smaller contracts: the order of annotation entries per target,
// errors of the expressions inside a definition reaching the caller unchanged, and the
// internal error of a module annotation unit without annotations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/definition/definition.h"
#include "python/parser.h"
#include "simple_generator.h"

namespace tulo::compiler::testing {
namespace {

// Runs small Python sources through the parser and checks what the definition compilers hand back.
// The annotation and keyword tests pass a parsed node straight to one helper, and the error test
// compiles whole snippets with compile_snippet. The module annotation test builds its context by
// hand, because compile_snippet skips the annotation unit for a module without annotations and
// would never reach the error.
TEST(FunctionAnnotationEntries, OrderPerTarget) {
  const std::string source = "def f(a: A, /, b: B, *c: C, d: D, **e: E) -> R:\n    pass\n";
  struct Case {
    PythonVersion target;
    std::vector<std::string> names;
  };
  // Only the place of the positional-only `a` changes: up to 3.14 the ordinary parameter `b` comes
  // before it, while 3.15 follows the signature. The rest keeps one order, with `return` last.
  const Case cases[] = {
      {PythonVersion::Py312, {"b", "a", "c", "d", "e", "return"}},
      {PythonVersion::Py313, {"b", "a", "c", "d", "e", "return"}},
      {PythonVersion::Py314, {"b", "a", "c", "d", "e", "return"}},
      {PythonVersion::Py315, {"a", "b", "c", "d", "e", "return"}},
  };
  for (const Case& c : cases) {
    python::ParseResult parsed = python::parse(source, python::ParseOptions{python::ParseMode::Module, c.target});
    ASSERT_TRUE(parsed.errors.empty());
    const auto& function = parsed.module->body[0]->as<python::FunctionDef>();
    std::vector<std::string> names;
    for (const auto& entry : definition::function_annotation_entries(function, c.target)) {
      names.emplace_back(entry.name);
    }
    EXPECT_EQ(names, c.names) << version_text(c.target);
  }
}

TEST(FunctionAnnotationEntries, UnannotatedParametersGiveNone) {
  python::ParseResult parsed = python::parse("def f(a, *b, c=1, **d):\n    pass\n",
                                             python::ParseOptions{python::ParseMode::Module, PythonVersion::Py314});
  const auto& function = parsed.module->body[0]->as<python::FunctionDef>();
  EXPECT_TRUE(definition::function_annotation_entries(function, PythonVersion::Py314).empty());
}

// Every piece of a definition that the expression compiler evaluates passes its error on:
// the test generator refuses binary operations.
TEST(DefinitionErrors, ExpressionErrorsReachTheCaller) {
  // Each source has its binary operation in a different slot of a definition. Nothing else the
  // generator refuses may be reached first, or the error would name another node kind. On 3.14 and
  // later compile_statement emits nothing for the annotation in `x: y + 1`, so that error has to
  // come from the class's definition compiler.
  const char* sources[] = {
      "@d + 1\ndef f():\n    pass\n",
      "def f(a=x + 1):\n    pass\n",
      "def f(*, a=x + 1):\n    pass\n",
      "def f(a: x + 1):\n    pass\n",
      "def f() -> x + 1:\n    pass\n",
      "def f():\n    return x + 1\n",
      "class C(B + 1):\n    pass\n",
      "class C(k=x + 1):\n    pass\n",
      "class C(*a, k=x + 1):\n    pass\n",
      "class C:\n    x = y + 1\n",
      "class C:\n    x: y + 1\n",
      "def f[T: x + 1]():\n    pass\n",
      "def f[T](a=x + 1):\n    pass\n",
      "class C[T](B + 1):\n    pass\n",
      "type A = x + 1\n",
      "type A[T] = x + 1\n",
  };
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    for (const char* source : sources) {
      CompiledSnippet compiled = compile_snippet(source, target);
      EXPECT_FALSE(compiled.code) << source;
      // A snippet that failed to parse would also have no code, so the node kind in the message
      // proves that the expression itself was refused.
      EXPECT_NE(compiled.error.find("BinOp"), std::string::npos) << source << ": " << compiled.error;
    }
  }
}

TEST(ModuleAnnotate, RequiresAnnotations) {
  const std::string source = "x = 1\n";
  python::ParseResult parsed = python::parse(source, python::ParseOptions{python::ParseMode::Module, PythonVersion::Py314});
  auto analysis = scope::analyze_module(*parsed.module, PythonVersion::Py314);
  ASSERT_TRUE(analysis);
  SimpleCodeGenerator generator;
  CompilationContext context;
  context.target = PythonVersion::Py314;
  context.source = source;
  context.lines = python::LineIndex::build(source);
  // The context holds plain pointers to the analysis and the generator, so both locals must
  // outlive it and the module unit.
  context.analysis = &analysis.value();
  context.generator = &generator;
  CompilerBox module = orchestration::enter_module_unit(context);
  auto result = definition::compile_module_annotate(*module, *parsed.module);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("module annotation thunk has no annotations"), std::string::npos);
}

TEST(KeywordNameConstants, KeepOrder) {
  python::ParseResult parsed = python::parse("class C(b=1, a=2):\n    pass\n",
                                             python::ParseOptions{python::ParseMode::Module, PythonVersion::Py313});
  const auto& klass = parsed.module->body[0]->as<python::ClassDef>();
  // `b` is written first but sorts after `a`, so a sorted result would fail here.
  auto names = definition::keyword_name_constants(klass.arguments->keywords.span());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].text(), "b");
  EXPECT_EQ(names[1].text(), "a");
}

}  // namespace
}  // namespace tulo::compiler::testing
