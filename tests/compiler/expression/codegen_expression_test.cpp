// Expressions through the code generator, compared with CPython's own code generator: every
// snippet of tests/data/codegen_expression is compiled for each target with a fixture, and each
// code unit's instructions (opcode, operand, location, jump target) must equal CPython's, and
// the module unit's tables too. Fixtures: tools/codegen_fixtures/generate.py.
//
// Presentation differences bridged here: CPython shows 3.12's module unit only and, for nested
// units, instructions only; 3.15's code generator emits a generator's RETURN_GENERATOR and
// POP_TOP itself (ours come with the cell set-up later); 3.14+'s module `__annotate__` lives in
// the placeholder sequence CPython's dump does not list.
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

namespace tulo::compiler::codegen {
namespace {

constexpr PythonVersion kTargets[] = {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314,
                                      PythonVersion::Py315};

using testing::DumpUnit;
using testing::op_text;
using testing::read_fixture;

// A code object standing for a compiled unit: its instructions take the place of its bytecode,
// so that two units compiled alike are one constant (as CPython's equal code objects are) and
// two that differ are two.
code_object::CodeObject placeholder_code(const assembler::InstructionSequence& sequence,
                                         const assembler::UnitMetadata& m, PythonVersion version) {
  code_object::CodeObject code;
  code.name = m.name;
  code.qualified_name = m.qualname;
  code.name_storage = m.name_storage;
  code.first_line = static_cast<uint32_t>(m.firstlineno);
  code.flags = m.flags;
  for (const assembler::Instruction& ins : sequence.instructions()) code.code += op_text(sequence, ins, version) + ";";
  code.constants = m.consts;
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

Compiled compile_snippet(const std::string& text, PythonVersion version) {
  Compiled out;
  python::ParseResult parsed = python::parse_module(text, version);
  if (!parsed.ok()) {
    out.error = str_cat("parse: ", parsed.errors.front().message());
    return out;
  }
  auto analysis = scope::analyze_module(*parsed.module, version);
  if (!analysis) {
    out.error = analysis.error().message();
    return out;
  }
  // Units close children first: each waits for its parent.
  std::vector<std::vector<DumpUnit>> pending(1);
  Codegen* generator = nullptr;
  Codegen::Options options;
  options.target = version;
  options.file_name = "snippet.py";
  options.backend = [version](assembler::InstructionSequence sequence, assembler::UnitMetadata metadata,
                              PythonVersion,
                              const code_object::SharedText&) -> CompileResult<std::shared_ptr<code_object::CodeObject>> {
    return std::make_shared<code_object::CodeObject>(placeholder_code(sequence, metadata, version));
  };
  options.unit_observer = [&](const Unit& unit, const assembler::UnitMetadata& m) {
    const size_t depth = generator->unit_depth();
    if (pending.size() < depth + 1) pending.resize(depth + 1);
    DumpUnit dump;
    dump.qualname = m.qualname;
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

// 3.15: CPython's RETURN_GENERATOR and POP_TOP near the start, dropped (jump targets move with
// them) when ours are not there.
void drop_generator_prologue(DumpUnit& theirs, const DumpUnit& ours, PythonVersion version) {
  if (version != PythonVersion::Py315) return;
  for (const std::string& op : ours.ops) {
    if (op.rfind("op RETURN_GENERATOR ", 0) == 0) return;
  }
  for (size_t at = 0; at + 1 < theirs.ops.size() && at < 5; ++at) {
    if (theirs.ops[at].rfind("op RETURN_GENERATOR ", 0) != 0 || theirs.ops[at + 1].rfind("op POP_TOP ", 0) != 0) {
      continue;
    }
    std::vector<std::string> ops;
    for (size_t i = 0; i < theirs.ops.size(); ++i) {
      if (i == at || i == at + 1) continue;
      std::istringstream fields(theirs.ops[i]);
      std::string op, name, rest;
      int64_t arg = 0;
      fields >> op >> name >> arg;
      std::getline(fields, rest);
      const auto opcode = target::opcode_from_name(name);
      if (opcode && assembler::takes_label(*opcode, version) && arg > static_cast<int64_t>(at)) arg -= 2;
      ops.push_back(str_cat("op ", name, " ", arg, rest));
    }
    theirs.ops = std::move(ops);
    return;
  }
}

template <typename T>
std::string first_difference(const std::vector<T>& ours, const std::vector<T>& theirs) {
  size_t i = 0;
  while (i < theirs.size() && i < ours.size() && theirs[i] == ours[i]) ++i;
  return str_cat("at ", i, ": ours `", i < ours.size() ? ours[i] : "(end)", "`, CPython `",
                 i < theirs.size() ? theirs[i] : "(end)", "`");
}

void compare_units(DumpUnit& theirs, const DumpUnit& ours, const std::string& path, PythonVersion version,
                   std::vector<std::string>& failures) {
  // Only the tables CPython shows (3.14+ shows no names).
  std::vector<std::string> our_tables;
  for (const std::string& line : ours.tables) {
    const std::string kind = line.substr(0, line.find(' '));
    if (std::find(theirs.shown.begin(), theirs.shown.end(), kind) != theirs.shown.end()) our_tables.push_back(line);
  }
  if (!theirs.shown.empty() && theirs.tables != our_tables) {
    failures.push_back(str_cat(path, ": tables differ ", first_difference(our_tables, theirs.tables)));
  }
  drop_generator_prologue(theirs, ours, version);
  if (theirs.ops != ours.ops) {
    failures.push_back(str_cat(path, ": instructions differ ", first_difference(ours.ops, theirs.ops)));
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

// Snippets whose 3.12 fixture is not compared: the 3.12 build that shows its code generator
// (3.12.1) places an inlined comprehension's GET_ITER and FOR_ITER, and a generator
// expression's GET_ITER, at the whole comprehension; later 3.12 releases (3.12.7 and the 3.12.14
// target) place them at the iterable, as we do (checked on finished .pyc files). Likewise
// 3.12.1 ends a format spec that ends with a field with an empty string constant, later 3.12
// releases do not (fstring_specs.py; the finished code of such specs is checked against 3.12.7
// in the finish fixtures).
bool stale_on_312(const std::string& name) {
  return name == "comprehensions.py" || name == "scopes.py" || name == "generator_calls.py" ||
         name == "fstring_specs.py";
}

TEST(CodegenExpressionTest, UnitsEqualCPythonsCodeGenerator) {
  size_t fixtures = 0;
  for (const std::string& file : tulo::testing::data_files("codegen_expression", ".py")) {
    const std::string text = tulo::testing::read_data_file("codegen_expression/" + file);
    const std::string stem = file.substr(0, file.size() - 3);
    for (PythonVersion version : kTargets) {
      const std::string version_name(version_text(version));
      const std::string fixture = str_cat("codegen_expression/", stem, ".", version_name, ".txt");
      if (!tulo::testing::data_file_exists(fixture)) continue;
      if (version == PythonVersion::Py312 && stale_on_312(file)) continue;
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
  EXPECT_GE(fixtures, 50u);
}

// Long operator chains, `not` chains and comparison chains compile without exhausting the stack
// and without rescanning folded operands at every level.
TEST(CodegenExpressionTest, DeepExpressionsCompile) {
  std::string text;
  auto chain = [](std::string_view item, std::string_view separator, int count) {
    std::string out(item);
    for (int i = 1; i < count; ++i) out += str_cat(separator, item);
    return out;
  };
  text += "x = " + chain("a", " + ", 5000) + "\n";
  text += "x = " + chain("1", " + ", 5000) + " + a\n";
  text += "x = " + chain("a", " and ", 5000) + "\n";
  text += "x = " + chain("a", " < ", 3000) + "\n";
  text += "x = ";
  for (int i = 0; i < 900; ++i) text += "not ";
  text += "a\n";
  for (PythonVersion version : kTargets) {
    SCOPED_TRACE(version_text(version));
    Compiled ours = compile_snippet(text, version);
    EXPECT_EQ(ours.error, "");
  }
}

TEST(CodegenExpressionTest, StarUnpackingWithTooManyTargetsBeforeTheStar) {
  // At most 255 targets before the star (its position must fit in UNPACK_EX's low byte).
  std::string text;
  for (int i = 0; i < 255; ++i) text += str_cat("a", i, ", ");
  const std::string near_limit = text + "*b = c\n";
  const std::string beyond = text + "a255, *b = c\n";
  for (PythonVersion version : kTargets) {
    SCOPED_TRACE(version_text(version));
    EXPECT_EQ(compile_snippet(near_limit, version).error, "");
    EXPECT_NE(compile_snippet(beyond, version).error.find("too many expressions in star-unpacking assignment"),
              std::string::npos);
  }
}

// The 3.12 and 3.13 syntax-tree optimiser folds an operand once: folding a long chain again at
// every level would be quadratic. Every prefix of the chain is folded to one constant here.
TEST(CodegenExpressionTest, FoldedChainLoadsOneConstant) {
  std::string text = "x = 1";
  for (int i = 0; i < 2000; ++i) text += " + 1";
  text += "\n";
  for (PythonVersion version : {PythonVersion::Py312, PythonVersion::Py313}) {
    Compiled ours = compile_snippet(text, version);
    ASSERT_EQ(ours.error, "");
    ASSERT_GE(ours.root.ops.size(), 2u);
    EXPECT_EQ(ours.root.ops[1].rfind("op LOAD_CONST 0 1 1 4 ", 0), 0u) << ours.root.ops[1];
    EXPECT_EQ(ours.root.tables.front(), "const int 2001");
  }
}

}  // namespace
}  // namespace tulo::compiler::codegen
