/*
 * Splits a string literal formatted with a tuple display into text runs and fields, and returns
 * nothing as soon as one part falls outside the supported shape. percent_format_pieces checks the
 * operands, decodes the literal, then alternates between collecting text and handing a conversion
 * to parse_percent_format_spec. The cursor passed by reference carries the position back, and it
 * is usable only after a success. Fields take tuple elements in order, so conversions and elements
 * must match in number.
 */
#include "constant/percent_format.h"

#include "common/invariant.h"
#include "constant/folding.h"

namespace tulo::constant {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Up to two digits; a third one refuses the conversion.
std::optional<uint32_t> read_two_digits(std::string_view text, size_t& cursor) {
  uint32_t value = 0;
  int count = 0;
  while (cursor < text.size() && is_digit(text[cursor])) {
    // The count is tested before the digit is added, so 99 is the largest result. No digits at all
    // gives 0, which makes "%.s" a precision of 0.
    if (++count > 2) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(text[cursor] - '0');
    ++cursor;
  }
  return value;
}

}  // namespace

std::optional<PercentSpec> parse_percent_format_spec(std::string_view text, size_t& cursor) {
  bool left_align = false;
  while (cursor < text.size()) {
    char c = text[cursor];
    // These flags are consumed without being recorded. Taking '0' here also means that a width
    // starts with 1 to 9.
    if (c == ' ' || c == '#' || c == '+' || c == '0') {
      ++cursor;
    } else if (c == '-') {
      left_align = true;
      ++cursor;
    } else {
      break;
    }
  }
  if (cursor >= text.size()) return std::nullopt;
  std::optional<uint32_t> width;
  if (text[cursor] >= '1' && text[cursor] <= '9') {
    width = read_two_digits(text, cursor);
    if (!width) return std::nullopt;
  }
  if (cursor >= text.size()) return std::nullopt;
  std::optional<uint32_t> precision;
  if (text[cursor] == '.') {
    ++cursor;
    if (cursor >= text.size()) return std::nullopt;
    precision = read_two_digits(text, cursor);
    if (!precision) return std::nullopt;
  }
  if (cursor >= text.size()) return std::nullopt;
  PercentSpec spec;
  switch (text[cursor]) {
    case 's': spec.conversion = 1; break;
    case 'r': spec.conversion = 2; break;
    case 'a': spec.conversion = 3; break;
    default: return std::nullopt;
  }
  ++cursor;
  // `%` pads on the left by default while format() left-aligns strings, hence the '>': "%5s" gives
  // ">5", and "%-5.2s" gives "5.2".
  if (width) spec.format_spec = left_align ? str_cat(*width) : str_cat('>', *width);
  if (precision) spec.format_spec += str_cat('.', *precision);
  return spec;
}

std::optional<std::vector<PercentPiece>> percent_format_pieces(const python::Expr& expression) {
  const auto* op = expression.if_is<python::BinOp>();
  if (op == nullptr || op->op != python::Operator::Mod || !op->left->is<python::StringLiteral>()) return std::nullopt;
  const auto* tuple = op->right->if_is<python::Tuple>();
  if (tuple == nullptr) return std::nullopt;
  for (const python::Expr* element : tuple->elts) {
    // A starred element could supply any number of values, so fields could not be paired with
    // elements.
    if (element->is<python::Starred>()) return std::nullopt;
  }
  auto value = literal_constant(*op->left);
  TULO_CHECK(value && (value->is(ConstantKind::Str) || value->is(ConstantKind::RawStr)),
             "string literal decoding returns a string constant");
  std::string_view text = value->text();
  std::vector<PercentPiece> pieces;
  uint32_t used = 0;
  size_t i = 0;
  for (;;) {
    std::string literal;
    while (i < text.size()) {
      if (text[i] != '%') {
        literal.push_back(text[i++]);
      } else if (i + 1 < text.size() && text[i + 1] == '%') {
        literal.push_back('%');
        i += 2;
      } else {
        break;
      }
    }
    if (!literal.empty()) pieces.push_back(PercentText{string_constant_from_bytes(std::move(literal))});
    if (i >= text.size()) break;
    if (used >= tuple->elts.size()) return std::nullopt;
    size_t cursor = i + 1;
    auto spec = parse_percent_format_spec(text, cursor);
    if (!spec) return std::nullopt;
    PercentField field{tuple->elts[used++], spec->conversion, std::nullopt};
    if (!spec->format_spec.empty()) field.format_spec = std::move(spec->format_spec);
    pieces.push_back(std::move(field));
    i = cursor;
  }
  // Leftover elements refuse the rewrite, just as a conversion without an element does above.
  if (used < tuple->elts.size()) return std::nullopt;
  return pieces;
}

}  // namespace tulo::constant
