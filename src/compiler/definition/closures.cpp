// Function objects from finished code objects: the closure tuple, MAKE_FUNCTION and (3.13+)
// the attribute instructions (CPython's compiler_make_closure).
#include <algorithm>
#include <memory>

#include "common/str_cat.h"
#include "compiler/definition/definitions.h"
#include "target/changes.h"

namespace tulo::compiler::codegen {

using namespace definitions;

CompileResult<void> Codegen::make_closure(std::shared_ptr<const code_object::CodeObject> child, uint32_t flags,
                                          const Location& location) {
  const code_object::CodeObject& code = *child;
  // The child's free variables: the names of its localsplus entries of the free kind.
  uint32_t free_count = 0;
  const size_t localsplus = std::min(code.localsplus_names.size(), code.localsplus_kinds.size());
  for (size_t i = 0; i < localsplus; ++i) {
    if ((static_cast<unsigned char>(code.localsplus_kinds[i]) & 0x80) == 0) continue;
    ++free_count;
    const std::string_view name = code.localsplus_names[i];
    const Unit& u = unit();
    // The child's free variable is a cell of this unit, or one of its own free variables
    // (also when a class binds the name locally and a method uses it: it is then free in
    // the class as well). Class bodies always own their implicit cells.
    bool cell = false;
    if (u.type == UnitType::Class &&
        (name == "__class__" || name == "__classdict__" ||
         (target::tracks_conditional_annotations(target()) && name == "__conditional_annotations__"))) {
      cell = true;
    } else {
      cell = scope_of(name) == scope::SymbolScope::Cell;
    }
    std::optional<uint32_t> index;
    if (cell) {
      index = u.cellvars.find(name);
    } else if (auto free_index = u.freevars.find(name)) {
      index = static_cast<uint32_t>(u.cellvars.size()) + *free_index;
    }
    if (!index) {
      // Scope analysis refuses the modules where CPython's lookup fails (class_cells.h).
      return Err(CompileError::internal(
          str_cat("closure variable `", name, "` of `", code.qualified_name, "` not found in `", u.qualname, "`")));
    }
    addop_i(Opcode::LOAD_CLOSURE, *index, location);
  }
  if (free_count != 0) {
    flags |= kFunctionClosure;
    addop_i(Opcode::BUILD_TUPLE, free_count, location);
  }
  TULO_CHECK_OK(addop_load_const(ConstantValue::code(std::move(child)), location));
  if (!target::sets_function_attributes_one_by_one(target())) {
    addop_i(Opcode::MAKE_FUNCTION, flags, location);
    return Ok();
  }
  addop_i(Opcode::MAKE_FUNCTION, 0, location);
  for (uint32_t bit : {kFunctionClosure, kFunctionAnnotations, kFunctionAnnotate, kFunctionKwDefaults, kFunctionDefaults}) {
    if (flags & bit) addop_i(Opcode::SET_FUNCTION_ATTRIBUTE, bit, location);
  }
  return Ok();
}

}  // namespace tulo::compiler::codegen
