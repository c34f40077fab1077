// Definitions through the code generator, compared with CPython's own code generator: every
// snippet of tests/data/codegen_definition is compiled for each target with a fixture and each
// code unit's instruction sequence (opcode, operand, location, jump target) must equal
// CPython's, and the module unit's tables too. Fixtures: tools/codegen_fixtures/generate.py.
//
// CPython shows 3.12's module unit only and, for nested units, their instructions only. Two
// differences of presentation are bridged here: 3.15's code generator emits a generator's
// RETURN_GENERATOR and POP_TOP itself (ours are added with the cell set-up after it), and
// 3.14+'s module `__annotate__` lives in the module's placeholder sequence, which CPython's
// dump does not list.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "assembler/sequence.h"
#include "common/str_cat.h"
#include "compiler/codegen/codegen.h"
#include "../codegen/unit_dump_fixture.h"
#include "compiler/scope/module_analysis.h"
#include "constant/constant_value.h"
#include "python/line_index.h"
#include "python/parser.h"
#include "support/fixture_file.h"
#include "target/mod.h"

namespace tulo::compiler::codegen {
namespace {

using testing::DumpUnit;
using testing::op_text;
using testing::read_fixture;

// What the parent unit needs of a nested unit's code object: its free variables, and enough
// of its content that two are equal constants exactly when CPython's would be (CPython merges
// equal code objects, such as the twice-compiled generator expression of `tuple(...)`).
code_object::CodeObject placeholder_code(const assembler::InstructionSequence& sequence,
                                         const assembler::UnitMetadata& m) {
  code_object::CodeObject code;
  code.name = m.name;
  code.qualified_name = m.qualname;
  code.name_storage = m.name_storage;
  code.first_line = static_cast<uint32_t>(m.firstlineno);
  code.flags = m.flags;
  for (const assembler::Instruction& ins : sequence.instructions()) {
    code.code += str_cat(target::opcode_name(ins.opcode), " ", ins.oparg, " ", ins.location.lineno, " ",
                         ins.location.end_lineno, " ", ins.location.col_offset, " ", ins.location.end_col_offset, ";");
  }
  for (const auto& value : m.consts) code.code += constant::describe_constant(value) + ";";
  code.names = m.names;
  for (std::string_view name : m.freevars) {
    code.localsplus_names.emplace_back(name);
    code.localsplus_kinds.push_back(static_cast<char>(0x80));
  }
  return code;
}

struct Compiled {
  std::string error;
  DumpUnit root;
};

// Our units, compiled with the code generator alone.
Compiled compile_snippet(const std::string& text, PythonVersion version) {
  Compiled out;
  python::ParseResult parsed = python::parse_module(text, version);
  if (!parsed.ok()) {
    out.error = "parse error";
    return out;
  }
  auto analysis = scope::analyze_module(*parsed.module, version);
  if (!analysis) {
    out.error = analysis.error().message();
    return out;
  }
  // Units close children first: each is kept until its parent closes.
  std::vector<std::vector<DumpUnit>> pending(1);
  Codegen* generator = nullptr;
  Codegen::Options options;
  options.target = version;
  options.file_name = "snippet.py";
  options.backend = [](assembler::InstructionSequence sequence, assembler::UnitMetadata metadata, PythonVersion,
                       const code_object::SharedText&) -> CompileResult<std::shared_ptr<code_object::CodeObject>> {
    return std::make_shared<code_object::CodeObject>(placeholder_code(sequence, metadata));
  };
  options.unit_observer = [&](const Unit& unit, const assembler::UnitMetadata& m) {
    const size_t depth = generator->unit_depth();
    if (pending.size() < depth + 1) pending.resize(depth + 1);
    DumpUnit dump;
    dump.qualname = m.qualname;
    for (const auto& value : m.consts) dump.consts.push_back(constant::describe_constant(value));
    if (depth == 1) {
      for (const auto& value : m.consts) dump.tables.push_back("const " + constant::describe_constant(value));
      for (std::string_view n : m.names) dump.tables.push_back(str_cat("name ", n));
      for (std::string_view n : m.varnames) dump.tables.push_back(str_cat("varname ", n));
      for (std::string_view n : m.cellvars) dump.tables.push_back(str_cat("cellvar ", n));
      for (std::string_view n : m.freevars) dump.tables.push_back(str_cat("freevar ", n));
    }
    for (const assembler::Instruction& ins : unit.sequence.instructions()) {
      dump.ops.push_back(op_text(unit.sequence, ins, version));
    }
    if (depth < pending.size()) {
      dump.nested = std::move(pending[depth]);
      pending[depth].clear();
    }
    pending[depth - 1].push_back(std::move(dump));
  };
  Codegen codegen(*parsed.module, analysis.value(), text, python::LineIndex::build(text), options);
  generator = &codegen;
  auto result = codegen.compile_module();
  if (!result) {
    out.error = result.error().message();
    return out;
  }
  out.root = std::move(pending[0].front());
  return out;
}

// 3.15: CPython's leading RETURN_GENERATOR and POP_TOP, dropped (jump targets move with them).
void drop_generator_prologue(DumpUnit& theirs, const DumpUnit& ours, PythonVersion version) {
  if (version != PythonVersion::Py315 || theirs.ops.size() < 2) return;
  if (theirs.ops[0].rfind("op RETURN_GENERATOR ", 0) != 0 || theirs.ops[1].rfind("op POP_TOP ", 0) != 0) return;
  if (!ours.ops.empty() && ours.ops[0].rfind("op RETURN_GENERATOR ", 0) == 0) return;
  std::vector<std::string> ops;
  for (size_t i = 2; i < theirs.ops.size(); ++i) {
    std::istringstream fields(theirs.ops[i]);
    std::string op, name, rest;
    int64_t arg = 0;
    fields >> op >> name >> arg;
    std::getline(fields, rest);
    const auto opcode = target::opcode_from_name(name);
    if (opcode && assembler::takes_label(*opcode, version)) arg -= 2;
    ops.push_back(str_cat("op ", name, " ", arg, rest));
  }
  theirs.ops = std::move(ops);
}

// Our table lines of the kinds CPython shows.
std::vector<std::string> shown_tables(const DumpUnit& ours, const std::vector<std::string>& kinds) {
  std::vector<std::string> out;
  for (const std::string& line : ours.tables) {
    const std::string kind = line.substr(0, line.find(' '));
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) out.push_back(line);
  }
  return out;
}

void compare_units(DumpUnit& theirs, const DumpUnit& ours, const std::string& path, PythonVersion version,
                   std::vector<std::string>& failures) {
  const std::vector<std::string> our_tables = shown_tables(ours, theirs.shown);
  if (theirs.tables != our_tables) {
    size_t i = 0;
    while (i < theirs.tables.size() && i < our_tables.size() && theirs.tables[i] == our_tables[i]) ++i;
    failures.push_back(str_cat(path, ": tables differ at line ", i, ": ours `",
                               i < our_tables.size() ? our_tables[i] : "(end)", "`, CPython `",
                               i < theirs.tables.size() ? theirs.tables[i] : "(end)", "`"));
  }
  drop_generator_prologue(theirs, ours, version);
  if (theirs.ops != ours.ops) {
    size_t i = 0;
    while (i < theirs.ops.size() && i < ours.ops.size() && theirs.ops[i] == ours.ops[i]) ++i;
    failures.push_back(str_cat(path, ": instruction ", i, ": ours `", i < ours.ops.size() ? ours.ops[i] : "(end)",
                               "`, CPython `", i < theirs.ops.size() ? theirs.ops[i] : "(end)", "`"));
  }
  std::vector<DumpUnit> our_nested = ours.nested;
  if (path.find('/') == std::string::npos && our_nested.size() == theirs.nested.size() + 1 &&
      our_nested.back().qualname == "__annotate__") {
    our_nested.pop_back();
  }
  if (theirs.nested.empty()) return;  // 3.12 shows no nested units
  if (our_nested.size() != theirs.nested.size()) {
    failures.push_back(str_cat(path, ": ", our_nested.size(), " nested units, CPython ", theirs.nested.size()));
    return;
  }
  for (size_t i = 0; i < our_nested.size(); ++i) {
    compare_units(theirs.nested[i], our_nested[i], str_cat(path, "/", our_nested[i].qualname), version, failures);
  }
}

TEST(CodegenDefinitionTest, UnitsEqualCPythonsCodeGenerator) {
  size_t fixtures = 0;
  for (const std::string& file : tulo::testing::data_files("codegen_definition", ".py")) {
    const std::string text = tulo::testing::read_data_file("codegen_definition/" + file);
    const std::string stem = file.substr(0, file.size() - 3);
    for (PythonVersion version : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314,
                                  PythonVersion::Py315}) {
      const std::string version_name(version_text(version));
      const std::string fixture = str_cat("codegen_definition/", stem, ".", version_name, ".txt");
      if (!tulo::testing::data_file_exists(fixture)) continue;
      ++fixtures;
      SCOPED_TRACE(str_cat(file, " on ", version_name));
      DumpUnit theirs = read_fixture(fixture);
      Compiled ours = compile_snippet(text, version);
      ASSERT_EQ(ours.error, "");
      std::vector<std::string> failures;
      compare_units(theirs, ours.root, file, version, failures);
      for (const std::string& failure : failures) ADD_FAILURE() << failure;
    }
  }
  EXPECT_GT(fixtures, 40u);
}

// A nested unit of our compilation by its qualified name (pre-order, first match).
const DumpUnit* find_unit(const DumpUnit& unit, std::string_view qualname) {
  if (unit.qualname == qualname) return &unit;
  for (const DumpUnit& nested : unit.nested) {
    if (const DumpUnit* found = find_unit(nested, qualname)) return found;
  }
  return nullptr;
}

// CPython's 3.12 code generator shows no nested units; these locations are those of its
// finished code objects (3.12.7), where the instruction survives with its location.
TEST(CodegenDefinitionTest, Py312NestedUnitLocations) {
  struct Case {
    const char* source;
    const char* unit;
    PythonVersion version;
    const char* instruction;
  };
  const Case cases[] = {
      // A lambda returns at its body (3.12.1 returned at the start of the lambda's line; 3.12.7,
      // nearer the 3.12 target, at the body).
      {"f = lambda: (\n  1)\n", "<lambda>", PythonVersion::Py312, "op RETURN_VALUE 0 2 2 2 3"},
      {"f = lambda: (\n  1)\n", "<lambda>", PythonVersion::Py313, "op RETURN_VALUE 0 2 2 2 3"},
      // A bound's function returns (and is made) at the type parameter on 3.12, at the bound later.
      {"def f[T: int](): pass\n", "T", PythonVersion::Py312, "op RETURN_VALUE 0 1 1 6 12"},
      {"def f[T: int](): pass\n", "T", PythonVersion::Py313, "op RETURN_VALUE 0 1 1 9 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(str_cat(c.source, " on ", version_text(c.version)));
    Compiled ours = compile_snippet(c.source, c.version);
    ASSERT_EQ(ours.error, "");
    const DumpUnit* unit = find_unit(ours.root, c.unit);
    ASSERT_NE(unit, nullptr);
    EXPECT_NE(std::find(unit->ops.begin(), unit->ops.end(), c.instruction), unit->ops.end());
  }
}

// The attributes methods store through `self` (3.13+), sorted, as CPython's finished class
// code objects hold them: nested functions and classes count for the innermost enclosing class
// below them; augmented and annotation-only stores do not count.
TEST(CodegenDefinitionTest, StaticAttributes) {
  const std::string text = tulo::testing::read_data_file("codegen_definition/c_static.py");
  const std::pair<const char*, const char*> expected[] = {
      {"C",
       "tuple(str '__p', str 'a', str 'd', str 'e', str 'f', str 'g', str 'h', str 'i', str 'j', str 'k', "
       "str 'm2', str 'o', str 'z')"},
      {"C.m.<locals>.N", "tuple(str 'l')"},
      {"D", "tuple()"},
  };
  for (PythonVersion version : {PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    SCOPED_TRACE(version_text(version));
    Compiled ours = compile_snippet(text, version);
    ASSERT_EQ(ours.error, "");
    for (const auto& [qualname, tuple] : expected) {
      const DumpUnit* unit = find_unit(ours.root, qualname);
      ASSERT_NE(unit, nullptr) << qualname;
      EXPECT_NE(std::find(unit->consts.begin(), unit->consts.end(), tuple), unit->consts.end()) << qualname;
    }
  }
}

// A closure that takes an implicit name of a class body where the unit making it has none:
// CPython's compiler fails the lookup with SystemError (texts checked against 3.12.1, 3.12.7
// and 3.13.15), and the module is refused with it. From 3.14 on a class-body comprehension
// gives the class the cell (3.14.8 and 3.15 compile these; 3.14.2 failed).
TEST(CodegenDefinitionTest, ClosuresOfImplicitClassNamesCPythonCannotMake) {
  constexpr PythonVersion k312 = PythonVersion::Py312, k313 = PythonVersion::Py313;
  const std::string lookup = "SystemError: compiler_lookup_arg(name='";
  struct Case {
    const char* source;
    PythonVersion version;
    std::string error;  // after "cannot compile this module: "
  };
  const Case cases[] = {
      {"class C:\n    [lambda: super for _ in ()]\n", k312,
       lookup + "__class__') with reftype=5 failed in C; freevars of code <lambda>: ('__class__',)"},
      {"class C:\n    [(super for _ in ()) for _ in ()]\n", k313,
       lookup + "__class__') with reftype=5 failed in C; freevars of code <genexpr>: ('__class__',)"},
      {"class D:\n    class C:\n        {k: lambda: (k, _, super()) for _ in ()}\n", k313,
       lookup + "__class__') with reftype=5 failed in C; freevars of code <lambda>: ('_', '__class__')"},
      {"class C:\n    [lambda: __classdict__ for _ in ()]\n", k313,
       lookup + "__classdict__') with reftype=5 failed in C; freevars of code <lambda>: ('__classdict__',)"},
      // 3.12 makes the name free in the class: its own closure fails (CPython's text goes on
      // with the address of the unit's symbol table entry and its tables).
      {"class D:\n    class C:\n        [lambda: __classdict__ for _ in ()]\n", k312,
       lookup + "__classdict__') with reftype=5 failed in D; freevars of code C: ('__classdict__',)"},
      {"def f():\n    class C:\n        [lambda: __classdict__ for _ in ()]\n", k312,
       "SystemError: _PyST_GetScope(name='__classdict__') failed: unknown scope in unit f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(str_cat(c.source, "on ", version_text(c.version)));
    const std::string release(target::target_for(c.version).version_text.substr(1));
    EXPECT_EQ(compile_snippet(c.source, c.version).error, str_cat("Python ", release, " cannot compile this module: ", c.error));
  }
  // The class has the cell when a method reads `__class__` too.
  for (PythonVersion version : {k312, k313, PythonVersion::Py314, PythonVersion::Py315}) {
    EXPECT_EQ(compile_snippet("class C:\n    def f(self): super\n    [lambda: super for _ in ()]\n", version).error, "");
    EXPECT_EQ(compile_snippet(cases[0].source, version).error.empty(), at_least(version, PythonVersion::Py314));
  }
}

}  // namespace
}  // namespace tulo::compiler::codegen
