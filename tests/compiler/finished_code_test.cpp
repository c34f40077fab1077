// Small modules compiled through the whole pipeline (parse, scopes, code generator, flow graph
// and passes, final layout) and compared, code object by code object, with CPython's own:
// every record field, the constants, names and variables, and the bytecode (with the location
// and exception tables for the finish fixtures) byte for byte. Fixtures: tools/finish_fixtures
// (small statements, units listed children first) and tools/definition_fixtures (function,
// class and type definitions, units listed by their path of constant positions).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "code_object/code_object.h"
#include "common/str_cat.h"
#include "compiler/orchestration.h"
#include "constant/big_int.h"
#include "constant/constant_value.h"

namespace tulo::compiler {
namespace {

using constant::ConstantKind;
using constant::ConstantValue;

// The sources of tools/finish_fixtures/gen.py (the same names, the same texts).
std::string long_jump_source() {
  std::string text = "def h(x):\n    if x:\n";
  for (int i = 0; i < 90; ++i) text += str_cat("        y", i, " = x.a", i, "\n");
  return text + "    return x\n";
}

const std::vector<std::pair<std::string, std::string>>& modules() {
  static const std::vector<std::pair<std::string, std::string>> sources = {
      {"assign_constants", "a = 1\nb = 'text'\nc = None\nd = 2.5\ne = (1, 'x')\n"},
      {"call_attribute", "import os\nos.path.join('a', 'b')\nx = f(1, k=2)\ny = x.attr.other\n"},
      {"function_return", "def f(a, b):\n    c = a.x + b\n    return c\n"},
      {"branch_function", "def g(x):\n    if x:\n        return 1\n    return 2\n"},
      {"branch_module", "if a:\n    b = 1\nelse:\n    b = 2\nc = b\n"},
      {"try_except", "try:\n    f()\nexcept E:\n    g()\n"},
      {"generator", "def gen(n):\n    yield n\n    yield n + 1\n"},
      {"empty_function", "def f(): pass\n"},
      {"try_finally", "try:\n    f()\nfinally:\n    g()\n"},
      {"with_statement", "with a as b:\n    c = 1\n"},
      {"and_value", "x = a and b\n"},
      {"long_jump", long_jump_source()},
      // 3.12: generator expressions start at depth 1 for the stack-depth count; a POP_BLOCK
      // kept until the line numbers are resolved stays as a NOP on the loop's line; a one-line
      // body keeps the NOP after RESUME; a lambda returns at its body; a spec ending with a
      // field has no empty string after it. Every target: a name both free and a cell is the
      // free one.
      {"generator_expression", "g = (a for a in b)\n"},
      {"loop_in_with", "with a as b:\n    for c in b.d:\n        e = c\n"},
      {"one_line_bodies",
       "def a(self): pass\ndef b(self): x = 1; pass\ndef c(self): x; pass\nclass C:\n    def h(self): pass\n"},
      {"lambda_body", "f = lambda: (\n  1)\ng = lambda: x if y else z\n"},
      {"spec_fields", "x = f'{a:{b}}', f'{a:x{b}}', f'{a:{b:{c}}}'\n"},
      {"free_and_cell",
       "class T:\n    def m(self):\n        class X:\n            x = __class__\n            def f():\n"
       "                __class__\n        return X\ndef t():\n    type A[T: [lambda: T for T in (T, [1])[1]]] = 1\n"},
      // From 3.14 the class makes its `__class__` cell for a function nested in an inlined
      // comprehension (3.12 and 3.13 refuse the module).
      // From 3.13 a unit that never pushes still gets a stack of one slot.
      {"no_stack", "def a(): raise\ndef b():\n    while True: pass\n"},
      {"class_cell_through_comprehension",
       "class C:\n    res = [(__class__, lambda: __class__) for _ in [1]]\n    nested = [[lambda: __class__ for _ in [1]] for _ in [2]]\n    names = [(lambda: __classdict__)() for _ in [1]]\n"},
  };
  return sources;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string from_hex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// How a fixture writes its units: the finish fixtures number units children first and write
// an empty text as nothing after its letter; the definition fixtures name a unit by its path
// of constant positions ("0", "0.2", ...), list it before its children, and write "-".
struct UnitFormat {
  bool definition = false;

  std::string text(char letter, const std::string& bytes) const {
    return std::string(1, letter) + (definition && bytes.empty() ? "-" : hex(bytes));
  }
};

std::string name_hex(const std::string& text) { return text.empty() ? std::string("-") : hex(text); }

// One constant as gen.py writes it: N T F E i<dec> f<bits> s<hex> b<hex> c<unit>, t<count>
// (z<count> a frozenset) followed by the items.
void constant_tokens(const ConstantValue& value, const UnitFormat& format, const std::string& code_id,
                     std::vector<std::string>& out) {
  switch (value.kind()) {
    case ConstantKind::None: out.push_back("N"); return;
    case ConstantKind::Bool: out.push_back(value.as_bool() ? "T" : "F"); return;
    case ConstantKind::Ellipsis: out.push_back("E"); return;
    case ConstantKind::SmallInt:
    case ConstantKind::NegativeInt:
    case ConstantKind::LargeInt: out.push_back("i" + constant::big_int_to_decimal(value.to_big_int())); return;
    case ConstantKind::Float: {
      double number = value.as_float();
      uint64_t bits;
      std::memcpy(&bits, &number, sizeof bits);
      std::string big_endian;
      for (int shift = 56; shift >= 0; shift -= 8) big_endian.push_back(static_cast<char>(bits >> shift));
      out.push_back("f" + hex(big_endian));
      return;
    }
    case ConstantKind::Str: out.push_back(format.text('s', value.text())); return;
    case ConstantKind::Bytes: out.push_back(format.text('b', value.text())); return;
    case ConstantKind::Tuple:
    case ConstantKind::FrozenSet:
      out.push_back(str_cat(value.kind() == ConstantKind::Tuple ? "t" : "z", value.elements().size()));
      for (const ConstantValue& item : value.elements()) constant_tokens(item, format, code_id, out);
      return;
    case ConstantKind::Code: out.push_back("c" + code_id); return;
    default: out.push_back(str_cat("?", constant::constant_kind_name(value.kind())));
  }
}

// The lines of one unit, in the fixture's order, without the instruction and exception-entry
// lines (the code and exception table compared here hold them). `code_ids` gives the id each
// code constant is written with.
std::string unit_text(const code_object::CodeObject& code, const std::string& id, const UnitFormat& format,
                      const std::vector<std::string>& code_ids) {
  std::ostringstream out;
  out << "unit " << id << " " << name_hex(code.name) << " " << name_hex(code.qualified_name) << " "
      << code.first_line << " " << code.arg_count << " " << code.posonly_arg_count << " " << code.kwonly_arg_count
      << " " << code.flags << " " << code.stack_size << "\n";
  std::ostringstream constants, names, locals;
  for (size_t i = 0; i < code.constants.size(); ++i) {
    std::vector<std::string> tokens;
    constant_tokens(code.constants[i], format, code_ids[i], tokens);
    constants << "const";
    for (const std::string& token : tokens) constants << " " << token;
    constants << "\n";
  }
  for (const std::string& name : code.names) names << "name " << name_hex(name) << "\n";
  for (size_t i = 0; i < code.localsplus_names.size(); ++i) {
    // The storage bits only (gen.py leaves out the argument and hidden bits).
    locals << "local " << name_hex(code.localsplus_names[i]) << " "
           << (static_cast<unsigned char>(code.localsplus_kinds[i]) & 0xE0) << "\n";
  }
  if (format.definition) {
    out << locals.str() << names.str() << constants.str() << "code " << hex(code.code) << "\n";
  } else {
    out << constants.str() << names.str() << locals.str() << "code " << hex(code.code) << "\nlines "
        << hex(code.line_table) << "\nexc " << hex(code.exception_table) << "\n";
  }
  return out.str();
}

// Finish format: children first, numbered in that order.
size_t finish_units(const code_object::CodeObject& code, std::string& out, size_t& next) {
  std::vector<std::string> ids(code.constants.size());
  for (size_t i = 0; i < code.constants.size(); ++i) {
    if (code.constants[i].kind() == ConstantKind::Code) {
      ids[i] = str_cat(finish_units(code.constants[i].code_object(), out, next));
    }
  }
  out += unit_text(code, str_cat(next), UnitFormat{}, ids);
  return next++;
}

// Definition format: parent first, named by path.
void definition_units(const code_object::CodeObject& code, const std::string& path, std::string& out) {
  std::vector<std::string> ids(code.constants.size());
  for (size_t i = 0; i < code.constants.size(); ++i) ids[i] = str_cat(path, ".", i);
  out += unit_text(code, path, UnitFormat{true}, ids);
  for (size_t i = 0; i < code.constants.size(); ++i) {
    if (code.constants[i].kind() == ConstantKind::Code) definition_units(code.constants[i].code_object(), ids[i], out);
  }
}

struct FixtureModule {
  std::string name;
  std::string source;  // definition fixtures only
  bool error = false;  // the target refuses the source
  std::string units;
};

// The modules of one fixture file, each with its unit lines (instruction lines left out).
std::vector<FixtureModule> load_fixture(std::string_view folder, std::string_view minor) {
  std::ifstream in(str_cat(TULO_TEST_DATA, "/", folder, "/cpython-3", minor, ".txt"));
  std::vector<FixtureModule> fixture;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("module ", 0) == 0) {
      fixture.push_back(FixtureModule{line.substr(7), {}, false, {}});
    } else if (fixture.empty() || line.empty() || line[0] == '#') {
      continue;
    } else if (line.rfind("source ", 0) == 0) {
      fixture.back().source = from_hex(line.substr(7));
    } else if (line == "error") {
      fixture.back().error = true;
    } else if (line.rfind("unit ", 0) == 0 || line.rfind("const ", 0) == 0 || line.rfind("name ", 0) == 0 ||
               line.rfind("local ", 0) == 0 || line.rfind("code ", 0) == 0 || line.rfind("lines ", 0) == 0 ||
               line.rfind("exc ", 0) == 0) {
      fixture.back().units += line + "\n";
    }
  }
  return fixture;
}

CompileResult<CompiledModule> compile(const std::string& name, const std::string& source, PythonVersion target) {
  CompileOptions options;
  options.python_version = target;
  return orchestration::compile_module(source, SourceFileName::from_path(name + ".py").value(), options);
}

struct Target {
  PythonVersion version;
  const char* minor;
};

void PrintTo(const Target& target, std::ostream* out) { *out << "3." << target.minor; }

class FinishedCode : public ::testing::TestWithParam<Target> {};

TEST_P(FinishedCode, SmallModulesCompileToCPythonsCodeObjects) {
  const Target& target = GetParam();
  auto fixture = load_fixture("finish", target.minor);
  ASSERT_EQ(fixture.size(), modules().size()) << "fixture of 3." << target.minor;
  for (size_t m = 0; m < modules().size(); ++m) {
    const auto& [name, source] = modules()[m];
    ASSERT_EQ(fixture[m].name, name);
    auto compiled = compile(name, source, target.version);
    if (fixture[m].error) {
      EXPECT_FALSE(compiled.ok()) << name << " compiles, but CPython 3." << target.minor << " refuses it";
      continue;
    }
    ASSERT_TRUE(compiled.ok()) << name << ": " << compiled.error().debug_string();
    std::string ours;
    size_t next = 0;
    finish_units(*compiled.value().code, ours, next);
    EXPECT_EQ(ours, fixture[m].units) << name << " (3." << target.minor << ")";
  }
}

TEST_P(FinishedCode, DefinitionsCompileToCPythonsCodeObjects) {
  const Target& target = GetParam();
  auto fixture = load_fixture("definition", target.minor);
  ASSERT_GT(fixture.size(), 60u) << "fixture of 3." << target.minor;
  for (const FixtureModule& module : fixture) {
    auto compiled = compile(module.name, module.source, target.version);
    if (module.error) {
      EXPECT_FALSE(compiled.ok()) << module.name << " compiles, but CPython 3." << target.minor << " refuses it";
      continue;
    }
    ASSERT_TRUE(compiled.ok()) << module.name << ": " << compiled.error().debug_string();
    std::string ours;
    definition_units(*compiled.value().code, "0", ours);
    EXPECT_EQ(ours, module.units) << module.name << " (3." << target.minor << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FinishedCode,
                         ::testing::Values(Target{PythonVersion::Py312, "12"}, Target{PythonVersion::Py313, "13"},
                                           Target{PythonVersion::Py314, "14"}, Target{PythonVersion::Py315, "15"}),
                         [](const auto& info) { return str_cat("Py3", info.param.minor); });

}  // namespace
}  // namespace tulo::compiler
