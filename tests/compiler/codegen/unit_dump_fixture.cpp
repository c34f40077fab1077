/*
 * Turns a fixture file's flat list of units into a tree by their depths, and renders one
 * instruction in the same text form, so that tests can compare the two sides as plain strings.
 */
#include "unit_dump_fixture.h"

#include <sstream>

#include "common/str_cat.h"
#include "support/fixture_file.h"
#include "target/opcode.h"

namespace tulo::compiler::codegen::testing {

DumpUnit read_fixture(std::string_view relative) {
  DumpUnit root;
  std::vector<DumpUnit*> open;
  for (const tulo::testing::FixtureRecord& record : tulo::testing::read_records(relative, {.record = "unit", .texts = {}})) {
    const size_t depth = std::stoul(record.name);
    if (depth == 0) {
      open = {&root};
    } else {
      if (depth > open.size()) throw tulo::testing::FixtureError(record.where() + ": a unit deeper than its parent");
      // Only ancestors of the new unit stay open. With depths 0, 1, 2, 1 the last record cuts the
      // stack back to the root, so growing the root's nested units can move only units whose
      // pointers were just dropped.
      open.resize(depth);
      open.back()->nested.emplace_back();
      open.push_back(&open.back()->nested.back());
    }
    DumpUnit& unit = *open.back();
    for (const tulo::testing::FixtureEntry& entry : record.entries) {
      if (entry.key == "tables") {
        std::istringstream kinds(entry.rest);
        for (std::string kind; kinds >> kind;) unit.shown.push_back(kind);
      } else {
        (entry.key == "op" ? unit.ops : unit.tables).push_back(entry.raw);
      }
    }
  }
  return root;
}

std::string op_text(const assembler::InstructionSequence& sequence, const assembler::Instruction& ins,
                    PythonVersion version) {
  int64_t arg = ins.oparg;
  // The operand is a label here, which indexes the positions.
  if (assembler::takes_label(ins.opcode, version)) arg = sequence.label_positions()[ins.oparg];
  return str_cat("op ", target::opcode_name(ins.opcode), " ", arg, " ", ins.location.lineno, " ",
                 ins.location.end_lineno, " ", ins.location.col_offset, " ", ins.location.end_col_offset);
}

}  // namespace tulo::compiler::codegen::testing
