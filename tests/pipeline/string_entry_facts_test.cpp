// What the compile pipeline tells the marshal stage about the first object of each ASCII name
// text of a set display's string literals in the interpreter's module-wide constant cache: an
// identifier constant (a keyword name, an imported name, ...) entered first makes the module's
// constants of that text the interned string; a tuple equal to a name tuple made before is that
// tuple and enters none of its strings; the parser interned every identifier constant's text
// whatever entered first. (The frozenset bytes these decide are checked against CPython's by
// the regression programs.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "code_object/code_object.h"
#include "pipeline/module_facts_support.h"

namespace tulo::compiler {
namespace {

TEST(StringEntryFactsTest, IdentifierConstantsEnteredFirstAreTheInternedStrings) {
  struct Case {
    const char* what;
    const char* source;
    std::vector<std::string> canonical;    // canonical_strings
    std::vector<std::string> identifiers;  // parser_names
  };
  const Case cases[] = {
      {"a keyword name before a literal", "f(key=1)\nx = 'key'\n", {"key"}, {"key"}},
      {"a literal before a keyword name", "x = 'key'\nf(key=1)\n", {}, {"key"}},
      {"a literal in a function defined first", "def g():\n    return 'key'\nf(key=1)\n", {}, {"key"}},
      {"keyword names equal to a parameter tuple made before", "def g(key): pass\nf(key=1)\n", {}, {"key"}},
      {"keyword names equal to no name tuple", "def g(key): pass\nf(key=1, zz=2)\n", {"key", "zz"}, {"key", "zz"}},
      {"keyword names equal to a names tuple made before", "def g():\n    return key\nf(key=1)\n", {}, {"key"}},
      {"imported names", "from m import aa, bb\n", {"aa", "bb"}, {"aa", "bb"}},
      {"a class keyword and a class pattern's keyword",
       "class D(meta=1): pass\nmatch v:\n    case P(attr=1): pass\n", {"attr", "meta"}, {"attr", "meta"}},
      {"one-character names", "f(k=1)\nfrom m import n\n", {}, {}},
      {"a keyword name that a tuple in a set display holds", "f(deep=1)\n", {"deep"}, {"deep"}},
      {"names no set display holds", "f(other=1)\nfrom m import more\n", {}, {}},
  };
  // The texts the facts are kept for: those of a set display's string literals (the display
  // comes last, after every constant entry above), and for parser_names held by two code objects.
  const std::string set = "{'key', 'zz', 'aa', 'bb', 'attr', 'meta', 'k', 'n', ('deep', 1)}";
  const std::string members = "z = x in " + set + "\ndef h():\n    return x in " + set + "\n";
  for (const Case& c : cases) {
    for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
      SCOPED_TRACE(std::string(c.what) + " on " + std::string(version_text(target)));
      auto module = compile(c.source + members, target);
      ASSERT_TRUE(module);
      EXPECT_EQ(sorted(module->module_record->canonical_strings), c.canonical);
      EXPECT_EQ(sorted(module->module_record->parser_names.value()), c.identifiers);
    }
  }
  // From 3.13 a class body holds the names of the attributes its methods store: identifier
  // constants, entered first. The parser read them as names on every target.
  const std::string stored =
      "class D:\n    def m(self):\n        self.aa = 1\n    def n(self):\n        self.bb = 1\n" + members;
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    SCOPED_TRACE(version_text(target));
    auto module = compile(stored, target);
    ASSERT_TRUE(module);
    const std::vector<std::string> names = {"aa", "bb"};
    EXPECT_EQ(sorted(module->module_record->canonical_strings),
              target == PythonVersion::Py312 ? std::vector<std::string>{} : names);
    EXPECT_EQ(sorted(module->module_record->parser_names.value()), names);
  }
}

TEST(StringEntryFactsTest, KeywordOnlyDefaultNamesAndFoldedTuples) {
  // 3.12 and 3.13 fold a tuple of constants before the code generator adds it, so a tuple
  // equal to a name tuple made before enters no string; 3.14 and later add its strings one by
  // one. Keyword-only default names: the tuple of their names up to 3.13, each name from 3.14;
  // a mangled name is a string of its own, no identifier.
  const char* folded = "def g(key): pass\ny = ('key',)\nf(key=1, zz=2)\nz = {'key', 'zz'}\n";
  const char* defaults =
      "class D:\n    def f(self, *, __p=1, qq=2): pass\nz = x in {'qq', '_D__p'}\ndef h():\n    return x in {'qq', '_D__p'}\n";
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    SCOPED_TRACE(version_text(target));
    const bool folds = target == PythonVersion::Py312 || target == PythonVersion::Py313;
    auto module = compile(folded, target);
    ASSERT_TRUE(module);
    const std::vector<std::string> canonical = folds ? std::vector<std::string>{"key", "zz"} : std::vector<std::string>{"zz"};
    EXPECT_EQ(sorted(module->module_record->canonical_strings), canonical);
    module = compile(defaults, target);
    ASSERT_TRUE(module);
    EXPECT_EQ(sorted(module->module_record->canonical_strings), std::vector<std::string>{"qq"});
    EXPECT_EQ(sorted(module->module_record->parser_names.value()), std::vector<std::string>{"qq"});
  }
}

// The parser's names that the marshal stage is told of: the member texts of the module's
// constant frozensets held by two or more code objects (the only ones whose rebuilding shows) that the
// source spells as names, wherever the names stand. A member can be made by folding; a set
// display that makes no constant frozenset holds no member.
TEST(StringEntryFactsTest, ParserNamesAreTheRepeatedFrozensetMembersTheSourceSpells) {
  struct Case {
    const char* source;
    std::vector<std::string> names;  // parser_names
  };
  const Case cases[] = {
      {"x = {'qq', 'rr', 'ss'}\ndef f():\n    return {'qq', 'rr', 'ss'}\nimport a.qq\ndef g():\n    global rr\n",
       {"qq", "rr"}},
      {"x = {'q' + 'q', ('rr', 1), 's' 's'}\ndef f():\n    return {'qq', ('rr', 1), 'ss'}\nqq = rr = ss = 1\n",
       {"qq", "rr", "ss"}},
      // Held once: written once whether or not it is rebuilt.
      {"x = {'qq', 'rr', 'ss'}\nqq = rr = ss = 1\n", {}},
      {"x = {y, 'qq'}\nz = {'rr': 1}, ['ss']\ndef f():\n    return {y, 'qq'}, {'rr': 1}\nqq = rr = ss = 1\n", {}},
      {"x = y in {'qq', 'rr'}\ndef f():\n    return y in {'qq', 'rr'}\nclass K:\n    __rr = 1\n# qq\n", {}},
  };
  for (const Case& c : cases) {
    for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
      SCOPED_TRACE(std::string(c.source) + " on " + std::string(version_text(target)));
      auto module = compile(c.source, target);
      ASSERT_TRUE(module);
      ASSERT_TRUE(module->module_record->parser_names.has_value());
      EXPECT_EQ(sorted(*module->module_record->parser_names), c.names);
    }
  }
}

}  // namespace
}  // namespace tulo::compiler
