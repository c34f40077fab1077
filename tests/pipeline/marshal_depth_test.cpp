// Modules whose marshal stream nests about as deep as the targets' marshal allows: nested
// lambdas, each a code object and its co_consts, two levels below the one around it. A module
// past the limit fails as py_compile fails on it; every stream written stays within it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/str_cat.h"
#include "pipeline/pipeline.h"
#include "target/mod.h"

namespace tulo::pipeline {
namespace {

// `f = lambda: lambda: ... body` with `count` lambdas after `before`, or `def g(): return
// lambda: ... body` when `in_function`.
std::string lambdas(uint32_t count, std::string_view body, bool in_function = false, std::string_view before = "") {
  std::string s(before);
  s += in_function ? "def g():\n    return " : "f = ";
  for (uint32_t i = 0; i < count; ++i) s += "lambda: ";
  return str_cat(s, body, "\n");
}

struct Case {
  const char* what;
  std::string source;
  bool written;  // whether py_compile writes it
  // The one target it is compiled for, or every target: each such module takes some
  // milliseconds (its stream is some 9 MB).
  std::optional<PythonVersion> on = std::nullopt;
};

// CPython's verdicts (py_compile, marshal.dumps) of 3.12.1, 3.12.7, 3.13.15, 3.14.8 and 3.15.0,
// the same on all; the levels are those of the deepest object of CPython's stream (or of the
// stream it would write).
TEST(MarshalDepth, ModulesNestedPastTheTargetsMarshalAreRefused) {
  const Case cases[] = {
      {"998 lambdas: the constant at level 1999", lambdas(998, "1"), true},
      {"999 lambdas: 2001", lambdas(999, "1"), false},
      {"997 lambdas in a function: 1999", lambdas(997, "1", true), true},
      {"998 lambdas in a function: 2001", lambdas(998, "1", true), false},
      {"a frozenset's members at 2000", lambdas(998, "x in {1, 2}"), true, PythonVersion::Py312},
      {"a constant tuple's element at 2001", lambdas(998, "(1, (2,))"), false, PythonVersion::Py313},
      // A string written earlier in the module, a back-reference at the deepest level.
      {"a back-reference at 2000", lambdas(998, "('some str!', 2)", false, "s = 'some str!'\n"), true,
       PythonVersion::Py315},
      {"a back-reference at 2001", lambdas(998, "(1, ('some str!',))", false, "s = 'some str!'\n"), false,
       PythonVersion::Py312},
      // The innermost constants are a back-reference to g's, at level 1998: written whole they
      // would reach 2001, as the constant tuple's case above does.
      {"a back-reference in place of a deep tuple", lambdas(998, "(1, (2,))", false, "def g():\n    return (1, (2,))\n"),
       true, PythonVersion::Py314},
  };
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    CompileOptions options;
    options.python_version = target;
    const std::string_view release = target::target_for(target).version_text.substr(1);
    for (const Case& c : cases) {
      if (c.on && *c.on != target) continue;
      SCOPED_TRACE(str_cat(release, ": ", c.what));
      auto result = compile_source_bytes(c.source, "m.py", options);
      if (c.written) {
        EXPECT_TRUE(result.ok()) << result.error();
      } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), str_cat("failed to compile m.py: Python ", release,
                                          " cannot compile this module: ValueError: object too deeply nested to "
                                          "marshal"));
      }
    }
  }
}

}  // namespace
}  // namespace tulo::pipeline
