// Small modules compiled through the whole pipeline (parse, scopes, code generator, flow graph
// and passes, final layout) and compared, code object by code object, with CPython's own:
// every record field, the constants, names and variables, and the bytecode (with the location
// and exception tables for the finish fixtures) byte for byte. Fixtures: tools/finish_fixtures
// (small statements, units listed children first) and tools/definition_fixtures (function,
// class and type definitions, units listed by their path of constant positions).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "code_object/code_object.h"
#include "common/str_cat.h"
#include "pipeline/pipeline.h"
#include "constant/big_int.h"
#include "constant/constant_value.h"
#include "support/fixture_file.h"

namespace tulo::compiler {
namespace {

using constant::ConstantKind;
using constant::ConstantValue;
using tulo::testing::to_hex;

// How a fixture writes its units: the finish fixtures number units children first and write
// an empty text as nothing after its letter; the definition fixtures name a unit by its path
// of constant positions ("0", "0.2", ...), list it before its children, and write "-".
struct UnitFormat {
  bool definition = false;

  std::string text(char letter, const std::string& bytes) const {
    return std::string(1, letter) + (definition && bytes.empty() ? "-" : to_hex(bytes));
  }
};

std::string name_hex(std::string_view text) { return text.empty() ? std::string("-") : to_hex(text); }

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
      out.push_back("f" + to_hex(big_endian));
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
  for (std::string_view name : code.names) names << "name " << name_hex(name) << "\n";
  for (size_t i = 0; i < code.localsplus_names.size(); ++i) {
    // The storage bits only (gen.py leaves out the argument and hidden bits).
    locals << "local " << name_hex(code.localsplus_names[i]) << " "
           << (static_cast<unsigned char>(code.localsplus_kinds[i]) & 0xE0) << "\n";
  }
  if (format.definition) {
    out << locals.str() << names.str() << constants.str() << "code " << to_hex(code.code) << "\n";
  } else {
    out << constants.str() << names.str() << locals.str() << "code " << to_hex(code.code) << "\nlines "
        << to_hex(code.line_table) << "\nexc " << to_hex(code.exception_table) << "\n";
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
  std::string source;
  bool error = false;  // the target refuses the source
  std::string units;
};

// The modules of one fixture file, each with its unit lines (instruction lines left out).
std::vector<FixtureModule> load_fixture(std::string_view folder, std::string_view minor) {
  std::vector<FixtureModule> fixture;
  for (const tulo::testing::FixtureRecord& record : tulo::testing::read_records(
           str_cat(folder, "/cpython-3", minor, ".txt"), {.record = "module", .texts = {"source"}})) {
    FixtureModule module{record.name, record.text_of("source"), record.has("error"), {}};
    for (const tulo::testing::FixtureEntry& entry : record.entries) {
      if (entry.key == "unit" || entry.key == "const" || entry.key == "name" || entry.key == "local" ||
          entry.key == "code" || entry.key == "lines" || entry.key == "exc") {
        module.units += entry.raw + "\n";
      }
    }
    fixture.push_back(std::move(module));
  }
  return fixture;
}

CompileResult<pipeline::CompiledModule> compile(const std::string& name, const std::string& source, PythonVersion target) {
  pipeline::CompileOptions options;
  options.python_version = target;
  return pipeline::compile_module(source, pipeline::SourceFileName::from_path(name + ".py").value(), options);
}

struct Target {
  PythonVersion version;
  const char* minor;
};

void PrintTo(const Target& target, std::ostream* out) { *out << "3." << target.minor; }

class FinishedCode : public ::testing::TestWithParam<Target> {};

// Compiles every module of a fixture and compares the dump of its code objects with CPython's;
// a module CPython refuses must be refused.
template <typename Dump>
void expect_fixture_units(const Target& target, const std::vector<FixtureModule>& fixture, Dump dump) {
  for (const FixtureModule& module : fixture) {
    auto compiled = compile(module.name, module.source, target.version);
    if (module.error) {
      EXPECT_FALSE(compiled.ok()) << module.name << " compiles, but CPython 3." << target.minor << " refuses it";
      continue;
    }
    ASSERT_TRUE(compiled.ok()) << module.name << ": " << compiled.error().debug_string();
    EXPECT_EQ(dump(*compiled.value().code), module.units) << module.name << " (3." << target.minor << ")";
  }
}

TEST_P(FinishedCode, SmallModulesCompileToCPythonsCodeObjects) {
  const Target& target = GetParam();
  auto fixture = load_fixture("finish", target.minor);
  ASSERT_GE(fixture.size(), 20u) << "fixture of 3." << target.minor;
  expect_fixture_units(target, fixture, [](const auto& code) {
    std::string ours;
    size_t next = 0;
    finish_units(code, ours, next);
    return ours;
  });
}

TEST_P(FinishedCode, DefinitionsCompileToCPythonsCodeObjects) {
  const Target& target = GetParam();
  auto fixture = load_fixture("definition", target.minor);
  ASSERT_GT(fixture.size(), 60u) << "fixture of 3." << target.minor;
  expect_fixture_units(target, fixture, [](const auto& code) {
    std::string ours;
    definition_units(code, "0", ours);
    return ours;
  });
}

INSTANTIATE_TEST_SUITE_P(Targets, FinishedCode,
                         ::testing::Values(Target{PythonVersion::Py312, "12"}, Target{PythonVersion::Py313, "13"},
                                           Target{PythonVersion::Py314, "14"}, Target{PythonVersion::Py315, "15"}),
                         [](const auto& info) { return str_cat("Py3", info.param.minor); });

}  // namespace
}  // namespace tulo::compiler
