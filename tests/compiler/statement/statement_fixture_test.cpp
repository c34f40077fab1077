// Statements compiled by the code generator and compared, unit by unit and instruction by
// instruction (opcode, operand, location, jump target), with what CPython's own code generator
// emits for the same modules on each target, and with its constants and names where the
// interpreter shows them. Fixtures: tools/statement_fixtures (3.12 shows the module unit only).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/python_version.h"
#include "common/str_cat.h"
#include "compiler/codegen/codegen.h"
#include "compiler/scope/module_analysis.h"
#include "constant/constant_value.h"
#include "python/line_index.h"
#include "python/parser.h"
#include "support/fixture_file.h"

namespace tulo::compiler::codegen {
namespace {

// One unit of a fixture, addressed by its dotted path from the module. read_fixtures builds it by
// position, so the order of the fields must stay in step with that initialiser.
struct FixtureUnit {
  std::string path;
  std::vector<std::string> consts;  // empty when the interpreter does not show them
  std::vector<std::string> names;
  // Turned on by the first name entry of the unit. Names are compared when this is set, whereas
  // constants are compared when their list is not empty.
  bool has_names = false;
  std::vector<std::string> code;
};

// A module's source with the units expected from it, in the order the fixture lists them. It too
// is built by position in read_fixtures.
struct Snippet {
  std::string name;
  std::string source;
  std::vector<FixtureUnit> units;
};

// The entries of a record are read as a stream with one piece of state: a `unit` entry opens a
// unit, and the `const`, `name` and `I` entries that follow go to the unit opened last.
std::vector<Snippet> read_fixtures(PythonVersion version) {
  std::vector<Snippet> snippets;
  // The version picks the file: a minor of 12 selects statement/cpython-312.txt.
  for (const tulo::testing::FixtureRecord& record : tulo::testing::read_records(
           str_cat("statement/cpython-3", minor_of(version), ".txt"), {.record = "snippet", .texts = {"source"}})) {
    Snippet snippet{record.name, record.text_of("source"), {}};
    for (const tulo::testing::FixtureEntry& entry : record.entries) {
      if (entry.key == "unit") {
        snippet.units.push_back(FixtureUnit{entry.rest, {}, {}, false, {}});
        continue;
      }
      // Entries with any other key are skipped, so a fixture may hold more than is compared here.
      if (entry.key != "const" && entry.key != "name" && entry.key != "I") continue;
      // Calling back() on an empty list is undefined, so an entry ahead of the first unit is
      // reported with its place in the fixture instead.
      if (snippet.units.empty()) throw tulo::testing::FixtureError(record.where(entry) + ": no unit yet");
      FixtureUnit& unit = snippet.units.back();
      if (entry.key == "const") {
        unit.consts.push_back(entry.rest);
      } else if (entry.key == "name") {
        unit.names.push_back(entry.rest);
        unit.has_names = true;
      } else {
        unit.code.push_back(entry.rest);
      }
    }
    snippets.push_back(std::move(snippet));
  }
  return snippets;
}

// A finished unit's code object, enough for the enclosing unit's code generation.
code_object::CodeObject placeholder_code(const assembler::UnitMetadata& m) {
  code_object::CodeObject code;
  code.name = m.name;
  code.qualified_name = m.qualname;
  code.name_storage = m.name_storage;
  code.first_line = static_cast<uint32_t>(m.firstlineno);
  code.arg_count = m.argcount;
  code.posonly_arg_count = m.posonlyargcount;
  code.kwonly_arg_count = m.kwonlyargcount;
  code.flags = m.flags;
  // The three loops keep localsplus_names and localsplus_kinds parallel, one kind byte per name,
  // in the order variables, cells, free variables. One variable `a` and one free variable `b` give
  // the names [a, b] and the kinds [0x20, 0x80].
  for (std::string_view name : m.varnames) {
    code.localsplus_names.emplace_back(name);
    code.localsplus_kinds.push_back(static_cast<char>(0x20));
  }
  for (std::string_view name : m.cellvars) {
    code.localsplus_names.emplace_back(name);
    code.localsplus_kinds.push_back(static_cast<char>(0x40));
  }
  for (std::string_view name : m.freevars) {
    code.localsplus_names.emplace_back(name);
    // 0x80 does not fit a signed char, so the cast is explicit and keeps the bit pattern.
    code.localsplus_kinds.push_back(static_cast<char>(0x80));
  }
  return code;
}

struct OurUnit {
  std::vector<std::string> consts;
  std::vector<std::string> names;
  std::vector<std::string> code;
  std::vector<size_t> children;  // indices into the unit list, in closing order
};

// Our code generator's units for a module, in closing order (the module last); each lists its
// nested units in creation order.
std::vector<OurUnit> our_units(const std::string& source, PythonVersion version, std::string& error) {
  // Parsing, scope analysis and code generation run in turn. The first stage to fail puts its
  // message in `error` and an empty list is returned. Success leaves `error` untouched, so the
  // caller must pass it in empty.
  python::ParseResult parsed = python::parse_module(source, version);
  if (!parsed.ok()) {
    error = parsed.errors.front().message();
    return {};
  }
  auto analysis = scope::analyze_module(*parsed.module, version);
  if (!analysis) {
    error = analysis.error().message();
    return {};
  }
  std::vector<OurUnit> closed;
  std::vector<std::vector<size_t>> open_children;  // per depth of an open unit: its closed children
  Codegen::Options options;
  options.target = version;
  options.file_name = "<fixture>";
  // The backend ignores the instruction sequence it receives and answers with a placeholder. The
  // instructions that get compared are collected by the observer below.
  options.backend = [](InstructionSequence, assembler::UnitMetadata metadata, PythonVersion,
                       const code_object::SharedText&) -> CompileResult<std::shared_ptr<code_object::CodeObject>> {
    return std::make_shared<code_object::CodeObject>(placeholder_code(metadata));
  };
  // The observer needs the generator, but the generator is constructed from the options that hold
  // the observer. The pointer breaks this circle: it is captured by reference and must be set
  // before compile_module runs.
  Codegen* generator = nullptr;
  options.unit_observer = [&](const Unit& unit, const assembler::UnitMetadata& m) {
    const size_t depth = generator->unit_depth();
    // This can only grow the list. It makes both `depth` and `depth - 1` valid indices, which
    // relies on a closing unit having a depth of at least 1.
    open_children.resize(std::max(open_children.size(), depth + 1));
    OurUnit ours;
    for (const ConstantValue& value : m.consts) ours.consts.push_back(constant::describe_constant(value));
    ours.names.assign(m.names.begin(), m.names.end());
    const InstructionSequence& sequence = unit.sequence;
    for (const assembler::Instruction& ins : sequence.instructions()) {
      int64_t arg = ins.oparg;
      // The operand of a jump is a label number. It is replaced by the position of that label in
      // the sequence, the form in which jump targets are compared.
      if (assembler::takes_label(ins.opcode, version)) arg = sequence.label_positions()[ins.oparg];
      ours.code.push_back(str_cat(target::opcode_name(ins.opcode), " ", arg, " ", ins.location.lineno, " ",
                                  ins.location.end_lineno, " ", ins.location.col_offset, " ",
                                  ins.location.end_col_offset));
    }
    // Children close before their parent, so the list at this depth is complete now. It is emptied
    // afterwards, or the next sibling at the same depth would inherit these children.
    ours.children = std::move(open_children[depth]);
    open_children[depth].clear();
    closed.push_back(std::move(ours));
    // The index is taken after the push, so it names the unit just stored. For a module at depth 1
    // with function f holding function g, g closes as 0 at depth 3, f takes [0] and closes as 1,
    // and the module takes [1].
    open_children[depth - 1].push_back(closed.size() - 1);
  };
  auto lines = python::LineIndex::build(source);
  Codegen codegen(*parsed.module, analysis.value(), source, lines, options);
  generator = &codegen;
  auto result = codegen.compile_module();
  if (!result) {
    error = result.error().message();
    return {};
  }
  return closed;
}

// Our unit at a fixture path ("0", "0.1", "0.1.0", ...), or null.
const OurUnit* unit_at(const std::vector<OurUnit>& closed, const std::string& path) {
  if (closed.empty()) return nullptr;
  const OurUnit* unit = &closed.back();  // the module closes last
  // For "0.1.0" the first step is read and dropped, since it stands for the module. The walk then
  // takes child 1 of the module and child 0 of that unit. A step past the last child gives null.
  std::istringstream in(path);
  std::string step;
  std::getline(in, step, '.');  // "0"
  while (std::getline(in, step, '.')) {
    const size_t index = std::stoul(step);
    if (index >= unit->children.size()) return nullptr;
    unit = &closed[unit->children[index]];
  }
  return unit;
}

// Returns an empty string when the lists are equal, otherwise the first position that differs. The
// loop runs to the longer length, so a missing tail counts: [A] against [A, B] gives "at 1: ours
// (none), CPython B".
std::string first_difference(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
  for (size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i) {
    const std::string a = i < ours.size() ? ours[i] : "(none)";
    const std::string b = i < theirs.size() ? theirs[i] : "(none)";
    if (a != b) return str_cat("at ", i, ": ours ", a, ", CPython ", b);
  }
  return "";
}

class StatementFixtureTest : public ::testing::TestWithParam<PythonVersion> {};

TEST_P(StatementFixtureTest, UnitsMatchCPythonsCodeGenerator) {
  const PythonVersion version = GetParam();
  const std::vector<Snippet> snippets = read_fixtures(version);
  // With no snippets the loop below would check nothing and the test would pass, so a minimum
  // count is required first.
  ASSERT_GE(snippets.size(), 32u);
  for (const Snippet& snippet : snippets) {
    SCOPED_TRACE(snippet.name);
    std::string error;
    const std::vector<OurUnit> ours = our_units(snippet.source, version, error);
    // A snippet that does not compile ends the test for this version, while a mismatch further
    // down is recorded and the remaining units are still compared.
    ASSERT_TRUE(error.empty()) << error;
    // The fixture decides what is compared: a unit of ours with no counterpart in it is not looked
    // at.
    for (const FixtureUnit& expected : snippet.units) {
      SCOPED_TRACE(expected.path);
      const OurUnit* unit = unit_at(ours, expected.path);
      ASSERT_NE(unit, nullptr) << "no unit at this path";
      EXPECT_EQ(first_difference(unit->code, expected.code), "");
      if (!expected.consts.empty()) {
        EXPECT_EQ(first_difference(unit->consts, expected.consts), "") << "constants";
      }
      if (expected.has_names) {
        EXPECT_EQ(first_difference(unit->names, expected.names), "") << "names";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, StatementFixtureTest,
                         ::testing::Values(PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314,
                                           PythonVersion::Py315),
                         [](const ::testing::TestParamInfo<PythonVersion>& info) {
                           // GoogleTest accepts letters, digits and underscores in these names, so
                           // the version is written without its dot, as in Py312.
                           return str_cat("Py3", minor_of(info.param));
                         });

// Statements the code generator refuses (the syntax checks report them first for real
// compilations) and CPython's limit on nested blocks, 21 (3.12.1 stopped at 20, 3.12.7 does not).
std::string nested_loops(int depth) {
  std::string source;
  // Each loop sits four spaces deeper than the one before. A depth of 2 gives "for x0 in y:", then
  // "for x1 in y:" indented by 4, and `pass` indented by 8.
  for (int i = 0; i < depth; ++i) source += str_cat(std::string(4 * i, ' '), "for x", i, " in y:\n");
  return source + std::string(4 * depth, ' ') + "pass\n";
}

TEST(StatementErrorsTest, RefusedStatementsEndTheModule) {
  struct Case {
    std::string source;
    PythonVersion version;
    std::string error;  // empty: compiles
  };
  // The limit is tested from both sides: 21 nested loops must compile and 22 must be refused.
  const std::vector<Case> cases = {
      {"break\n", PythonVersion::Py314, "'break' outside loop"},
      {"if x:\n    continue\n", PythonVersion::Py312, "'continue' not properly in loop"},
      {"return 1\n", PythonVersion::Py313, "'return' outside function"},
      {"for x in y:\n    try:\n        pass\n    except* E:\n        break\n", PythonVersion::Py314,
       "cannot appear in an except* block"},
      {"async def f():\n    yield 1\n    return 2\n", PythonVersion::Py315, "'return' with value in async generator"},
      {nested_loops(21), PythonVersion::Py312, ""},
      {nested_loops(22), PythonVersion::Py312, "too many statically nested blocks"},
      {nested_loops(21), PythonVersion::Py313, ""},
      {nested_loops(22), PythonVersion::Py315, "too many statically nested blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(str_cat(c.source, " on 3.", minor_of(c.version)));
    std::string error;
    const std::vector<OurUnit> units = our_units(c.source, c.version, error);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_FALSE(units.empty());
    } else {
      // The expected text may be any part of the message. If the module compiles after all, the
      // message is empty, the text is not found and the case fails.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace tulo::compiler::codegen
