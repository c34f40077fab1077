// The final instructions a unit flattens to, one per line, as the flow-graph text prints them:
// what the pass tests compare when two pipelines must end alike.
#pragma once

#include <string>

#include "assembler/flowgraph.h"
#include "assembler/passes/cfg_passes.h"

namespace tulo::assembler::passes {

inline std::string final_text_of(CodeUnit& unit) {
  std::string out;
  for (const cfg::TextInstruction& instr : final_text(flatten_unit(unit), unit.target)) {
    out += cfg::format_text_instruction(instr);
    out += '\n';
  }
  return out;
}

}  // namespace tulo::assembler::passes
