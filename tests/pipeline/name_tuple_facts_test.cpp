// What the compile pipeline tells the marshal stage about the texts that a name tuple interned
// first: a text that no name the parser read has (a mangled non-ASCII name, a name the compiler
// makes that start-up did not intern, the ASCII name of a frozenset member that mangling gives)
// whose first interning was that of a string of the module's constant cache, through a tuple
// that a name tuple equals (a tuple constant, a unit's tuple of constants from 3.14 on, a
// folded tuple) entered before it, is the interned string in every constant of it
// (canonical_strings); and the name tuples holding a name the compiler makes that were such a
// tuple (constant_name_tuples). (The bytes these decide are checked against CPython's by the
// regression programs and, on 3.12, made_names_312.txt.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "code_object/code_object.h"
#include "pipeline/module_facts_support.h"

namespace tulo::compiler {
namespace {

constexpr PythonVersion kTargets[] = {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314,
                                      PythonVersion::Py315};

bool from_314(PythonVersion v) { return v == PythonVersion::Py314 || v == PythonVersion::Py315; }

TEST(NameTupleFactsTest, TextsInternedFirstThroughAnEqualTupleAreTheInternedStrings) {
  struct Case {
    const char* what;
    std::string source;
    std::vector<std::string> canonical_312;
    std::vector<std::string> canonical_313;
    std::vector<std::string> canonical_314;  // 3.14 and 3.15
  };
  const std::string mangled = "\u00f1\u00e9";
  const std::string method = "class K:\n    def m(self):\n        return self.__" + mangled + "\n";
  const std::string text = "_K__" + mangled;
  const std::string sets = "x = z in {'_J__cd', 'q'}\ndef s(z):\n    return z in {'_J__cd', 'q'}\n";
  const Case cases[] = {
      // A function's tuple of constants is one string from 3.14 on (no None placeholder).
      {"a function's constant, then the name", "def p():\n    return '" + text + "'\n" + method, {}, {}, {text}},
      {"the name, then a function's constant", method + "def p():\n    return '" + text + "'\n", {}, {}, {}},
      // (From 3.14 the flow graph makes a tuple of constants as its unit is finished: at module
      // level, after every other unit.)
      {"a function's tuple constant, then the name", "def p():\n    return ('" + text + "',)\n" + method, {text}, {text},
       {text}},
      {"a module's tuple constant, then the name", "x = ('" + text + "',)\n" + method, {text}, {text}, {}},
      {"a tuple of two, then the name", "def p():\n    return ('" + text + "', 'q')\n" + method, {}, {}, {}},
      // Up to 3.13 a keyword-only default's name is in a tuple of the names, which a mangled
      // parameter's tuple of local names equals; from 3.14 a string of its own.
      {"a keyword-only default's mangled name", "class J:\n    def h(*, __cd=1):\n        pass\n" + sets,
       {"_J__cd"}, {"_J__cd"}, {}},
      // A name of a generic scope: 3.12 holds it in a static string apart from the interned one,
      // later releases intern it at start-up.
      {"a tuple constant of a generic scope's name", "def p():\n    return ('.type_params',)\nclass G[T]:\n    pass\n",
       {".type_params"}, {}, {}},
      {"a generic scope's name, then the tuple constant", "class G[T]:\n    pass\nx = ('.type_params',)\n", {}, {}, {}},
  };
  for (const Case& c : cases) {
    for (PythonVersion target : kTargets) {
      SCOPED_TRACE(std::string(c.what) + " on " + std::string(version_text(target)));
      auto module = compile(c.source, target);
      ASSERT_TRUE(module);
      const std::vector<std::string>& expected = target == PythonVersion::Py312   ? c.canonical_312
                                                 : target == PythonVersion::Py313 ? c.canonical_313
                                                                                  : c.canonical_314;
      EXPECT_EQ(sorted(module->module_record->canonical_strings), expected);
    }
  }
}

TEST(NameTupleFactsTest, NameTuplesOfMadeNamesThatWereTupleConstants) {
  // From the first constant of a text of a name the compiler makes, in a module whose source is
  // ASCII alone: the name tuple an annotation function was built with (`.format` first), or a
  // generic scope's, that a tuple constant or a unit's tuple of constants entered before it is.
  struct Case {
    const char* source;
    bool from_314;  // only 3.14 and later: an annotation function, or a unit's tuple of constants
    std::vector<std::vector<std::string>> tuples;
  };
  const Case cases[] = {
      {"def p():\n    return ('.format',)\ndef f(a: int):\n    pass\n", true, {{".format"}}},
      {"def f(a: int):\n    pass\ndef p():\n    return ('.format',)\n", true, {}},
      {"def p():\n    return '.format'\ndef f(a: int):\n    pass\n", true, {{".format"}}},
      {"def p():\n    return ('T', '.generic_base', '.type_params')\nclass G[T]:\n    pass\n", false,
       {{"T", ".generic_base", ".type_params"}}},
      {"def p():\n    return ('.0',)\nv = (1 for o.a in z)\n", false, {{".0"}}},
      {"v = (1 for o.a in z)\ndef p():\n    return ('.0',)\n", false, {}},
  };
  for (const Case& c : cases) {
    for (PythonVersion target : kTargets) {
      SCOPED_TRACE(std::string(c.source) + " on " + std::string(version_text(target)));
      auto module = compile(c.source, target);
      ASSERT_TRUE(module);
      const bool expected = !c.from_314 || from_314(target);
      EXPECT_EQ(module->module_record->constant_name_tuples,
                expected ? c.tuples : std::vector<std::vector<std::string>>{});
    }
  }
}

}  // namespace
}  // namespace tulo::compiler
