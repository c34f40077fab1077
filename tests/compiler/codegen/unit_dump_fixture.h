// The code-unit dumps of the code-generator fixture tests (written by
// tools/codegen_fixtures/generate.py from CPython's own code generator): one unit per
// "unit DEPTH" line, the kinds of table CPython shows for it ("tables const name ..."), its
// table lines and its "op NAME ARG LINE END_LINE COL END_COL" lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assembler/sequence.h"
#include "common/python_version.h"

namespace tulo::compiler::codegen::testing {

struct DumpUnit {
  std::string qualname;
  std::vector<std::string> shown;   // the kinds of table CPython shows ("const", "name", ...)
  std::vector<std::string> tables;  // "const ...", "name ...", ...
  std::vector<std::string> ops;     // "op NAME ARG LINE END_LINE COL END_COL"
  std::vector<std::string> consts;  // ours only: every unit's constants
  std::vector<DumpUnit> nested;
};

// CPython's units from a fixture file under tests/data.
DumpUnit read_fixture(std::string_view relative);

// Our instruction as a fixture's "op" line, a jump's operand as its target's index.
std::string op_text(const assembler::InstructionSequence& sequence, const assembler::Instruction& ins,
                    PythonVersion version);

}  // namespace tulo::compiler::codegen::testing
