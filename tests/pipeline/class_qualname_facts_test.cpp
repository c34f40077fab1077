// What the compile pipeline tells the marshal stage about the qualified names of nested class
// bodies from 3.13 on: building a code object interns its co_qualname, also when the flow graph
// drops that code object afterwards as dead code, and the parser interns the dotted names of
// imports with their dotted prefixes. Whether a class body's `__qualname__` constant is the
// interned string depends on both (the bytes are checked against CPython's by the regression
// programs; these pin the facts, their order and their scope).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "code_object/code_object.h"
#include "pipeline/module_facts_support.h"

namespace tulo::compiler {
namespace {

// The class bodies of the tree with this qualified name, in the order of the constants.
void find_class_bodies(const code_object::CodeObject& code, const std::string& qualname,
                       std::vector<const code_object::CodeObject*>& out) {
  if (code.qualified_name == qualname && (code.flags & 0x3) == 0) out.push_back(&code);
  for (const constant::ConstantValue& c : code.constants) {
    if (c.is(constant::ConstantKind::Code)) find_class_bodies(c.code_object(), qualname, out);
  }
}

struct ClassCase {
  const char* what;
  const char* source;
  const char* qualname;
  // qualname_interned_earlier of each written class body of that name, in constant order.
  std::vector<bool> interned_earlier;
  // The record's dropped_class_qualnames.
  std::vector<std::string> dropped;
};

TEST(ClassQualnameFactsTest, CodeObjectsBuiltEarlierInternTheQualifiedName) {
  const ClassCase cases[] = {
      {"a dead function of the name before the class", "class C:\n    raise E\n    def x(): pass\nif a:\n"
       "    class C:\n        class x: pass\n", "C.x", {true}, {}},
      {"a dead function of the name after the class", "class C:\n    class x: pass\n    raise E\n    def x(): pass\n",
       "C.x", {false}, {}},
      {"an `if 0:` body", "class C:\n    if 0:\n        def x(): pass\n    class x: pass\n", "C.x", {true}, {}},
      {"a dead first class body that made the interned constant", "def f():\n    return\n    class C: pass\n"
       "def f():\n    class C: pass\n", "f.<locals>.C", {false}, {"f.<locals>.C"}},
      {"a dead first class body that found the name interned", "def f():\n    return\n    def C(): pass\n"
       "    class C: pass\ndef f():\n    class C: pass\n", "f.<locals>.C", {true}, {}},
      {"a written first class body: later ones share its constant", "def f():\n    class C: pass\n"
       "def f():\n    class C: pass\n", "f.<locals>.C", {false, false}, {}},
      {"a function of the name written too", "class C:\n    def x(): pass\nclass C:\n    class x: pass\n", "C.x",
       {true}, {}},
  };
  for (const ClassCase& c : cases) {
    for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
      SCOPED_TRACE(std::string(c.what) + " on " + std::string(version_text(target)));
      auto module = compile(c.source, target);
      ASSERT_TRUE(module);
      std::vector<const code_object::CodeObject*> bodies;
      find_class_bodies(*module, c.qualname, bodies);
      ASSERT_EQ(bodies.size(), c.interned_earlier.size());
      const bool tracked = target != PythonVersion::Py312;  // 3.12 builds interned no co_qualname
      for (size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_EQ(bodies[i]->intern_facts.qualname_interned_earlier, tracked && c.interned_earlier[i])
            << "class body " << i;
      }
      EXPECT_EQ(sorted(module->module_record->dropped_class_qualnames),
                tracked ? c.dropped : std::vector<std::string>{});
    }
  }
}

TEST(ClassQualnameFactsTest, ImportsInternTheirDottedNamesAndPrefixes) {
  struct ImportCase {
    const char* source;
    std::vector<std::string> dotted;
  };
  const ImportCase cases[] = {
      {"import a.b.c\nclass C:\n    class x: pass\n", {"a.b", "a.b.c"}},
      {"from .a.b import c\nimport d as e\nclass C:\n    class x: pass\n", {"a.b"}},
      // Inside a function that dead code drops: the parser interned it all the same.
      {"def g():\n    return\n    def h():\n        import C.x\nclass C:\n    class x: pass\n", {"C.x"}},
      // Gathered only where a nested class can ask.
      {"import a.b.c\nclass C: pass\n", {}},
  };
  for (const ImportCase& c : cases) {
    SCOPED_TRACE(c.source);
    auto module = compile(c.source, PythonVersion::Py313);
    ASSERT_TRUE(module);
    EXPECT_EQ(sorted(module->module_record->import_dotted_names), c.dotted);
    auto old = compile(c.source, PythonVersion::Py312);
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->module_record->import_dotted_names.empty());
  }
}

}  // namespace
}  // namespace tulo::compiler
