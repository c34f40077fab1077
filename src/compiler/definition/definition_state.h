// The definition compilers' own state: per code unit and per module.
#pragma once

#include <cstdint>
#include <optional>

#include "common/hash_map.h"
#include "python/ast.h"

namespace tulo::compiler::codegen {

struct DefinitionUnitState {
  // 3.14+ class bodies with conditional annotations: the annotated assignments that are
  // statements of the body itself (every other one sits in a compound statement and is
  // conditional). Built the first time an annotated assignment of the body is compiled.
  std::optional<FxHashSet<python::NodeId>> unconditional_annotations;
};

struct DefinitionModuleState {};

}  // namespace tulo::compiler::codegen
