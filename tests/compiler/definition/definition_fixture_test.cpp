// Modules made of definitions compiled end to end (with the simple test code generator) and
// compared, code object by code object, with CPython's: the records (names, qualified names,
// first lines, argument counts, flags, variables, names) of every finished code object, and
// the instructions we emit for each unit with those of CPython's code generator (3.13+ and
// 3.12's module code), or, for 3.12's nested units, with its final instructions after the
// few rewrites its optimiser makes in them. The finished bytecode itself needs the pass
// pipeline; how many units already match is printed. Fixtures: tools/definition_fixtures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/constant/big_int.h"
#include "compiler/symbol/symbol.h"
#include "simple_generator.h"

namespace tulo::compiler::testing {
namespace {

std::string hex_text(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  if (text.empty()) return "-";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One code object of a fixture: its records, its code-generator instructions (absent for
// units the interpreter gives no sequence for) and its identity.
struct FixtureUnit {
  std::string path, qualname;
  uint32_t first_line = 0;
  std::vector<std::string> records;  // header (without the stack size), locals, names
  std::vector<std::string> constants;
  std::string code;
  std::optional<std::vector<std::string>> instructions;
  // 3.12's nested units: their final instructions (opcode and operand only).
  std::vector<std::string> final_instructions;
};

struct FixtureModule {
  std::string name;
  std::string source;
  bool error = false;
  std::vector<FixtureUnit> units;
};

std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// The header of a unit record without its last field (the stack size, which CPython computes
// after the optimisation passes).
std::string header_without_stack_size(const std::string& line) { return line.substr(0, line.rfind(' ')); }

std::vector<FixtureModule> load_fixtures(const std::string& version) {
  std::ifstream in(std::string(TULO_TEST_DATA) + "/definition/cpython-3" + version.substr(2) + ".txt");
  std::vector<FixtureModule> modules;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line == "end") continue;
    if (line.rfind("module ", 0) == 0) {
      modules.push_back({line.substr(7), "", false, {}});
      continue;
    }
    FixtureModule& module = modules.back();
    if (line.rfind("source ", 0) == 0) {
      module.source = from_hex(line.substr(7));
    } else if (line == "error") {
      module.error = true;
    } else if (line.rfind("unit ", 0) == 0) {
      std::vector<std::string> words = split(line);
      FixtureUnit unit;
      unit.path = words[1];
      unit.qualname = from_hex(words[3]);
      unit.first_line = static_cast<uint32_t>(std::stoul(words[4]));
      unit.records.push_back(header_without_stack_size(line));
      module.units.push_back(std::move(unit));
    } else if (line.rfind("const ", 0) == 0) {
      module.units.back().constants.push_back(line);
    } else if (line.rfind("code ", 0) == 0) {
      module.units.back().code = line;
    } else if (line.rfind("I ", 0) == 0) {
      std::vector<std::string> words = split(line);
      // The placeholder where 3.14's module code later puts its annotations is not an
      // instruction of its own.
      if (words[1] == "ANNOTATIONS_PLACEHOLDER" || words[1].rfind("op", 0) == 0) continue;
      if (!module.units.back().instructions) module.units.back().instructions.emplace();
      module.units.back().instructions->push_back(line);
    } else if (line.rfind("F ", 0) == 0) {
      module.units.back().final_instructions.push_back(line);
    } else if (line != "nocodegen") {
      module.units.back().records.push_back(line);
    }
  }
  return modules;
}

std::string float_bits(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(bits));
  return buffer;
}

// The tokens gen.py writes for a constant.
void append_const(const constant::ConstantValue& value, const std::string& path, std::string& out) {
  using constant::ConstantKind;
  if (!out.empty() && out.back() != ' ') out += ' ';
  switch (value.kind()) {
    case ConstantKind::None:
      out += "N";
      return;
    case ConstantKind::Bool:
      out += value.as_bool() ? "T" : "F";
      return;
    case ConstantKind::Ellipsis:
      out += "E";
      return;
    case ConstantKind::SmallInt:
    case ConstantKind::NegativeInt:
    case ConstantKind::LargeInt:
      out += "i" + constant::big_int_to_decimal(value.to_big_int());
      return;
    case ConstantKind::Float:
      out += "f" + float_bits(value.as_float());
      return;
    case ConstantKind::Str:
      out += "s" + hex_text(value.text());
      return;
    case ConstantKind::Bytes:
      out += "b" + hex_text(value.text());
      return;
    case ConstantKind::Tuple:
    case ConstantKind::FrozenSet:
      out += (value.kind() == ConstantKind::Tuple ? "t" : "z") + std::to_string(value.elements().size());
      for (const constant::ConstantValue& element : value.elements()) append_const(element, path, out);
      return;
    case ConstantKind::Code:
      out += "c" + path;
      return;
    default:
      out += "?";
      return;
  }
}

// Our code objects in the fixtures' form, by path.
void dump(const code_object::CodeObject& code, const std::string& path, std::map<std::string, FixtureUnit>& out) {
  FixtureUnit& unit = out[path];
  unit.path = path;
  unit.qualname = code.qualified_name;
  unit.first_line = code.first_line;
  std::ostringstream header;
  header << "unit " << path << " " << hex_text(code.name) << " " << hex_text(code.qualified_name) << " "
         << code.first_line << " " << code.arg_count << " " << code.posonly_arg_count << " " << code.kwonly_arg_count
         << " " << code.flags;
  unit.records.push_back(header.str());
  for (size_t i = 0; i < code.localsplus_names.size(); ++i) {
    unsigned kind = static_cast<unsigned char>(code.localsplus_kinds[i]) & 0xE0;
    unit.records.push_back("local " + hex_text(code.localsplus_names[i]) + " " + std::to_string(kind));
  }
  for (const std::string& name : code.names) unit.records.push_back("name " + hex_text(name));
  for (size_t i = 0; i < code.constants.size(); ++i) {
    std::string line = "const ";
    append_const(code.constants[i], path + "." + std::to_string(i), line);
    unit.constants.push_back(line);
  }
  unit.code = "code " + hex_text(code.code);
  for (size_t i = 0; i < code.constants.size(); ++i) {
    if (code.constants[i].is(constant::ConstantKind::Code)) {
      dump(code.constants[i].code_object(), path + "." + std::to_string(i), out);
    }
  }
}

// Operands by the kind of their instruction, as gen.py names them.
const std::set<std::string> kNameOps = {"LOAD_NAME", "STORE_NAME", "DELETE_NAME", "LOAD_GLOBAL", "STORE_GLOBAL",
                                        "DELETE_GLOBAL", "LOAD_ATTR", "STORE_ATTR", "DELETE_ATTR", "IMPORT_NAME",
                                        "IMPORT_FROM", "LOAD_FROM_DICT_OR_GLOBALS", "LOAD_SUPER_ATTR"};
const std::set<std::string> kLocalOps = {"LOAD_FAST", "STORE_FAST", "DELETE_FAST", "LOAD_FAST_CHECK",
                                         "LOAD_FAST_AND_CLEAR", "LOAD_FAST_BORROW", "LOAD_DEREF", "STORE_DEREF",
                                         "DELETE_DEREF", "MAKE_CELL", "LOAD_CLOSURE", "LOAD_FROM_DICT_OR_DEREF"};

std::string location_text(const SourceLocation& location) {
  auto word = [](uint32_t v) { return v == SourceLocation::kNone ? std::string("-1") : std::to_string(v); };
  return word(location.line) + " " + word(location.end_line) + " " + word(location.column) + " " +
         word(location.end_column);
}

// One of our instructions in gen.py's symbolic form.
std::string render(const Compiler& unit, const assembler::LinearItem& item, const std::vector<std::string>& locals,
                   bool module) {
  std::string name(assembler::ir::opcode_name(item.opcode));
  std::string token;
  uint32_t value = item.operand;
  if (item.oparg_kind() == assembler::OpargKind::Forward || item.oparg_kind() == assembler::OpargKind::Backward) {
    token = "j";
  } else if (name == "LOAD_CONST") {
    token = "c?";
    if (module && item.oparg_kind() == assembler::OpargKind::Value && value < unit.constants.values.size()) {
      std::string text;
      append_const(unit.constants.values[value], "?", text);
      for (char& c : text) c = c == ' ' ? ',' : c;
      token = "c" + text;
    }
  } else if (kNameOps.contains(name)) {
    bool shifted = name == "LOAD_GLOBAL" || name == "LOAD_ATTR";
    uint32_t index = shifted ? value >> 1 : value;
    token = item.oparg_kind() == assembler::OpargKind::Value && index < unit.names.size()
                ? "n" + hex_text(unit.names[index]) + (shifted ? "+" + std::to_string(value & 1) : "")
                : "n?";
  } else if (kLocalOps.contains(name)) {
    token = value < locals.size() ? "n" + hex_text(locals[value]) : "?";
  } else {
    token = "i" + std::to_string(value);
  }
  return "I " + name + " " + token + " " + location_text(item.location);
}

// Whether our instruction record stands for CPython's: the same opcode (CPython's closure
// loads are LOAD_FAST from 3.13 on), operand and location, where an operand that CPython or
// we could not name and a jump's label are not compared.
bool same_instruction(const std::string& cpython, const std::string& ours, PythonVersion target) {
  std::vector<std::string> a = split(cpython), b = split(ours);
  if (a.size() != 7 || b.size() != 7) return false;
  if (a[1] == "LOAD_CLOSURE" && target != PythonVersion::Py312) a[1] = "LOAD_FAST";
  // 3.14's code generator loads small integers with LOAD_CONST, which its optimiser turns
  // into LOAD_SMALL_INT; we emit the final form at once.
  if (b[1] == "LOAD_SMALL_INT" && a[1] == "LOAD_CONST" && (a[2] == "c?" || a[2] == "c" + b[2])) {
    a[1] = b[1];
    a[2] = b[2];
  }
  if (a[1] != b[1]) return false;
  for (size_t i = 3; i < 7; ++i) {
    if (a[i] != b[i]) return false;
  }
  if (a[2] == "-" || b[2] == "-" || a[2][0] == 'j' || a[2] == "c?" || b[2] == "c?" || b[2] == "n?") return true;
  // Code constants are named by their path, which the constants before them decide.
  if (a[2].rfind("cc", 0) == 0 && b[2].rfind("cc", 0) == 0) return true;
  return a[2] == b[2];
}

std::string difference(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  std::ostringstream out;
  size_t n = std::max(expected.size(), actual.size());
  for (size_t i = 0; i < n; ++i) {
    std::string e = i < expected.size() ? expected[i] : "<none>";
    std::string a = i < actual.size() ? actual[i] : "<none>";
    if (e != a) {
      out << "  first difference at record " << i << ":\n    CPython: " << e << "\n    ours:    " << a << "\n";
      break;
    }
  }
  return out.str();
}

// Our 3.12 stream in the form of CPython's final instructions, for the units whose code
// generator output 3.12 does not show: the few rewrites its optimiser makes in these simple
// units applied (null-pushing global loads, returns of constants, folded constant tuples,
// removed NOPs), operands without locations.
std::vector<std::string> final_form_312(const std::vector<std::string>& stream) {
  std::vector<std::vector<std::string>> items;
  for (const std::string& line : stream) {
    std::vector<std::string> words = split(line);
    words.resize(3);
    if (words[1] == "NOP") continue;
    items.push_back(words);
  }
  std::vector<std::vector<std::string>> out;
  for (size_t i = 0; i < items.size(); ++i) {
    std::vector<std::string> item = items[i];
    if (item[1] == "PUSH_NULL" && i + 1 < items.size() && items[i + 1][1] == "LOAD_GLOBAL") {
      item = items[++i];
      item[2] = item[2].substr(0, item[2].size() - 1) + "1";
    } else if (item[1] == "LOAD_CONST" && i + 1 < items.size() && items[i + 1][1] == "RETURN_VALUE") {
      item[1] = "RETURN_CONST";
      ++i;
    } else if (item[1] == "BUILD_TUPLE") {
      size_t count = std::stoul(item[2].substr(1));
      size_t constants = 0;
      while (constants < count && constants < out.size() && out[out.size() - 1 - constants][1] == "LOAD_CONST") {
        ++constants;
      }
      if (count > 0 && constants == count) {
        out.resize(out.size() - count);
        item = {"I", "LOAD_CONST", "c?"};
      }
    }
    out.push_back(item);
  }
  // A return right after a return cannot run; the optimiser deletes it.
  if (out.size() >= 2 && out.back()[1] == "RETURN_CONST" &&
      (out[out.size() - 2][1] == "RETURN_VALUE" || out[out.size() - 2][1] == "RETURN_CONST")) {
    out.pop_back();
  }
  std::vector<std::string> lines;
  for (const auto& item : out) lines.push_back("F " + item[1] + " " + item[2]);
  return lines;
}

bool same_final_instruction(const std::string& cpython, const std::string& ours) {
  std::vector<std::string> a = split(cpython), b = split(ours);
  if (a[1] != b[1]) return false;
  if (a[2] == "-" || b[2] == "-" || a[2] == "j" || b[2] == "j" || a[2] == "c?" || b[2] == "c?") return true;
  if (a[2].rfind("cc", 0) == 0 && b[2].rfind("cc", 0) == 0) return true;
  return a[2] == b[2];
}

struct Observed {
  std::vector<std::string> instructions;
};

class DefinitionFixtures : public ::testing::TestWithParam<std::string> {};

TEST_P(DefinitionFixtures, UnitsMatchCPython) {
  const std::string version = GetParam();
  const PythonVersion target = *parse_python_version(version);
  std::vector<FixtureModule> modules = load_fixtures(version);
  ASSERT_FALSE(modules.empty());
  int compared = 0, streams = 0, same_bytecode = 0, units = 0;
  for (const FixtureModule& module : modules) {
    if (module.error) continue;
    SCOPED_TRACE(version + " " + module.name);
    std::map<std::pair<std::string, uint32_t>, Observed> observed;
    auto observer = [&](const Compiler& unit, bool implicit_return) {
      std::vector<std::string> locals = symbol::resolve_unit_names(unit).texts;
      bool is_module = unit.kind == UnitKind::Module;
      Observed& out = observed[{unit.unit.qualname, unit.unit.first_line}];
      for (const assembler::LinearItem& item : unit.assembler.linear_items()) {
        if (item.is_instruction()) out.instructions.push_back(render(unit, item, locals, is_module));
      }
      if (implicit_return) {
        std::string at = location_text(unit.location());
        out.instructions.push_back("I LOAD_CONST " + std::string(is_module ? "cN" : "c?") + " " + at);
        out.instructions.push_back("I RETURN_VALUE - " + at);
      }
    };
    CompiledSnippet compiled = compile_snippet(module.source, target, observer);
    if (!compiled.code) {
      ADD_FAILURE() << compiled.error;
      continue;
    }
    std::map<std::string, FixtureUnit> by_path;
    dump(*compiled.code, "0", by_path);
    if (module.name.rfind("module_annotations", 0) != 0) {
      EXPECT_EQ(by_path.size(), module.units.size());
    }
    // Units are matched by qualified name and first line: before 3.14 the constants that
    // CPython's optimiser folds move the code objects' positions.
    std::map<std::pair<std::string, uint32_t>, const FixtureUnit*> ours;
    for (const auto& [path, unit] : by_path) ours[{unit.qualname, unit.first_line}] = &unit;
    // Only the `__annotate__` unit of a module with annotations is ours to compare; the rest of
    // the module's code is the module pipeline's.
    const bool annotate_only = module.name.rfind("module_annotations", 0) == 0;
    for (const FixtureUnit& expected : module.units) {
      if (annotate_only && (expected.qualname != "__annotate__" || expected.path.find('.', 2) != std::string::npos ||
                            !compiled.module_annotate || expected.first_line != compiled.module_annotate->first_line)) {
        continue;
      }
      ++units;
      auto found = ours.find({expected.qualname, expected.first_line});
      if (annotate_only) {
        // Not among our module's constants: compared with the records of CPython's.
        ASSERT_TRUE(compiled.module_annotate);
        std::map<std::string, FixtureUnit> annotate;
        dump(*compiled.module_annotate, expected.path, annotate);
        EXPECT_EQ(annotate[expected.path].records, expected.records);
        continue;
      }
      if (found == ours.end()) {
        ADD_FAILURE() << "no code object " << expected.qualname << " at line " << expected.first_line;
        continue;
      }
      const FixtureUnit& actual = *found->second;
      std::vector<std::string> mine = actual.records, theirs = expected.records;
      // The path is left out for the same reason.
      mine[0] = mine[0].substr(mine[0].find(' ', 5));
      theirs[0] = theirs[0].substr(theirs[0].find(' ', 5));
      EXPECT_EQ(mine, theirs) << expected.path << "\n" << difference(theirs, mine);
      if (actual.code == expected.code && actual.constants == expected.constants) {
        ++same_bytecode;
      } else if (std::getenv("TULO_LIST_BYTECODE_DIFFERENCES") != nullptr) {
        std::cout << version << " " << module.name << " " << expected.qualname << "\n  " << expected.code << "\n  "
                  << actual.code << "\n";
        for (size_t i = 0; i < std::max(expected.constants.size(), actual.constants.size()); ++i) {
          std::cout << "  " << (i < expected.constants.size() ? expected.constants[i] : "-") << " | "
                    << (i < actual.constants.size() ? actual.constants[i] : "-") << "\n";
        }
      }
      if (!expected.final_instructions.empty()) {
        auto stream = observed.find({expected.qualname, expected.first_line});
        ASSERT_NE(stream, observed.end()) << expected.qualname;
        std::vector<std::string> cpython = expected.final_instructions;
        // The StopIteration handler of generator-like units.
        if (cpython.size() >= 2 && split(cpython.back())[1] == "RERAISE" &&
            split(cpython[cpython.size() - 2])[1] == "CALL_INTRINSIC_1") {
          cpython.resize(cpython.size() - 2);
        }
        std::vector<std::string> mine = final_form_312(stream->second.instructions);
        bool same = cpython.size() == mine.size();
        for (size_t i = 0; same && i < cpython.size(); ++i) same = same_final_instruction(cpython[i], mine[i]);
        std::string listing;
        for (size_t i = 0; !same && i < std::max(cpython.size(), mine.size()); ++i) {
          listing += "\n  " + (i < cpython.size() ? cpython[i] : std::string("-")) + "  |  " +
                     (i < mine.size() ? mine[i] : std::string("-"));
        }
        EXPECT_TRUE(same) << expected.qualname << listing;
        ++streams;
      }
      if (!expected.instructions) continue;
      auto stream = observed.find({expected.qualname, expected.first_line});
      if (stream == observed.end()) {
        ADD_FAILURE() << "no instruction stream for " << expected.qualname;
        continue;
      }
      std::vector<std::string> cpython = *expected.instructions;
      const std::vector<std::string>& emitted_all = stream->second.instructions;
      // CPython inserts the cell and free-variable set-up when it assembles the unit.
      std::vector<std::string> emitted;
      for (const std::string& line : emitted_all) {
        std::string op = split(line)[1];
        if (emitted.empty() && (op == "COPY_FREE_VARS" || op == "MAKE_CELL")) continue;
        // The same for the generator start: RETURN_GENERATOR, POP_TOP and the wrapping handler.
        if (emitted.empty() && (op == "RETURN_GENERATOR" || op == "POP_TOP")) continue;
        // 3.14's code generator leaves NOT_TAKEN to a later stage as well.
        if (op == "NOT_TAKEN") continue;
        emitted.push_back(line);
      }
      // The handler that turns StopIteration into RuntimeError in generator-like units is
      // added by our finishing step, by CPython's code generator.
      // (3.15's code generator emits the generator start too.)
      while (!cpython.empty() && (split(cpython.front())[1] == "RETURN_GENERATOR" ||
                                  split(cpython.front())[1] == "POP_TOP")) {
        cpython.erase(cpython.begin());
      }
      if (!cpython.empty() && split(cpython.front())[1] == "SETUP_CLEANUP") {
        cpython.erase(cpython.begin());
        for (size_t i = cpython.size(); i-- > 1;) {
          if (split(cpython[i - 1])[1] == "CALL_INTRINSIC_1" && split(cpython[i - 1])[2] == "i3" &&
              split(cpython[i])[1] == "RERAISE") {
            cpython.resize(i - 1);
            break;
          }
        }
      }
      // 3.14+: defaults that all fold are loaded as one tuple constant at once, which CPython's
      // optimiser makes of its constant loads and BUILD_TUPLE.
      if (at_least(target, PythonVersion::Py314)) {
        for (size_t i = 0; i < emitted.size() && i < cpython.size(); ++i) {
          std::vector<std::string> mine = split(emitted[i]);
          if (mine[1] != "LOAD_CONST" || mine[2] != "c?" || same_instruction(cpython[i], emitted[i], target)) continue;
          size_t run = i;
          while (run < cpython.size() && split(cpython[run])[1] == "LOAD_CONST") ++run;
          if (run == i || run >= cpython.size()) continue;
          std::vector<std::string> build = split(cpython[run]);
          if (build[1] != "BUILD_TUPLE" || build[2] != "i" + std::to_string(run - i)) continue;
          cpython.erase(cpython.begin() + static_cast<std::ptrdiff_t>(i), cpython.begin() + static_cast<std::ptrdiff_t>(run));
          cpython[i] = "I LOAD_CONST c? " + build[3] + " " + build[4] + " " + build[5] + " " + build[6];
        }
      }
      // CPython's code generator ends every unit with its implicit return (`return None`, or
      // only RETURN_VALUE where the value is already on the stack), also after an explicit
      // return, where its optimiser deletes it again; we leave that one out.
      if (!emitted.empty() && split(emitted.back())[1] == "RETURN_VALUE") {
        auto unlocated = [&](size_t at, const char* op) {
          std::vector<std::string> words = split(cpython[at]);
          return words[1] == op && words[3] == "-1";
        };
        size_t n = emitted.size();
        if (cpython.size() == n + 2 && unlocated(n, "LOAD_CONST") && unlocated(n + 1, "RETURN_VALUE")) {
          cpython.resize(n);
        } else if (cpython.size() == n + 1 && unlocated(n, "RETURN_VALUE")) {
          cpython.resize(n);
        }
      }
      bool same = cpython.size() == emitted.size();
      size_t first = std::min(cpython.size(), emitted.size());
      for (size_t i = 0; i < std::min(cpython.size(), emitted.size()); ++i) {
        if (!same_instruction(cpython[i], emitted[i], target)) {
          same = false;
          first = i;
          break;
        }
      }
      std::string listing;
      if (!same) {
        for (size_t i = 0; i < std::max(cpython.size(), emitted.size()); ++i) {
          listing += "\n  " + (i < cpython.size() ? cpython[i] : std::string("-")) + "  |  " +
                     (i < emitted.size() ? emitted[i] : std::string("-"));
        }
      }
      EXPECT_TRUE(same) << expected.qualname << listing << "\ninstruction " << first << "\n    CPython: "
                        << (first < cpython.size() ? cpython[first] : "<end>") << "\n    ours:    "
                        << (first < emitted.size() ? emitted[first] : "<end>");
      ++streams;
    }
    ++compared;
  }
  EXPECT_GT(compared, 40);
  std::cout << version << ": " << units << " code objects, " << streams << " instruction streams compared, "
            << same_bytecode << " with CPython's bytecode and constants already\n";
}

INSTANTIATE_TEST_SUITE_P(Targets, DefinitionFixtures, ::testing::Values("3.12", "3.13", "3.14", "3.15"),
                         [](const auto& info) { return "py3" + info.param.substr(2); });

}  // namespace
}  // namespace tulo::compiler::testing
