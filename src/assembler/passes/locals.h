// The local-variable analyses the pass driver calls: the uninitialised-locals transfer of one
// instruction and the choice of borrowed loads on a straight-line stream.
#pragma once

#include <cstdint>
#include <vector>

#include "assembler/ir.h"
#include "common/python_version.h"

namespace tulo::assembler::passes::locals {

// Which locals may be unbound: bit i of `mask` for locals below 64, one byte each above.
struct UnboundLocals {
  uint64_t mask = 0;
  std::vector<uint8_t> high;  // locals 64 and above; 1 = may be unbound

  bool maybe_unbound(uint32_t local) const {
    return local < 64 ? (mask >> local) & 1 : (local - 64 < high.size() && high[local - 64]);
  }
  void set(uint32_t local, bool unbound);
};

// Applies one instruction: DELETE_FAST and LOAD_FAST_AND_CLEAR unbind the local, STORE_FAST
// binds it unless the stored value may be absent, a LOAD_FAST of a possibly unbound local
// becomes LOAD_FAST_CHECK and binds it, LOAD_FAST_CHECK binds it.
void scan_instruction_for_locals(LinearItem& item, uint64_t locals, UnboundLocals& state);

// Turns the LOAD_FAST (and LOAD_FAST_LOAD_FAST) of a straight-line stream into borrowed loads
// where the value cannot outlive the frame's reference.
void analyze_linear_borrows(PythonVersion target, ItemList& items, size_t begin, size_t end);

}  // namespace tulo::assembler::passes::locals
