/*
 * Tells which instruction kinds may check the eval breaker; only the answer for CALL_KW depends on
 * the target, and unlisted kinds give false.
 */
#include "target/changes.h"
#include "target/opcode_classes.h"

namespace tulo::target {

bool has_eval_break(Opcode op, PythonVersion target) {
  switch (op) {
    case Opcode::JUMP:
    case Opcode::JUMP_BACKWARD:
    case Opcode::CALL:
    case Opcode::CALL_FUNCTION_EX:
    case Opcode::RESUME: return true;
    // 3.14 dropped the flag from CALL_KW.
    case Opcode::CALL_KW: return target::call_kw_has_eval_break(target);
    default: return false;
  }
}

}  // namespace tulo::target
