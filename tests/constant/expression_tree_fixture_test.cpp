// Folding whole expressions, built from CPython's own syntax tree of each fixture expression,
// against the constants CPython's compiler of each target stores for `x = EXPR`
// (tests/data/constant/expressions.txt).
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "constant/folding.h"
#include "fixture_support.h"
#include "support/fixture_file.h"
#include "tree_builder.h"

namespace tulo::constant {
namespace {

using testing::parse_versions;
using testing::short_description;
using testing::TreeBuilder;

// Reads the generator's prefix form of a tree (see tools/constant_fixtures/expression_cases.py).
class TreeReader {
 public:
  TreeReader(TreeBuilder& b, std::string_view text) : b_(b), text_(text) {}

  // Parses one tree and insists that it uses up the whole text, so a malformed fixture row throws
  // instead of passing on the strength of its first node.
  python::Expr* read() {
    python::Expr* e = expression();
    if (pos_ != text_.size()) throw std::runtime_error("trailing tree text");
    return e;
  }

 private:
  // Stops in front of the space or parenthesis that ends the word without consuming it; callers
  // test that character themselves.
  std::string_view word() {
    size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ' ' && text_[pos_] != ')') ++pos_;
    return text_.substr(start, pos_ - start);
  }
  void skip_space() {
    if (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  // Two hex digits make one byte, so "6162" gives "ab". An odd last digit is dropped.
  static std::string unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(static_cast<char>(std::strtoul(std::string(hex.substr(i, 2)).c_str(), nullptr, 16)));
    }
    return out;
  }
  // The digits are the bit pattern of the double, not a number to convert: 3ff0000000000000 gives
  // 1.0. This keeps the sign of a zero and the exact bits of a NaN.
  static double bits(std::string_view hex) {
    return std::bit_cast<double>(static_cast<uint64_t>(std::strtoull(std::string(hex).c_str(), nullptr, 16)));
  }
  python::Operator binary_operator(std::string_view op) {
    static const std::pair<std::string_view, python::Operator> kOps[] = {
        {"+", python::Operator::Add},     {"-", python::Operator::Sub},       {"*", python::Operator::Mult},
        {"@", python::Operator::MatMult}, {"/", python::Operator::Div},       {"//", python::Operator::FloorDiv},
        {"%", python::Operator::Mod},     {"**", python::Operator::Pow},      {"<<", python::Operator::LShift},
        {">>", python::Operator::RShift}, {"|", python::Operator::BitOr},     {"^", python::Operator::BitXor},
        {"&", python::Operator::BitAnd}};
    for (const auto& [text, value] : kOps) {
      if (text == op) return value;
    }
    throw std::runtime_error("unknown operator");
  }
  // Reads one part of a slice, where a lone underscore stands for a part left out and becomes a
  // null pointer.
  python::Expr* optional() {
    if (text_.substr(pos_, 1) == "_") {
      ++pos_;
      return nullptr;
    }
    return expression();
  }
  // Recursive descent over one node: a bare word is a leaf chosen by its first character, and a
  // parenthesis opens a node whose head word selects the branch. On return pos_ is just past the
  // node, which the loops and space skipping below rely on.
  python::Expr* expression() {
    if (text_[pos_] != '(') {
      std::string_view w = word();
      switch (w[0]) {
        case 'T': return b_.boolean(true);
        case 'F': return b_.boolean(false);
        case 'N': return b_.none();
        case 'E': return b_.ellipsis();
        case 'n': return b_.name(w.substr(1));
        case 'f': return b_.real(bits(w.substr(1)));
        case 'j': return b_.imaginary(bits(w.substr(1)));
        case 's': return b_.str(unhex(w.substr(1)));
        case 'b': return b_.bytes(unhex(w.substr(1)));
        case 'i': {
          std::string digits(w.substr(1));
          // Up to 19 digits always fit in 64 bits. With exactly 20, comparing as text is the same
          // as comparing by value, so 18446744073709551615 still goes to strtoull and
          // 18446744073709551616 to big_integer.
          if (digits.size() < 20 || (digits.size() == 20 && digits <= "18446744073709551615")) {
            return b_.integer(std::strtoull(digits.c_str(), nullptr, 10));
          }
          return b_.big_integer(digits);
        }
        default: throw std::runtime_error("unknown leaf");
      }
    }
    ++pos_;  // (
    std::string_view head = word();
    python::Expr* result = nullptr;
    if (head == "B") {
      skip_space();
      python::Operator op = binary_operator(word());
      skip_space();
      // The left operand is read in a statement of its own because both reads move pos_ and C++
      // does not fix the order in which arguments are evaluated: (B - i5 i3) must give 5 - 3.
      python::Expr* left = expression();
      skip_space();
      result = b_.binary(left, op, expression());
    } else if (head == "U") {
      skip_space();
      std::string_view op = word();
      skip_space();
      python::UnaryOpKind kind = op == "~"   ? python::UnaryOpKind::Invert
                                 : op == "not" ? python::UnaryOpKind::Not
                                 : op == "+"   ? python::UnaryOpKind::UAdd
                                               : python::UnaryOpKind::USub;
      result = b_.unary(kind, expression());
    } else if (head == "O") {
      skip_space();
      auto op = word() == "and" ? python::BoolOpKind::And : python::BoolOpKind::Or;
      std::vector<python::Expr*> values;
      while (text_[pos_] == ' ') {
        ++pos_;
        values.push_back(expression());
      }
      result = b_.bool_op(op, values);
    } else if (head == "t") {
      std::vector<python::Expr*> elements;
      while (text_[pos_] == ' ') {
        ++pos_;
        elements.push_back(expression());
      }
      result = b_.tuple(elements);
    } else if (head == "S") {
      skip_space();
      python::Expr* value = expression();
      skip_space();
      result = b_.subscript(value, expression());
    } else if (head == "L") {
      skip_space();
      // Lower and upper are read in text order before the step: (L i1 _ i2) gives lower 1, no
      // upper and step 2.
      python::Expr* lower = optional();
      skip_space();
      python::Expr* upper = optional();
      skip_space();
      result = b_.slice(lower, upper, optional());
    } else if (head == "J") {
      std::vector<std::pair<std::string, python::Expr*>> elements;
      while (text_[pos_] == ' ') {
        ++pos_;
        // A literal piece is hex text paired with a null expression; an interpolated one is an
        // empty text paired with its expression.
        if (text_[pos_] == 's') {
          elements.emplace_back(unhex(word().substr(1)), nullptr);
        } else {
          pos_ += 3;  // "(V "
          elements.emplace_back("", expression());
          ++pos_;  // )
        }
      }
      result = b_.fstring(elements);
    } else {
      throw std::runtime_error("unknown node");
    }
    if (text_[pos_] != ')') throw std::runtime_error("expected )");
    ++pos_;
    return result;
  }

  // Both the builder and the text are borrowed, so they must outlive the reader.
  TreeBuilder& b_;
  std::string_view text_;
  size_t pos_ = 0;
};

TEST(ExpressionFolding, MatchesCPythonOnCPythonTrees) {
  const auto rows = tulo::testing::read_rows("constant/expressions.txt", {.split = tulo::testing::RowFormat::Split::Tabs, .fields = 4});
  // Keeps an empty or cut-off fixture file from passing without comparing anything.
  ASSERT_GT(rows.size(), 100u);
  int failures = 0;
  for (const auto& row : rows) {
    const auto& f = row.fields;
    TreeBuilder b;
    // The tree is built once per row and folded again for each target, so folding must leave it
    // unchanged.
    python::Expr* expression = TreeReader(b, f[2]).read();
    for (PythonVersion target : parse_versions(f[0])) {
      // 3.12 compiles an empty f-string to BUILD_STRING 0: code generation, not folding.
      if (target == PythonVersion::Py312 && f[1] == "f''") continue;
      // The source-based test checks these through the whole pipeline.
      if (testing::folded_by_code_generator_only(*expression, target)) continue;
      auto value = fold_expression(*expression, target, at_least(target, PythonVersion::Py314));
      std::string got = value ? short_description(*value) : "-";
      // Every mismatch is counted, but only the first 40 are printed; the check after the loop
      // still fails with the full count.
      if (got != f[3] && ++failures <= 40) {
        ADD_FAILURE() << "3." << minor_of(target) << " " << f[1] << ": CPython " << f[3] << ", we " << got;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tulo::constant
