// Hand-built syntax trees for the folding tests (ranges are made up but distinct).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "python/ast.h"

namespace tulo::compiler::constant::testing {

// Nodes live in the builder's arena and their texts in texts_, so a tree is usable only as long as
// its builder. Children are made before the node that holds them, so ranges tell nodes apart but
// do not nest: for 1 + 2 in a new builder the two literals take 2..3 and 4..5, and the sum 6..7.
class TreeBuilder {
 public:
  // The value is unsigned, so -1 has to be built as a unary minus over 1.
  python::Expr* integer(uint64_t v) {
    auto* n = make<python::NumberLiteral>();
    n->number_kind = python::NumberKind::Int;
    n->int_value = v;
    return n;
  }
  python::Expr* big_integer(std::string_view text) {
    auto* n = make<python::NumberLiteral>();
    n->number_kind = python::NumberKind::Int;
    n->is_big_int = true;
    // The number is carried as text alone; int_value is not set.
    n->int_text = keep(text);
    return n;
  }
  python::Expr* real(double v) {
    auto* n = make<python::NumberLiteral>();
    n->number_kind = python::NumberKind::Float;
    n->float_value = v;
    return n;
  }
  python::Expr* imaginary(double v) {
    auto* n = make<python::NumberLiteral>();
    n->number_kind = python::NumberKind::Complex;
    // The imaginary part shares the field that real() uses, so only number_kind tells 2.0 from
    // 2.0j.
    n->float_value = v;
    return n;
  }
  // `text` in surrogate-preserving UTF-8.
  python::Expr* str(std::string_view text) {
    auto* n = make<python::StringLiteral>();
    // Both fields view the same kept text, even when it holds surrogates, which are only flagged.
    n->value = n->exact_value = keep(text);
    n->has_surrogates = has_surrogates(text);
    return n;
  }
  // An f-string of one part: literal texts and interpolated expressions (null text entries).
  python::Expr* fstring(const std::vector<std::pair<std::string, python::Expr*>>& elements) {
    std::vector<python::InterpolatedElement*> items;
    for (const auto& [text, expression] : elements) {
      // A null expression makes the entry literal text; otherwise the entry's text is ignored. The
      // entries ("a", null) and ("", x) give the literal a followed by the field x.
      if (expression == nullptr) {
        auto* literal = make<python::InterpolatedLiteral>();
        literal->value = literal->exact_value = keep(text);
        literal->has_surrogates = has_surrogates(text);
        items.push_back(literal);
      } else {
        auto* field = make<python::Interpolation>();
        field->expression = expression;
        items.push_back(field);
      }
    }
    auto* part = make<python::FStringPart>();
    // The vector dies on return, so the node needs a list in the arena.
    part->elements = arena_.copy_list<python::InterpolatedElement*>(items);
    auto* n = make<python::FString>();
    std::vector<python::Node*> parts{part};
    n->parts = arena_.copy_list<python::Node*>(parts);
    return n;
  }
  static bool has_surrogates(std::string_view text) {
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      // U+D800 to U+DFFF encode as ED followed by a byte from A0 to BF, whose top three bits are
      // 101. U+D800 is ED A0 80 and matches; U+D7FF is ED 9F BF and does not.
      if (static_cast<unsigned char>(text[i]) == 0xED && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0) {
        return true;
      }
    }
    return false;
  }
  python::Expr* bytes(std::string_view text) {
    auto* n = make<python::BytesLiteral>();
    n->value = keep(text);
    return n;
  }
  python::Expr* boolean(bool v) {
    auto* n = make<python::BooleanLiteral>();
    n->value = v;
    return n;
  }
  python::Expr* none() { return make<python::NoneLiteral>(); }
  python::Expr* ellipsis() { return make<python::EllipsisLiteral>(); }
  python::Expr* name(std::string_view id) {
    auto* n = make<python::Name>();
    n->id = keep(id);
    n->ctx = python::ExprContext::Load;
    return n;
  }
  python::Expr* binary(python::Expr* left, python::Operator op, python::Expr* right) {
    auto* n = make<python::BinOp>();
    n->left = left;
    n->op = op;
    n->right = right;
    return n;
  }
  python::Expr* unary(python::UnaryOpKind op, python::Expr* operand) {
    auto* n = make<python::UnaryOp>();
    n->op = op;
    n->operand = operand;
    return n;
  }
  python::Expr* tuple(std::initializer_list<python::Expr*> elements) {
    auto* n = make<python::Tuple>();
    n->elts = list(elements);
    n->ctx = python::ExprContext::Load;
    return n;
  }
  python::Expr* subscript(python::Expr* value, python::Expr* index) {
    auto* n = make<python::Subscript>();
    n->value = value;
    n->slice = index;
    n->ctx = python::ExprContext::Load;
    return n;
  }
  python::Expr* slice(python::Expr* lower, python::Expr* upper, python::Expr* step) {
    auto* n = make<python::Slice>();
    n->lower = lower;
    n->upper = upper;
    n->step = step;
    return n;
  }
  python::Expr* bool_op(python::BoolOpKind op, std::initializer_list<python::Expr*> values) {
    auto* n = make<python::BoolOp>();
    n->op = op;
    n->values = list(values);
    return n;
  }
  python::ExprList list(std::initializer_list<python::Expr*> elements) {
    std::vector<python::Expr*> v(elements);
    return arena_.copy_list<python::Expr*>(v);
  }
  // Serves lists put together at run time, whose length a braced list cannot express.
  python::ExprList list(const std::vector<python::Expr*>& elements) {
    return arena_.copy_list<python::Expr*>(elements);
  }
  python::Expr* tuple(const std::vector<python::Expr*>& elements) {
    auto* n = make<python::Tuple>();
    n->elts = list(elements);
    n->ctx = python::ExprContext::Load;
    return n;
  }
  python::Expr* bool_op(python::BoolOpKind op, const std::vector<python::Expr*>& values) {
    auto* n = make<python::BoolOp>();
    n->op = op;
    n->values = list(values);
    return n;
  }

 private:
  template <typename T>
  T* make() {
    // A step of two with ranges one long leaves a gap of one, so no two nodes share or touch a
    // range.
    offset_ += 2;
    return arena_.make<T>(python::TextRange{offset_, offset_ + 1});
  }
  std::string_view keep(std::string_view text) {
    texts_.emplace_back(text);
    // The view must come from the stored copy, since the caller's text may be a temporary.
    return texts_.back();
  }

  python::AstArena arena_;
  std::vector<std::string> texts_ = std::vector<std::string>();
  uint32_t offset_ = 0;

 public:
  // A short std::string usually holds its characters inside the object, so moving it would break
  // the views that nodes keep. The reserved room stops the vector from moving its strings while a
  // builder keeps at most 1024 texts; a larger tree needs more room here.
  TreeBuilder() { texts_.reserve(1024); }
};

}  // namespace tulo::compiler::constant::testing
