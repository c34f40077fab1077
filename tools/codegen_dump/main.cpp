// codegen_dump --python-version 3.14 FILE...
//
// Compiles each FILE with the code generator alone (no flow graph) and prints one JSON object
// per file: {"file": ..., "units": [...]} with every code unit in the order the units are
// closed (children before their parent): its id, its parent's id, names, constants (in the
// canonical text of describe_constant) and instructions as [opname, oparg, line, end line,
// column, end column], a jump's oparg being the index of the instruction its label is bound
// to, as CPython's `_testinternalcapi.compiler_codegen` shows them. A file that fails prints
// {"file": ..., "error": ...}. compare.py puts this beside CPython's output.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "assembler/sequence.h"
#include "common/python_version.h"
#include "common/str_cat.h"
#include "compiler/codegen/codegen.h"
#include "compiler/scope/module_analysis.h"
#include "python/line_index.h"
#include "python/parser.h"
#include "source/source.h"

using namespace tulo;
using namespace tulo::compiler;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void json_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += str_cat("\\u00", "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

template <typename Text>
void json_strings(std::string& out, const std::vector<Text>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    json_string(out, items[i]);
  }
  out += ']';
}

// A code object good enough for the parent unit's code generation (closures, constants).
code_object::CodeObject placeholder_code(const assembler::InstructionSequence& sequence,
                                        const assembler::UnitMetadata& m) {
  code_object::CodeObject code;
  code.name = m.name;
  code.qualified_name = m.qualname;
  code.name_storage = m.name_storage;
  code.first_line = static_cast<uint32_t>(m.firstlineno);
  code.arg_count = m.argcount;
  code.posonly_arg_count = m.posonlyargcount;
  code.kwonly_arg_count = m.kwonlyargcount;
  code.flags = m.flags;
  // Equal code objects are one constant (CPython compares them by value): the instructions
  // and tables stand in for the bytecode, so that placeholders are equal exactly when the
  // compiled units would be.
  for (const assembler::Instruction& ins : sequence.instructions()) {
    code.code += str_cat(target::opcode_name(ins.opcode), " ", ins.oparg, " ", ins.location.lineno, " ",
                         ins.location.end_lineno, " ", ins.location.col_offset, " ", ins.location.end_col_offset, ";");
  }
  for (const auto& value : m.consts) code.code += constant::describe_constant(value) + ";";
  code.names = m.names;
  for (std::string_view name : m.varnames) {
    code.localsplus_names.emplace_back(name);
    code.localsplus_kinds.push_back(static_cast<char>(0x20));
  }
  for (std::string_view name : m.cellvars) {
    bool is_local = false;
    for (size_t i = 0; i < m.varnames.size(); ++i) {
      if (m.varnames[i] == name) {
        code.localsplus_kinds[i] = static_cast<char>(code.localsplus_kinds[i] | 0x40);
        is_local = true;
      }
    }
    if (!is_local) {
      code.localsplus_names.emplace_back(name);
      code.localsplus_kinds.push_back(static_cast<char>(0x40));
    }
  }
  for (std::string_view name : m.freevars) {
    code.localsplus_names.emplace_back(name);
    code.localsplus_kinds.push_back(static_cast<char>(0x80));
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<PythonVersion> version;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--python-version" && i + 1 < argc) {
      version = parse_python_version(argv[++i]);
    } else {
      files.push_back(a);
    }
  }
  if (!version || files.empty()) {
    std::cerr << "usage: codegen_dump --python-version 3.12|3.13|3.14|3.15 FILE...\n";
    return 2;
  }
  for (const std::string& file : files) {
    std::string out = "{\"file\":";
    json_string(out, file);
    auto fail = [&](std::string_view message) {
      out += ",\"error\":";
      json_string(out, message);
      out += "}";
      std::cout << out << "\n";
    };
    std::string bytes = read_file(file);
    auto decoded = source::decode_source(bytes);
    if (!decoded) {
      fail("cannot decode");
      continue;
    }
    std::string text(decoded.value().text());
    python::ParseResult parsed = python::parse_module(text, *version);
    if (!parsed.ok()) {
      fail(str_cat("parse: ", parsed.errors.front().message()));
      continue;
    }
    auto analysis = scope::analyze_module(*parsed.module, *version);
    if (!analysis) {
      fail(analysis.error().message());
      continue;
    }
    auto lines = python::LineIndex::build(text);
    std::string units;
    int next_id = 0;
    std::vector<int> open_ids;  // unit ids by depth
    codegen::Codegen::Options options;
    options.target = *version;
    options.file_name = file;
    options.backend = [](assembler::InstructionSequence sequence, assembler::UnitMetadata metadata, PythonVersion,
                         const code_object::SharedText&) -> CompileResult<std::shared_ptr<code_object::CodeObject>> {
      return std::make_shared<code_object::CodeObject>(placeholder_code(sequence, metadata));
    };
    codegen::Codegen* generator = nullptr;
    options.unit_observer = [&](const codegen::Unit& unit, const assembler::UnitMetadata& m) {
      const size_t depth = generator->unit_depth();
      while (open_ids.size() < depth) open_ids.push_back(next_id++);
      const int id = open_ids[depth - 1];
      const int parent = depth >= 2 ? open_ids[depth - 2] : -1;
      open_ids.resize(depth - 1);
      if (!units.empty()) units += ',';
      units += str_cat("{\"id\":", id, ",\"parent\":", parent, ",\"name\":");
      json_string(units, m.name);
      units += ",\"qualname\":";
      json_string(units, m.qualname);
      units += str_cat(",\"firstlineno\":", m.firstlineno, ",\"flags\":", m.flags, ",\"consts\":[");
      for (size_t i = 0; i < m.consts.size(); ++i) {
        if (i) units += ',';
        json_string(units, constant::describe_constant(m.consts[i]));
      }
      units += "],\"names\":";
      json_strings(units, m.names);
      units += ",\"varnames\":";
      json_strings(units, m.varnames);
      units += ",\"cellvars\":";
      json_strings(units, m.cellvars);
      units += ",\"freevars\":";
      json_strings(units, m.freevars);
      units += ",\"code\":[";
      const auto& sequence = unit.sequence;
      for (size_t i = 0; i < sequence.size(); ++i) {
        const assembler::Instruction& ins = sequence.instructions()[i];
        if (i) units += ',';
        int64_t arg = ins.oparg;
        if (assembler::takes_label(ins.opcode, *version)) arg = sequence.label_positions()[ins.oparg];
        units += '[';
        json_string(units, target::opcode_name(ins.opcode));
        units += str_cat(",", arg, ",", ins.location.lineno, ",", ins.location.end_lineno, ",",
                         ins.location.col_offset, ",", ins.location.end_col_offset, "]");
      }
      units += "]}";
    };
    codegen::Codegen codegen(*parsed.module, analysis.value(), text, lines, options);
    generator = &codegen;
    // The open-unit ids follow the depth: the observer runs before a unit is popped.
    auto result = codegen.compile_module();
    if (!result) {
      fail(result.error().message());
      continue;
    }
    out += ",\"units\":[";
    out += units;
    out += "]}";
    std::cout << out << "\n";
  }
  return 0;
}
