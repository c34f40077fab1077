// Reading the CPython-generated fixtures of the constant tests: constant descriptions (the form
// describe_constant writes) parsed back into values, and the version lists of fixture rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/python_version.h"
#include "constant/constant_value.h"
#include "python/ast.h"

namespace tulo::constant::testing {

ConstantValue parse_description(std::string_view text);

// "12,13,15" -> {Py312, Py313, Py315}.
std::vector<PythonVersion> parse_versions(std::string_view text);

// The description of a value, or for one longer than 160 bytes a digest of it (FNV-1a) and
// its length, so that a failing comparison stays readable.
std::string short_description(const ConstantValue& value);

// 3.12 and 3.13 fold `not` over an operator or subscript expression, and `~` over a Boolean, in
// the code generator's own pass (which reads the tree the syntax-tree optimiser leaves), not in
// the expression folder: the folder leaves such an expression alone.
bool folded_by_code_generator_only(const python::Expr& expression, PythonVersion target);

}  // namespace tulo::constant::testing
