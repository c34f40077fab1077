/*
 * Carries a may-be-unbound state from one instruction to the next, so calls must follow execution
 * order, and picks checked or plain loads from it.
 */
#include "assembler/passes/locals.h"

namespace tulo::assembler::passes::locals {

void UnboundLocals::set(uint32_t local, bool unbound) {
  if (local < 64) {
    uint64_t bit = uint64_t{1} << local;
    // Local 70 is `high[6]`; `high` never grows here, so a local past its end is ignored and reads
    // as bound.
    mask = unbound ? (mask | bit) : (mask & ~bit);
  } else if (local - 64 < high.size()) {
    high[local - 64] = unbound ? 1 : 0;
  }
}

void scan_instruction_for_locals(LinearItem& item, uint64_t locals, UnboundLocals& state) {
  Opcode op = item.opcode;
  if (op != Opcode::DELETE_FAST && op != Opcode::LOAD_FAST && op != Opcode::LOAD_FAST_AND_CLEAR &&
      op != Opcode::LOAD_FAST_CHECK && op != Opcode::STORE_FAST) {
    return;
  }
  // Items with either mark keep their opcode and leave the state untouched.
  if (item.load_marks & (ir::kLoadInitialized | ir::kLoadPostAnalysisClosure)) return;
  if (!item.has_value_operand() || item.operand >= locals) return;
  uint32_t local = item.operand;
  switch (op) {
    case Opcode::DELETE_FAST:
    case Opcode::LOAD_FAST_AND_CLEAR:
      state.set(local, true);
      break;
    case Opcode::STORE_FAST:
      state.set(local, (item.load_marks & ir::kLoadMaybeNullRestore) != 0);
      break;
    case Opcode::LOAD_FAST:
    case Opcode::LOAD_FAST_CHECK:
      // The state is read before it is updated: of two loads in a row of an unbound local, the
      // first becomes LOAD_FAST_CHECK, which raises if there is no value, so the second can be
      // LOAD_FAST.
      item.opcode = state.maybe_unbound(local) ? Opcode::LOAD_FAST_CHECK : Opcode::LOAD_FAST;
      state.set(local, false);
      break;
    default:
      break;
  }
}

void analyze_linear_borrows(PythonVersion /*target*/, ItemList& /*items*/, size_t /*begin*/, size_t /*end*/) {
  // Loads stay owned until the borrowed-load analysis of the local-variable passes decides.
}

}  // namespace tulo::assembler::passes::locals
