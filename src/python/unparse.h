// The expression unparser: the text CPython stores for an annotation under
// `from __future__ import annotations` (its own expression unparser, not `ast.unparse`).
//
// The text is CPython's, rendered directly: precedence-driven parentheses (a top-level tuple
// keeps them), `repr` of literals (`1e309` for an infinite float, decimal integers whatever
// base was written, `u` kept only when written lowercase, lone surrogates as `\udxxx`),
// `1 .real`, `lambda*args: 0`, `x[a, b]` for `x[(a, b)]`, `f(**a or b)` for `f(**(a or b))`,
// f-strings rebuilt from their parts (`f'{x=}'` gives `f'x={x!r}'`) and t-strings with each
// interpolation's expression as written in the source (comments removed, trailing blanks and
// `=` trimmed). Printability follows the target's Unicode database. Rendering recurses once per
// nesting level, about 210 bytes of stack per level in a release build.
#pragma once

#include <string>
#include <string_view>

#include "common/python_version.h"
#include "common/result.h"
#include "python/ast.h"

namespace tulo::python {

// CPython refuses to turn an integer of more than 4300 decimal digits into text: an
// annotation holding one (written in hex, octal or binary) fails the compile with a ValueError.
struct UnparseError {
  TextRange range;  // the integer literal
  std::string message;
};

inline constexpr size_t kMaxIntStringDigits = 4300;

// `source` is the module's decoded text that `expr`'s ranges point into (read for string
// prefixes and t-string expressions).
Result<std::string, UnparseError> unparse_expression(const Expr& expr, std::string_view source,
                                                     PythonVersion target);

// repr() of a float (`1.0`, `1e+16`, `1e-05`; `inf` for infinity) and of an imaginary literal
// (`2j`, `1.5e+16j`), as Python writes them.
std::string python_float_repr(double value);
std::string python_imaginary_repr(double imaginary);

// The decimal text of an integer literal kept as written (`0x_ff`, `1_000`, any size).
std::string int_literal_decimal(std::string_view literal_text);

}  // namespace tulo::python
