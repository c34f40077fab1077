// Showing how two marshalled modules differ, for tests that compare tulo's output with
// CPython's: the first code object whose fields differ (walking the modules depth first, a
// code object before those in its co_consts), which fields, and a diff of the two code
// objects' listings. A listing is a disassembly with the object's other fields, one field or
// instruction per line, so that the diff points at what differs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_object/code_object.h"
#include "common/python_version.h"

namespace tulo::testing {

// One code object (its nested ones named only) as `version` reads it: the fields, then each
// instruction with its offset, source position, operand and the constant, name or variable the
// operand selects, then the exception table. Malformed tables show as hex.
std::string code_listing(const code_object::CodeObject& code, PythonVersion version);

// The lines of `expected` and `got` that differ, marked '-' and '+', with `context` lines
// around each run of changes marked ' '; "" when the texts are equal.
std::string line_diff(std::string_view expected, std::string_view got, size_t context = 3);

struct CodeDifference {
  std::string qualified_name;
  uint32_t first_line = 0;
  std::string path;                 // "module", "module.co_consts[1].co_consts[0]", ...
  std::vector<std::string> fields;  // "co_code", "co_consts", ...
  std::string diff;                 // line_diff of the two listings (expected first)
};

// The first code object of `got` whose fields differ from its counterpart in `expected`;
// nested code objects in the same positions of co_consts are compared in turn.
std::optional<CodeDifference> first_code_difference(const code_object::CodeObject& expected,
                                                    const code_object::CodeObject& got, PythonVersion version);

// A report for two marshal streams of a module that should be equal: the first differing
// code object with its fields and listing diff or, where every code object agrees, the first
// byte where the streams differ (reference flags, interning) with the bytes around it.
std::string explain_stream_difference(std::string_view expected, std::string_view got, PythonVersion version);

}  // namespace tulo::testing
