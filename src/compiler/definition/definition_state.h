// The definition compilers' own state: per code unit and per module.
#pragma once

namespace tulo::compiler::codegen {

struct DefinitionUnitState {};

struct DefinitionModuleState {};

}  // namespace tulo::compiler::codegen
