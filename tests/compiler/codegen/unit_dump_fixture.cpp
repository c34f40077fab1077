#include "unit_dump_fixture.h"

#include <fstream>
#include <sstream>

#include "common/str_cat.h"
#include "target/opcode.h"

namespace tulo::compiler::codegen::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

DumpUnit read_fixture(const std::string& text) {
  DumpUnit root;
  std::vector<DumpUnit*> open;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("unit ", 0) == 0) {
      const size_t depth = std::stoul(line.substr(5));
      if (depth == 0) {
        open = {&root};
        continue;
      }
      open.resize(depth);
      open.back()->nested.emplace_back();
      open.push_back(&open.back()->nested.back());
      continue;
    }
    if (line.rfind("tables", 0) == 0) {
      std::istringstream kinds(line.substr(6));
      std::string kind;
      while (kinds >> kind) open.back()->shown.push_back(kind);
      continue;
    }
    (line.rfind("op ", 0) == 0 ? open.back()->ops : open.back()->tables).push_back(line);
  }
  return root;
}

std::string op_text(const assembler::InstructionSequence& sequence, const assembler::Instruction& ins,
                    PythonVersion version) {
  int64_t arg = ins.oparg;
  if (assembler::takes_label(ins.opcode, version)) arg = sequence.label_positions()[ins.oparg];
  return str_cat("op ", target::opcode_name(ins.opcode), " ", arg, " ", ins.location.lineno, " ",
                 ins.location.end_lineno, " ", ins.location.col_offset, " ", ins.location.end_col_offset);
}

}  // namespace tulo::compiler::codegen::testing
