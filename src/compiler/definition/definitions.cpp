// Definitions. (Placeholder until the definition compilers land.)
#include "compiler/codegen/codegen.h"

namespace tulo::compiler::codegen {

CompileResult<void> Codegen::compile_function_def(const python::FunctionDef&) {
  return Err(CompileError::unsupported_feature("function definitions"));
}
CompileResult<void> Codegen::compile_class_def(const python::ClassDef&) {
  return Err(CompileError::unsupported_feature("class definitions"));
}
CompileResult<void> Codegen::compile_type_alias(const python::TypeAlias&) {
  return Err(CompileError::unsupported_feature("type aliases"));
}
CompileResult<void> Codegen::compile_ann_assign(const python::AnnAssign&) {
  return Err(CompileError::unsupported_feature("annotated assignments"));
}
CompileResult<void> Codegen::compile_lambda(const python::Lambda&) {
  return Err(CompileError::unsupported_feature("lambdas"));
}
CompileResult<void> Codegen::make_closure(code_object::CodeObject, uint32_t, const Location&) {
  return Err(CompileError::unsupported_feature("closures"));
}
CompileResult<void> Codegen::compile_deferred_annotations(const Location&) { return Ok(); }

}  // namespace tulo::compiler::codegen
