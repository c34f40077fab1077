/*
 * Turns the textual descriptions in the CPython fixtures back into constant values, and values
 * into comparable text. The parser is a recursive descent over one string: value() recognises a
 * prefix, and the containers call back into it through list(), all sharing one position that only
 * moves forward. Malformed text throws rather than giving a partial value. The remaining functions
 * decode version lists, shorten long descriptions and tell which expressions the folder leaves to
 * a later pass.
 */
#include "fixture_support.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "constant/big_int.h"

namespace tulo::constant::testing {

namespace {

class DescriptionParser {
 public:
  explicit DescriptionParser(std::string_view text) : text_(text) {}

  ConstantValue parse() {
    ConstantValue v = value();
    if (pos_ != text_.size()) fail("trailing text");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + " in description: " + std::string(text_));
  }
  // Moves on only when the whole word matches, so value() can try one prefix after another from
  // the same position.
  bool take(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  std::string_view token() {
    size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ' ' && text_[pos_] != ',' && text_[pos_] != ')') ++pos_;
    return text_.substr(start, pos_ - start);
  }
  double bits() {
    std::string t(token());
    return std::bit_cast<double>(static_cast<uint64_t>(std::strtoull(t.c_str(), nullptr, 16)));
  }
  std::string quoted() {
    if (!take("'")) fail("expected a quote");
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != '\'') {
      if (text_[pos_] == '\\') {
        // An escape is four characters, a backslash, x and two hex digits, so the digits start two
        // further on: \x09 gives a tab.
        out.push_back(static_cast<char>(std::strtoul(std::string(text_.substr(pos_ + 2, 2)).c_str(), nullptr, 16)));
        pos_ += 4;
      } else {
        out.push_back(text_[pos_++]);
      }
    }
    if (!take("'")) fail("unterminated quote");
    return out;
  }
  ConstantVector list() {
    ConstantVector out;
    if (take(")")) return out;
    for (;;) {
      out.push_back(value());
      if (take(")")) return out;
      if (!take(", ")) fail("expected a comma");
    }
  }
  ConstantValue value() {
    if (take("None")) return ConstantValue::none();
    if (take("Ellipsis")) return ConstantValue::ellipsis();
    if (take("True")) return ConstantValue::boolean(true);
    if (take("False")) return ConstantValue::boolean(false);
    if (take("int ")) {
      std::string t(token());
      // The sign is split off because the digits are parsed as a magnitude and the sign is passed
      // separately.
      bool negative = !t.empty() && t[0] == '-';
      return ConstantValue::integer(BigInt::from_digits(parse_int_digits(negative ? t.substr(1) : t), negative));
    }
    if (take("float ")) return ConstantValue::float_value(bits());
    if (take("complex ")) {
      // The real part is read first into a local, since both reads move pos_ and argument
      // evaluation order is unspecified.
      double re = bits();
      if (!take(" ")) fail("expected the imaginary part");
      return ConstantValue::complex(re, bits());
    }
    if (take("str ")) {
      std::string s = quoted();
      return is_surrogate_free(s) ? ConstantValue::str(std::move(s)) : ConstantValue::raw_str(std::move(s));
    }
    if (take("bytes ")) return ConstantValue::bytes(quoted());
    if (take("tuple(")) return ConstantValue::tuple(list());
    if (take("frozenset(")) return ConstantValue::frozenset(list());
    if (take("slice(")) {
      ConstantVector parts = list();
      if (parts.size() != 3) fail("a slice has three parts");
      return ConstantValue::slice(parts[0], parts[1], parts[2]);
    }
    fail("unknown description");
  }
  static bool is_surrogate_free(const std::string& s) {
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      // UTF-8 would encode the surrogates U+D800 to U+DFFF as ED followed by A0 to BF, which is
      // what the mask tests. ED 9F, the start of the last characters before them, passes.
      if (static_cast<unsigned char>(s[i]) == 0xED && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) {
        return false;
      }
    }
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

ConstantValue parse_description(std::string_view text) { return DescriptionParser(text).parse(); }

std::vector<PythonVersion> parse_versions(std::string_view text) {
  std::vector<PythonVersion> out;
  // Each entry is two digits and a comma, hence the step of 3; the last needs no comma. The cast
  // relies on the enumerators counting up from 3.12 as 0, so "14" becomes 2.
  for (size_t i = 0; i + 1 < text.size() + 1; i += 3) {
    int minor = std::atoi(std::string(text.substr(i, 2)).c_str());
    out.push_back(static_cast<PythonVersion>(minor - 12));
  }
  return out;
}

std::string short_description(const ConstantValue& value) {
  std::string text = describe_constant(value);
  if (text.size() <= 160) return text;
  uint64_t h = 0xCBF29CE484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001B3ULL;
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "digest %016llx %zu", static_cast<unsigned long long>(h), text.size());
  return buffer;
}

bool folded_by_code_generator_only(const python::Expr& expression, PythonVersion target) {
  if (at_least(target, PythonVersion::Py314)) return false;
  const auto* unary = expression.if_is<python::UnaryOp>();
  if (unary == nullptr) return false;
  const python::Expr& operand = *unary->operand;
  if (unary->op == python::UnaryOpKind::Not) {
    // Only the outermost node is looked at: a tuple holding such an expression gives false.
    return operand.is<python::BinOp>() || operand.is<python::UnaryOp>() || operand.is<python::Subscript>();
  }
  return unary->op == python::UnaryOpKind::Invert && operand.is<python::BooleanLiteral>();
}

}  // namespace tulo::constant::testing
