// What the code generator hands the flow graph and the final layout besides the instruction
// sequence: the unit's identity, its tables and the facts that decide its prologue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code_object/name_ref.h"
#include "constant/constant_value.h"
#include "marshal/interning/facts.h"

namespace tulo::assembler {

struct UnitMetadata {
  std::string name;      // co_name
  std::string qualname;  // co_qualname
  // The constants in the code generator's index order (LOAD_CONST operands index it). The flow
  // graph may append folded constants and drops the unused ones (3.12+ all targets).
  std::vector<constant::ConstantValue> consts;
  // The names are views of texts that `name_storage` keeps alive (the module's name table),
  // or, when it is null, that outlive the code object (a dump's text storage).
  std::vector<code_object::NameRef> names;     // co_names, in index order
  std::vector<code_object::NameRef> varnames;  // local variables in slot order (parameters first)
  // Cell variables in the code generator's order: LOAD_DEREF/STORE_DEREF/MAKE_CELL/LOAD_CLOSURE
  // operands index `cellvars` and then `freevars` (index = cellvars.size() + i) until the flow
  // graph renumbers them into local-plus slots.
  std::vector<code_object::NameRef> cellvars;
  std::vector<code_object::NameRef> freevars;
  // Per entry of `varnames`: a hidden local of an inlined comprehension in a module or class
  // body (CO_FAST_HIDDEN); empty means none.
  std::vector<bool> fast_hidden;
  uint32_t argcount = 0;
  uint32_t posonlyargcount = 0;
  uint32_t kwonlyargcount = 0;
  int32_t firstlineno = 1;
  uint32_t flags = 0;  // co_flags (CO_OPTIMIZED, CO_NEWLOCALS, generator bits, futures, ...)
  bool function_body = false;  // the unit of a `def` (not a lambda, class, alias or bound)
  std::shared_ptr<const void> name_storage;
  // Every name above is a view of the module's name table, with its id there
  // (code_object::NameRef).
  bool names_carry_ids = false;
  // Locals the code object shows under another text than `varnames` holds (an annotation
  // scope's parameter `.format`, shown as `format`), by slot. The unit tells its names apart
  // by `varnames` (a cell `format` is not that parameter); the interpreter builds the
  // code object's local-plus names tuple anew with the shown texts, an object of its own
  // (CodeObject's owns_localsplus_tuple).
  std::vector<std::pair<uint32_t, code_object::NameRef>> shown_locals;
  // Where the constants the flow graph folds enter the module's constant cache (none: a unit
  // compiled alone, whose cache holds nothing else).
  marshal::interning::ConstantCache* constant_cache = nullptr;
};

// The number of parameter slots: positional (incl. positional-only), keyword-only, and one each
// for *args and **kwargs.
inline uint32_t parameter_count(const UnitMetadata& unit) {
  uint32_t n = unit.argcount + unit.kwonlyargcount;
  if (unit.flags & 0x04) ++n;  // CO_VARARGS
  if (unit.flags & 0x08) ++n;  // CO_VARKEYWORDS
  return n;
}

}  // namespace tulo::assembler
