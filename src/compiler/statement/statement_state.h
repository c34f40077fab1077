// The statement compilers' own state: per code unit and per module.
#pragma once

namespace tulo::compiler::codegen {

struct StatementUnitState {};

struct StatementModuleState {};

}  // namespace tulo::compiler::codegen
