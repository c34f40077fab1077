// A finished code object: the CPython code-object fields of one compiled unit.
//
// Only the fields that constant equality compares are here so far; the code-object builder and
// the marshal planning add their own bookkeeping beside them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/constant/constant_value.h"

namespace tulo::code_object {

struct CodeObject {
  // Compared by constant equality, in this order.
  uint32_t first_line = 0;
  std::string name;
  std::string qualified_name;
  uint32_t arg_count = 0;
  uint32_t posonly_arg_count = 0;
  uint32_t kwonly_arg_count = 0;
  uint32_t stack_size = 0;
  uint32_t flags = 0;
  std::string code;  // co_code
  std::vector<compiler::constant::ConstantValue> constants;
  std::vector<std::string> names;
  std::vector<std::string> localsplus_names;
  std::string localsplus_kinds;
  std::string file_name;
  std::string line_table;
  std::string exception_table;
  bool is_annotation_function = false;

  // The unit added a frozenset constant (its parent adds the flag to its own table).
  bool has_frozenset = false;
};

}  // namespace tulo::code_object
