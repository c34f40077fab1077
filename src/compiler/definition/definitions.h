// The definition compilers' helpers: what the function, lambda, class, type-parameter and
// annotation compilers share (CPython's compiler_decorators, compiler_default_arguments,
// compiler_type_params, the annotation-scope set-up of 3.14 and later, ...). The Codegen
// members compile_function_def, compile_class_def, compile_type_alias, compile_ann_assign,
// compile_deferred_annotations, compile_lambda and make_closure are built from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/codegen/codegen.h"

namespace tulo::compiler::codegen::definitions {

// MAKE_FUNCTION's attribute bits (3.12: its operand; 3.13+: SET_FUNCTION_ATTRIBUTE operands).
inline constexpr uint32_t kFunctionDefaults = 0x01;
inline constexpr uint32_t kFunctionKwDefaults = 0x02;
inline constexpr uint32_t kFunctionAnnotations = 0x04;  // the annotations tuple
inline constexpr uint32_t kFunctionClosure = 0x08;
inline constexpr uint32_t kFunctionAnnotate = 0x10;  // 3.14+: the `__annotate__` function

// CALL_INTRINSIC_1 / CALL_INTRINSIC_2 operands (the same on every target).
namespace intrinsic {
inline constexpr int kStopIterationError = 3;
inline constexpr int kListToTuple = 6;
inline constexpr int kTypeVar = 7;
inline constexpr int kParamSpec = 8;
inline constexpr int kTypeVarTuple = 9;
inline constexpr int kSubscriptGeneric = 10;
inline constexpr int kTypeAlias = 11;
inline constexpr int kTypeVarWithBound = 2;        // CALL_INTRINSIC_2
inline constexpr int kTypeVarWithConstraints = 3;  // CALL_INTRINSIC_2
inline constexpr int kSetFunctionTypeParams = 4;   // CALL_INTRINSIC_2
inline constexpr int kSetTypeParamDefault = 5;     // CALL_INTRINSIC_2
}  // namespace intrinsic

// co_flags bit of a function whose first constant is its docstring (3.14+).
inline constexpr uint32_t kHasDocstringFlag = 0x4000000;

// ---- shared (definitions.cpp) ----

// co_firstlineno of a definition: its first decorator's line, else the statement's (`location`,
// the statement's as stmt_loc gives it).
int32_t first_line_of(Codegen& c, const Location& location, python::NodeList<python::Decorator*> decorators);
// The decorator expressions, first to last.
CompileResult<void> compile_decorators(Codegen& c, python::NodeList<python::Decorator*> decorators);
// One CALL 0 per decorator, last to first, each at its decorator's location.
void apply_decorators(Codegen& c, python::NodeList<python::Decorator*> decorators);
// The positional defaults tuple and the keyword-only defaults (3.12/3.13: a constant-keyed
// map; 3.14+: name and value pairs), returning the MAKE_FUNCTION bits of what was pushed.
// `parameters` may be null (a lambda without parameters).
CompileResult<uint32_t> compile_default_arguments(Codegen& c, const Location& location,
                                                  const python::Parameters* parameters);
// 3.14+: opens an annotation scope (`__annotate__`, a type-parameter bound or default, a
// type-alias value) and emits its guard: `if .format > 2: raise NotImplementedError`.
CompileResult<void> enter_annotation_scope(Codegen& c, std::string_view name, const python::Node& node,
                                           scope::BlockRole role, const Location& location, int32_t firstlineno);
// Ends an annotation scope whose value is on its stack: returns it, closes the unit and makes
// its function in the enclosing unit.
CompileResult<void> finish_annotation_scope(Codegen& c, const Location& location);

// ---- functions (functions.cpp) ----

// Pushes the annotations of a function's parameters and return value in the current unit:
// 3.12/3.13 the (name, value) tuple, 3.14+ the `__annotate__` function. Returns the
// MAKE_FUNCTION bit (0 when there is none).
CompileResult<uint32_t> compile_function_annotations(Codegen& c, const python::FunctionDef& statement,
                                                     const Location& location);
// One annotation value: the unparsed text under the future import, a starred annotation
// (`*args: *Ts`) as the single element of its unpacking, else the expression.
CompileResult<void> compile_annotation_value(Codegen& c, const python::Expr& annotation, const Location& location);

// ---- type parameters (generics.cpp) ----

// Creates the type parameters in the current (type-parameter) unit, storing each under its
// name, and leaves their tuple on the stack.
CompileResult<void> compile_type_params(Codegen& c, const python::TypeParams& type_params);

}  // namespace tulo::compiler::codegen::definitions
