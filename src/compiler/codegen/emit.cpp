// Emission into the current unit: instructions with operands, constants and names.
#include "common/str_cat.h"
#include "compiler/codegen/codegen.h"

namespace tulo::compiler::codegen {

void Codegen::operand_out_of_range(Opcode opcode, int64_t oparg) {
  invariant_failure(str_cat("operand ", oparg, " of ", target::opcode_name(opcode), " out of range"));
}

CompileResult<uint32_t> Codegen::add_const(ConstantValue value, bool fresh_percent) {
  if (!first_percent_fresh_ && value.is(constant::ConstantKind::Str) && value.text() == "%") {
    first_percent_fresh_ = fresh_percent;
  }
  auto index = unit().consts.insert(std::move(value));
  if (!index) return Err(std::move(index).error());
  return index.value();
}

CompileResult<void> Codegen::addop_load_const(ConstantValue value, const Location& location) {
  auto index = add_const(std::move(value));
  if (!index) return Err(std::move(index).error());
  addop_i(Opcode::LOAD_CONST, index.value(), location);
  return Ok();
}

uint32_t Codegen::add_name(std::string_view name, bool mangle_name) {
  if (!mangle_name) return unit().names.add(name);
  std::string buffer;
  return unit().names.add(mangle_into(name, buffer));
}

void Codegen::addop_name(Opcode opcode, std::string_view name, const Location& location) {
  int64_t arg = add_name(name);
  switch (opcode) {
    case Opcode::LOAD_ATTR:
      arg <<= 1;
      break;
    case Opcode::LOAD_METHOD:
      opcode = Opcode::LOAD_ATTR;
      arg = (arg << 1) | 1;
      break;
    case Opcode::LOAD_SUPER_ATTR:
      arg = (arg << 2) | 2;
      break;
    case Opcode::LOAD_SUPER_METHOD:
      opcode = Opcode::LOAD_SUPER_ATTR;
      arg = (arg << 2) | 3;
      break;
    case Opcode::LOAD_ZERO_SUPER_ATTR:
      opcode = Opcode::LOAD_SUPER_ATTR;
      arg <<= 2;
      break;
    case Opcode::LOAD_ZERO_SUPER_METHOD:
      opcode = Opcode::LOAD_SUPER_ATTR;
      arg = (arg << 2) | 1;
      break;
    case Opcode::LOAD_GLOBAL:
      arg <<= 1;
      break;
    default:
      break;
  }
  addop_i(opcode, arg, location);
}

void Codegen::addop_load_attr(std::string_view name, const Location& location) {
  addop_name(Opcode::LOAD_ATTR, name, location);
}

}  // namespace tulo::compiler::codegen
