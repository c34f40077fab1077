// Opening and closing code units: the module unit, nested function-like units and class
// bodies with their name-storage plans, the qualified names of nested units, the function
// object that a finished unit becomes in its parent, and the two compilers of whole bodies
// (class bodies and function bodies).
//
// A unit's plan (its variables in slot order, cells, free variables, the names it stores in
// the module's or class's namespace or as globals) comes from the scope analysis's layout of
// that very code unit, which reproduces CPython's symbol table; the creators name the unit
// they open by its layout id.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/orchestration/unit.h"
#include "marshal/code_object.h"

namespace tulo::compiler::orchestration {

struct NestedUnitSpec {
  std::string name;      // co_name
  std::string qualname;  // co_qualname
  uint32_t first_line = 0;
  scope::UnitId layout = scope::kNoUnit;  // the code unit in the analysis's layout
  ScopeId scope_id = scope::kNoScope;     // the record whose class context the unit carries
  uint32_t argcount = 0;
  uint32_t posonlyargcount = 0;
  uint32_t kwonlyargcount = 0;
  // The unit's own flags, the inherited future flags and CO_NESTED where it applies;
  // CO_OPTIMIZED and CO_NEWLOCALS are added here.
  uint32_t flags = 0;
};

// A finished nested unit: its code object and its free variables (stored NameIds, in slot
// order), from which the parent builds the closure.
struct NestedCode {
  code_object::CodeObject code;
  std::vector<NameId> free_names;
};

// The slot layout of a module or class body: its fast locals (the hidden variables of its
// inlined comprehensions), the cells that are not among them, then its free variables.
void install_namespace_plan(Compiler& unit, const scope::CodeUnit& layout);

// The spec of the nested unit that scope analysis laid out as `layout`: its names, counts,
// flags and first line as CPython's code object has them. `scope_id` is the scope record whose
// class context the unit carries.
NestedUnitSpec layout_unit_spec(const CompilationContext& context, scope::UnitId layout, ScopeId scope_id);

// The layout id of the unit scope analysis made for `node` in `role`, or an internal error
// naming `what` when there is none.
CompileResult<scope::UnitId> layout_unit_of(const CompilationContext& context, const python::Node& node,
                                            scope::BlockRole role, std::string_view what);

// Opens the function-like unit laid out for `node` in `role` inside `parent`.
CompileResult<CompilerBox> enter_layout_unit(Compiler& parent, const python::Node& node, scope::BlockRole role,
                                             ScopeId scope_id, std::string_view what);

// The flag CO_NESTED for a unit defined in `parent`: set inside function-like units and in
// class bodies that are themselves nested.
uint32_t nested_flag_of(const Compiler& parent);

// Loads a cell of the unit for a closure or a class cell store (3.12: LOAD_CLOSURE; later
// targets: LOAD_FAST marked as a closure load).
CompileResult<void> emit_cell_load(Compiler& unit, uint32_t slot);

// Adds a string constant and loads it.
CompileResult<void> emit_load_str(Compiler& unit, std::string text);
// LOAD_SMALL_INT below 256 on 3.14 and later, LOAD_CONST of the integer otherwise.
CompileResult<void> emit_load_small_int(Compiler& unit, uint64_t value);

// The module's own unit (before its RESUME).
CompilerBox enter_module_unit(CompilationContext& context);

// Opens a function-like unit nested in `parent`: its plan from the layout, the parent's
// private-name mangling state and inherited name set copied. Fails when a slot passes
// CPython's 32-bit limits.
CompileResult<CompilerBox> enter_nested_unit(Compiler& parent, NestedUnitSpec spec);

// Opens the body unit of a class laid out as `layout`, whose scope record is `scope_id`.
CompilerBox enter_class_unit(Compiler& parent, const python::ClassDef& statement, scope::UnitId layout,
                             ScopeId scope_id, std::string qualname);

// Finishes a unit into its code object (the unit is consumed); with `implicit_return`,
// LOAD_CONST None and RETURN_VALUE are appended at the current location first.
CompileResult<NestedCode> finish_unit(Compiler&& unit, bool implicit_return);

// The qualified name of a unit called `name` opened inside `parent`. With `check_global`, a
// name the parent declares global gives the bare name.
std::string qualified_name(const Compiler& parent, std::string_view name, bool check_global);

// In the parent: the closure tuple (when `closure_slots` is not empty), LOAD_CONST of the
// code and the function creation with the closure flag and `attribute_flags` (the values of
// the other attributes are already on the stack).
CompileResult<void> emit_function_object(Compiler& parent, code_object::CodeObject code,
                                         std::span<const uint32_t> closure_slots, uint32_t attribute_flags = 0);
// The same from a finished unit, its closure resolved in the parent.
CompileResult<void> emit_nested_function(Compiler& parent, NestedCode nested);

// One CALL 0 per decorator, the last first, each at its decorator's location.
CompileResult<void> apply_decorators(Compiler& unit, python::NodeList<python::Decorator*> decorators);

// The annotated assignments with a plain-name target of a statement list, in CPython's
// compile order (compound statements entered, `finally` bodies twice, definitions not).
void collect_simple_annotations(python::StmtList statements, std::vector<const python::AnnAssign*>& out);

// Pops the module's `__annotate__` function into its name (STORE_NAME whose operand is
// resolved when the unit is finished).
CompileResult<void> emit_store_module_annotate(Compiler& module);

// Compiles a whole `class` statement into `unit`; inside a generic class's type-parameter
// unit (`inside_type_params`) the decorators and the store are left to the caller.
CompileResult<void> compile_class_body(Compiler& unit, const python::ClassDef& statement, bool inside_type_params);

// Compiles a function body into its unit and finishes it.
CompileResult<NestedCode> compile_function_body(CompilerBox unit, python::StmtList body);

}  // namespace tulo::compiler::orchestration
