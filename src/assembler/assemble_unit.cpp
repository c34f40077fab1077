// The final layout of one code unit: from the flow graph's final instruction list to the code
// object, as CPython's assembler does it (see assemble.h for the steps).
#include <algorithm>

#include "assembler/assemble.h"
#include "assembler/backend.h"
#include "common/str_cat.h"
#include "target/changes.h"

namespace tulo::assembler {

namespace {

// The code object of the unit, filled in place. `owned` is the metadata itself when the caller
// hands its names over (they are moved, not copied), else null.
compiler::CompileResult<void> fill_code_object(code_object::CodeObject& code, assemble::LayoutInput& input,
                                               OptimizedUnit& unit, const UnitMetadata& metadata, UnitMetadata* owned,
                                               PythonVersion target, const code_object::SharedText& file_name,
                                               const FormatLimits& limits) {
  if (metadata.firstlineno < 0) {
    return Err(compiler::CompileError::internal(
        str_cat("final layout: `", metadata.qualname, "` starts at line ", metadata.firstlineno)));
  }
  // The bytes go straight into the code object's strings.
  assemble::LayoutBytes bytes{&code.code, &code.line_table, &code.exception_table};
  if (auto done = assemble::lay_out(input, target, metadata.firstlineno, limits.max_code_units, bytes,
                                    unit.drop_unused_consts ? &unit.consts : nullptr);
      !done) {
    if (done.error().kind() != compiler::CompileError::Kind::Unsupported) return Err(std::move(done).error());
    return Err(compiler::CompileError::unsupported(str_cat("code unit `", metadata.qualname, "`: ", done.error().text())));
  }

  // The object's fields start empty: the lists and the name storage are swapped in, which
  // leaves the unit's empty too without releasing what the object held (the strings move: a
  // string's swap is a call that weighs both sides' inline buffers).
  code.first_line = static_cast<uint32_t>(metadata.firstlineno);
  if (owned != nullptr) {
    code.name = std::move(owned->name);
    code.qualified_name = std::move(owned->qualname);
    code.names.swap(owned->names);
    code.name_storage.swap(owned->name_storage);
  } else {
    code.name = metadata.name;
    code.qualified_name = metadata.qualname;
    code.names = metadata.names;
    code.name_storage = metadata.name_storage;
  }
  code.arg_count = metadata.argcount;
  code.posonly_arg_count = metadata.posonlyargcount;
  code.kwonly_arg_count = metadata.kwonlyargcount;
  // From 3.13 the interpreter's code objects hold a stack of at least one slot, and the
  // cache file keeps that size even for code that never pushes (a body of a bare `raise`).
  code.stack_size = target::stack_size_at_least_one(target) ? std::max<uint32_t>(unit.stackdepth, 1) : unit.stackdepth;
  code.flags = unit.flags;
  code.constants.swap(unit.consts);
  code.localsplus_names.swap(unit.localsplus_names);
  code.names_carry_ids = metadata.names_carry_ids;
  code.owns_localsplus_tuple = !metadata.shown_locals.empty();
  code.localsplus_kinds = std::move(unit.localsplus_kinds);
  code.file_name = file_name;
  // Marshal writes no bytes object of 2^31 bytes or more; the tables can reach that before the
  // bytecode reaches its own limit (a long-form location takes several bytes per code unit).
  for (const auto& [table, what] : {std::pair{&code.line_table, "location table"},
                                    std::pair{&code.exception_table, "exception table"}}) {
    if (table->size() > limits.max_table_bytes) {
      return Err(compiler::CompileError::unsupported(str_cat("code unit `", code.qualified_name, "`: ", what, " of ",
                                                             table->size(), " bytes, more than marshal's ",
                                                             limits.max_table_bytes)));
    }
  }
  return code.validate();
}

// A list made by hand goes through an input of its own.
compiler::CompileResult<void> fill_from_list(code_object::CodeObject& code, OptimizedUnit& unit,
                                             const UnitMetadata& metadata, PythonVersion target,
                                             const code_object::SharedText& file_name, const FormatLimits& limits) {
  thread_local assemble::LayoutInput input;
  assemble::input_of_list(unit, target, input);
  return fill_code_object(code, input, unit, metadata, nullptr, target, file_name, limits);
}

}  // namespace

// One named result, returned in one place: the code object is built where the caller receives
// it, not moved there.
compiler::CompileResult<code_object::CodeObject> assemble_code_unit(OptimizedUnit unit, const UnitMetadata& metadata,
                                                                    PythonVersion target,
                                                                    const code_object::SharedText& file_name,
                                                                    const FormatLimits& limits) {
  compiler::CompileResult<code_object::CodeObject> result(std::in_place);
  if (auto filled = fill_from_list(result.value(), unit, metadata, target, file_name, limits); !filled) {
    result = Err(std::move(filled).error());
  }
  return result;
}

// The code object is built in the shared object the enclosing unit's constant holds.
compiler::CompileResult<std::shared_ptr<code_object::CodeObject>> assemble::assemble_input(
    LayoutInput& input, OptimizedUnit& unit, UnitMetadata&& metadata, PythonVersion target,
    const code_object::SharedText& file_name, const FormatLimits& limits) {
  compiler::CompileResult<std::shared_ptr<code_object::CodeObject>> result(std::make_shared<code_object::CodeObject>());
  if (auto filled = fill_code_object(*result.value(), input, unit, metadata, &metadata, target, file_name, limits);
      !filled) {
    result = Err(std::move(filled).error());
  }
  return result;
}

}  // namespace tulo::assembler
