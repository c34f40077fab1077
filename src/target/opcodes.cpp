#include "target/opcodes.h"

#include <bit>

#include "common/invariant.h"
#include "target/opcode_table.h"

namespace tulo::target {

namespace {

const detail::OpcodeTable& table_of(PythonVersion target) {
  switch (target) {
    case PythonVersion::Py312: return detail::kOpcodes_3_12_14;
    case PythonVersion::Py313: return detail::kOpcodes_3_13_15;
    case PythonVersion::Py314: return detail::kOpcodes_3_14_5;
    case PythonVersion::Py315: return detail::kOpcodes_3_15_0rc2;
  }
  invariant_failure("unknown target");
}

uint64_t evaluate(detail::StackCount count, uint32_t oparg) {
  uint64_t arg = oparg;
  uint64_t c = count.constant;
  switch (count.kind) {
    case detail::StackCount::kConstant: return c;
    case detail::StackCount::kOpargPlus: return arg + c;
    case detail::StackCount::kTwiceOpargPlus: return 2 * arg + c;
    case detail::StackCount::kLowBitPlus: return c + (arg & 1);
    case detail::StackCount::kUnpackExPlus: return (arg & 255) + (arg >> 8) + c;
    case detail::StackCount::kMakeFunctionPlus: return c + std::popcount(arg & 15);
    case detail::StackCount::kFormatValuePlus: return c + ((arg >> 2) & 1);
    case detail::StackCount::kBuildSlice: return arg == 3 ? 3 : 2;
  }
  invariant_failure("unknown stack count formula");
}

}  // namespace

uint8_t opcode_byte(Opcode opcode, PythonVersion target) {
  uint8_t kind = raw(opcode);
  if (target == PythonVersion::Py314) {
    // 3.14's numbering is the program's own.
    TULO_CHECK(kind < 129, "legacy opcode used for CPython 3.14");
    return kind;
  }
  const detail::OpcodeTable& table = table_of(target);
  const detail::OpcodeEntry& entry = table.entries[kind];
  TULO_CHECK(entry.present, table.refusal);
  return entry.byte;
}

StackEffect stack_effect(PythonVersion target, Opcode opcode, uint32_t oparg) {
  const detail::OpcodeEntry& entry = table_of(target).entries[raw(opcode)];
  TULO_CHECK(entry.present, "missing generated stack metadata for opcode ",
             static_cast<unsigned>(raw(opcode)));
  return {evaluate(entry.pops, oparg), evaluate(entry.pushes, oparg)};
}

bool has_opcode(PythonVersion target, Opcode opcode) {
  return table_of(target).entries[raw(opcode)].present;
}

uint8_t inline_cache_count(Opcode opcode, PythonVersion target) {
  return table_of(target).entries[raw(opcode)].caches;
}

}  // namespace tulo::target
