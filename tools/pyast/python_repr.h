// Python's repr() of the constant values a syntax tree holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/python_version.h"

namespace tulo::pyast {

// repr(str) of UTF-8 text (lone surrogates as their own 3-byte sequences).
std::string repr_str(std::string_view utf8, PythonVersion target);
std::string repr_bytes(std::string_view bytes);
// repr(float) and the imaginary part's text in repr(complex) (no ".0" added).
std::string repr_float(double value, bool add_dot_zero = true);
// repr(int) of an integer literal's text (prefix and underscores allowed).
std::string repr_int_literal(std::string_view text);

}  // namespace tulo::pyast
