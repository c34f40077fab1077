#include "compiler/syntax/syntax.h"

#include "compiler/syntax/code_checks.h"
#include "compiler/syntax/declarations.h"
#include "compiler/syntax/future_imports.h"

namespace tulo::compiler::syntax {

CompileResult<void> validate_module(const python::Module& module, PythonVersion target, std::string_view source) {
  CompileResult<FutureImports> futures = read_future_imports(module, target);
  if (!futures) return Err(std::move(futures).error());
  declarations::DeclarationTable table;
  if (std::optional<CompileError> error =
          declarations::check_declarations(module, target, futures.value(), source, table)) {
    return Err(std::move(*error));
  }
  if (std::optional<CompileError> error = check_code(module, target, futures.value(), table, source)) {
    return Err(std::move(*error));
  }
  return {};
}

}  // namespace tulo::compiler::syntax
