// The expression compilers' own state: per code unit and per module.
#pragma once

namespace tulo::compiler::codegen {

struct ExpressionUnitState {};

struct ExpressionModuleState {};

}  // namespace tulo::compiler::codegen
