// Analysis of `'format' % (a, b)`: CPython rewrites a string literal formatted with a tuple
// display into f-string code when every conversion is %s, %r or %a with at most a simple width
// and precision. These are the parser of one conversion and the splitter of the whole format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "constant/constant_value.h"
#include "python/ast.h"

namespace tulo::constant {

// A conversion: 1 for s, 2 for r, 3 for a (CONVERT_VALUE's operands), and its format spec
// (empty when there is none).
struct PercentSpec {
  uint32_t conversion = 0;
  std::string format_spec;
};

struct PercentText {
  ConstantValue text;  // Str, or RawStr when the bytes are not valid UTF-8
};
struct PercentField {
  const python::Expr* element = nullptr;  // the tuple element that fills the conversion
  uint32_t conversion = 0;
  std::optional<std::string> format_spec;
};
using PercentPiece = std::variant<PercentText, PercentField>;

// `cursor` enters just after a '%' and, on success, leaves after the conversion character.
std::optional<PercentSpec> parse_percent_format_spec(std::string_view text, size_t& cursor);

// The pieces of a binary `%` whose left operand is a string literal and whose right operand is
// a tuple display without starred elements; nothing when CPython does not rewrite it.
std::optional<std::vector<PercentPiece>> percent_format_pieces(const python::Expr& expression);

}  // namespace tulo::constant
