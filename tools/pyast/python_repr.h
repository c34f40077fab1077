// Python's repr() of number constants (strings and bytes: python/escape.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>


namespace tulo::pyast {

// repr(float) and the imaginary part's text in repr(complex) (no ".0" added).
std::string repr_float(double value, bool add_dot_zero = true);
// repr(int) of an integer literal's text (prefix and underscores allowed).
std::string repr_int_literal(std::string_view text);

}  // namespace tulo::pyast
