// The 3.12 body depth estimate: sizes at the limit, refusals, and the finally block walked
// again for each way out of its `try`.
#include <gtest/gtest.h>

#include <string>

#include "common/str_cat.h"
#include "compiler/delimiter_nesting.h"
#include "python/parser.h"

namespace tulo::compiler::delimiter_nesting {
namespace {

// The copies are joined with nothing between them, so the line must bring its own indentation and
// newline.
std::string repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

struct Case {
  const char* label;
  std::string source;
  bool fits;
};

TEST(BodyDepthTest, Table) {
  // Two walks of this body meet 50 ifs, within the 62 that fit; the further walk that a return
  // inside the try adds makes 75, too many.
  const std::string finally_body = repeat("    if x: pass\n", 25);
  // The rows for bodies that are not walked hold something that would be refused if it were, 100
  // ifs or a t-string, so a true there shows that the walk stayed out. A generator's first
  // iterable is evaluated in the enclosing scope, unlike its element, and so it is walked. A
  // single match, type alias or walked t-string is refused however short the source.
  const Case cases[] = {
      {"empty body", "", true},
      {"plain assignments", "a = 1\nb = a\nc, d = b, 2\n", true},
      {"62 ifs", repeat("if x: pass\n", 62), true},
      {"63 ifs", repeat("if x: pass\n", 63), false},
      {"27 fors", repeat("for x in y: pass\n", 27), true},
      {"28 fors", repeat("for x in y: pass\n", 28), false},
      {"match", "match x:\n    case 1: pass\n", false},
      {"type alias", "type A = int\n", false},
      {"generic function", "def f[T](x): pass\n", false},
      {"generic class", "class C[T]: pass\n", false},
      {"t-string", "x = t'{y}'\n", false},
      {"t-string in a call", "f(1, g(t'a'))\n", false},
      {"function body not walked", "def f():\n" + repeat("    if x: pass\n", 100), true},
      {"class body not walked", "class C:\n" + repeat("    if x: pass\n", 100), true},
      {"lambda body not walked", "f = lambda: [t'{x}']\n", true},
      {"generator element not walked", "g = (t'{x}' for x in y)\n", true},
      {"generator first iterable walked", "g = (x for x in t'{y}')\n", false},
      {"list comprehension walked", "g = [t'{x}' for x in y]\n", false},
      {"return out of except*", "try:\n    pass\nexcept* E:\n    return\n", false},
      {"break out of except*", "for a in b:\n    try:\n        pass\n    except* E:\n        break\n", false},
      {"break inside except* loop", "try:\n    pass\nexcept* E:\n    for a in b:\n        break\n", true},
      {"return out of plain except", "try:\n    pass\nexcept E:\n    return\n", true},
      {"finally walked twice", "try:\n    pass\nfinally:\n" + finally_body, true},
      {"finally walked again for return", "try:\n    return\nfinally:\n" + finally_body, false},
      {"break stops at the loop inside finally",
       "try:\n    for a in b:\n        break\nfinally:\n" + finally_body, true},
  };
  for (const Case& c : cases) {
    // The sources are parsed as 3.15 because t-strings need a newer grammar than the 3.12 whose
    // depth is estimated.
    python::ParseResult parse = python::parse_module(c.source, PythonVersion::Py315);
    // A source that does not parse ends the whole test, since the next step needs its module; a
    // wrong verdict lets the remaining rows run.
    ASSERT_TRUE(parse.ok()) << c.label;
    EXPECT_EQ(body_depth_fits(parse.module->body), c.fits) << c.label;
  }
}

}  // namespace
}  // namespace tulo::compiler::delimiter_nesting
