// Definitions: function definitions (with and without type parameters) and their defaults
// and annotations, the type-parameter scopes of generic functions, classes and type aliases,
// the lazily evaluated units of bounds, constraints, defaults and alias values, the
// `__annotate__` functions of functions, classes and modules (3.14+), class keyword
// dictionaries, the opening instructions of every nested unit and docstring clean-up.
//
// Everything emits into the unit that contains the definition, in the order CPython's code
// generator emits it, so that the instruction stream and the order in which constants enter
// the unit's table are CPython's for each target.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/constant/constant_value.h"
#include "compiler/orchestration/code_units.h"
#include "python/ast.h"

namespace tulo::compiler::definition {

// MAKE_FUNCTION attribute flags.
inline constexpr uint32_t kFunctionDefaults = 0x01;
inline constexpr uint32_t kFunctionKwDefaults = 0x02;
inline constexpr uint32_t kFunctionAnnotations = 0x04;  // 3.12, 3.13: the annotations tuple
inline constexpr uint32_t kFunctionClosure = 0x08;
inline constexpr uint32_t kFunctionAnnotate = 0x10;  // 3.14+: the `__annotate__` function

// CALL_INTRINSIC_1 and CALL_INTRINSIC_2 operands (the same on every target).
namespace intrinsic {
inline constexpr uint32_t kListToTuple = 6;
inline constexpr uint32_t kTypeVar = 7;
inline constexpr uint32_t kParamSpec = 8;
inline constexpr uint32_t kTypeVarTuple = 9;
inline constexpr uint32_t kSubscriptGeneric = 10;
inline constexpr uint32_t kTypeAlias = 11;
inline constexpr uint32_t kTypeVarWithBound = 2;        // CALL_INTRINSIC_2
inline constexpr uint32_t kTypeVarWithConstraints = 3;  // CALL_INTRINSIC_2
inline constexpr uint32_t kSetFunctionTypeParams = 4;   // CALL_INTRINSIC_2
inline constexpr uint32_t kSetTypeParamDefault = 5;     // CALL_INTRINSIC_2
}  // namespace intrinsic

// ---- unit prologue and function creation ----

struct UnitPrologue {
  // 0 or 1: a 3.15 generator expression's entry with a synchronous or asynchronous first
  // iterable; 2: every other unit.
  uint8_t entry_kind = 2;
  SourceLocation entry_location;
};
// COPY_FREE_VARS, MAKE_CELL per cell, the generator start and RESUME: the first instructions
// of every nested unit.
CompileResult<void> emit_unit_prologue(Compiler& unit, UnitPrologue prologue = {});
// MAKE_FUNCTION with the attribute flags (3.12: one instruction; 3.13+: SET_FUNCTION_ATTRIBUTE
// per flag in the order 8, 4, 16, 2, 1).
CompileResult<void> emit_make_function(Compiler& unit, uint32_t flags);
// The annotation-scope guard (3.14+): `if .format > 2: raise NotImplementedError`.
CompileResult<void> emit_annotation_format_check(Compiler& unit);

// The location of a definition's header: from its `def` (`async`) or `class` keyword to the
// end of the statement.
SourceLocation definition_header_location(const Compiler& unit, const python::Stmt& statement);

// CPython's compile-time docstring clean-up (3.13+): tabs expanded, common indentation removed.
std::string clean_docstring(std::string_view text);

// ---- function definitions ----

struct PushedDefaults {
  bool positional = false;
  bool keyword = false;
};
// Pushes the defaults tuple and the keyword-defaults dict of a definition.
CompileResult<PushedDefaults> compile_parameter_defaults(Compiler& unit, const python::FunctionDef& statement,
                                                         const SourceLocation& header);

// One annotated parameter (or "return") of a function definition.
struct AnnotationEntry {
  std::string_view name;
  const python::Expr* annotation = nullptr;
};
std::vector<AnnotationEntry> function_annotation_entries(const python::FunctionDef& statement, PythonVersion target);
// LOAD_CONST of each stored name and the value (its source text under the future import).
CompileResult<void> emit_annotation_entries(Compiler& unit, std::span<const AnnotationEntry> entries,
                                            const SourceLocation& header);

enum class DefaultsMode : uint8_t {
  OnStackNone = 0,        // inside a generic wrapper: no positional defaults on the stack
  OnStackPositional = 1,  // inside a generic wrapper: positional defaults on the stack
  Compile = 2,            // compile the defaults here
};
// A `def` without type parameters (or the inner definition of a generic wrapper).
CompileResult<void> compile_function_definition(Compiler& unit, const python::FunctionDef& statement,
                                                DefaultsMode mode = DefaultsMode::Compile,
                                                bool keyword_defaults = false, bool inside_wrapper = false);
// A `def` with type parameters.
CompileResult<void> compile_generic_function_def(Compiler& unit, const python::FunctionDef& statement);

// ---- type parameters and lazily evaluated units ----

// Creates the type parameters of a list in the current (type-parameter) unit and leaves their
// tuple on the stack.
CompileResult<void> compile_type_params(Compiler& unit, const python::TypeParams& type_params);
// Compiles an expression as the function unit `layout` of its own (a bound, constraints,
// default or alias value) and pushes the function object; `range` locates its last
// instructions and the function's creation.
CompileResult<void> compile_lazy_expression_unit(Compiler& unit, const python::Expr& expression,
                                                 python::TextRange range, bool alias, scope::UnitId layout);

// ---- classes ----

CompileResult<void> compile_generic_class_def(Compiler& unit, const python::ClassDef& statement);
// A run of named class keywords as one dictionary.
CompileResult<void> compile_class_keywords(Compiler& unit, std::span<python::Keyword* const> keywords,
                                           const SourceLocation& location);
// The keyword names as string constants.
std::vector<constant::ConstantValue> keyword_name_constants(std::span<python::Keyword* const> keywords);
// Adds the tuple of the strings as one constant, noting each as an interned name.
CompileResult<uint32_t> note_interned_str_constants(Compiler& unit, std::vector<constant::ConstantValue> strings);

// ---- annotation functions (3.14+) ----

// The class body's `__annotate__` unit, or nothing when the body has no deferred annotation.
CompileResult<std::optional<orchestration::NestedCode>> compile_class_annotate(Compiler& class_unit,
                                                                             const python::ClassDef& statement);
// The module's `__annotate__` unit.
CompileResult<orchestration::NestedCode> compile_module_annotate(Compiler& module, const python::Module& tree);

// ---- type aliases ----

CompileResult<void> compile_type_alias(Compiler& unit, const python::TypeAlias& statement);

}  // namespace tulo::compiler::definition
