// Pattern matching. (Placeholder until the match compiler lands.)
#include "compiler/codegen/codegen.h"

namespace tulo::compiler::codegen {

CompileResult<void> Codegen::compile_match(const python::Match&) {
  return Err(CompileError::unsupported_feature("match statements"));
}

}  // namespace tulo::compiler::codegen
