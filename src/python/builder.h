// Building syntax nodes by hand, each with a given range: rewritten nodes in copies (a new
// `Compare` over another's operands, an empty parameter list, single-part literals) and trees
// for tests. Nodes come from an `AstArena`, so they live as long as it and get fresh ids.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "python/ast.h"

namespace tulo::python {

class AstBuilder {
 public:
  explicit AstBuilder(AstArena& arena) : arena_(arena) {}

  AstArena& arena() { return arena_; }

  template <typename T>
  T* make(TextRange range) {
    return arena_.make<T>(range);
  }

  // Lists copied into the arena.
  template <typename T>
  NodeList<T> list(std::initializer_list<T> items) {
    return arena_.copy_list(std::span<const T>(items.begin(), items.size()));
  }
  template <typename T>
  NodeList<T> list(std::span<const T> items) {
    return arena_.copy_list(items);
  }
  // A text copied into the arena (never a null view, so that it counts as present).
  std::string_view text(std::string_view text);
  Identifier identifier(std::string_view name, TextRange range) {
    return Identifier{text(name), range};
  }

  // ---- Expressions ----
  Name* name(TextRange range, std::string_view id, ExprContext ctx = ExprContext::Load);
  NumberLiteral* int_literal(TextRange range, uint64_t value);
  // An integer too large for 64 bits, kept as written (`0x_ffff...`).
  NumberLiteral* big_int_literal(TextRange range, std::string_view source_text);
  NumberLiteral* float_literal(TextRange range, double value);
  NumberLiteral* imaginary_literal(TextRange range, double imaginary);
  BooleanLiteral* bool_literal(TextRange range, bool value);
  NoneLiteral* none_literal(TextRange range) { return make<NoneLiteral>(range); }
  EllipsisLiteral* ellipsis_literal(TextRange range) { return make<EllipsisLiteral>(range); }
  // A one-part literal whose part spans `range`. `exact_value` holds lone surrogates as their
  // own 3-byte sequences; `value` is derived from it (each becomes U+FFFD).
  StringLiteral* string_literal(TextRange range, std::string_view exact_value,
                                StringFlags flags = {});
  BytesLiteral* bytes_literal(TextRange range, std::string_view value, StringFlags flags = {});
  BinOp* bin_op(TextRange range, Expr* left, Operator op, Expr* right);
  UnaryOp* unary_op(TextRange range, UnaryOpKind op, Expr* operand);
  BoolOp* bool_op(TextRange range, BoolOpKind op, std::initializer_list<Expr*> values);
  // A comparison over `operands` (left operand first) with n - 1 operators.
  Compare* compare(TextRange range, std::span<Expr* const> operands, std::span<const CmpOp> ops);
  Call* call(TextRange range, Expr* func, std::initializer_list<Expr*> args,
             std::initializer_list<Keyword*> keywords = {});
  Keyword* keyword(TextRange range, Identifier arg, Expr* value);
  Attribute* attribute(TextRange range, Expr* value, Identifier attr,
                       ExprContext ctx = ExprContext::Load);
  Subscript* subscript(TextRange range, Expr* value, Expr* slice,
                       ExprContext ctx = ExprContext::Load);
  Starred* starred(TextRange range, Expr* value, ExprContext ctx = ExprContext::Load);
  Tuple* tuple(TextRange range, std::initializer_list<Expr*> elts, bool parenthesized,
               ExprContext ctx = ExprContext::Load);
  List* list_display(TextRange range, std::initializer_list<Expr*> elts,
                     ExprContext ctx = ExprContext::Load);
  Comprehension* comprehension(TextRange range, Expr* target, Expr* iter,
                               std::initializer_list<Expr*> ifs = {}, bool is_async = false);

  // ---- Parameters ----
  Parameter* parameter(TextRange range, Identifier name, Expr* annotation = nullptr);
  ParameterWithDefault* parameter_with_default(TextRange range, Parameter* parameter,
                                               Expr* default_value = nullptr);
  // An empty list with range 0..0.
  Parameters* empty_parameters() { return make<Parameters>(TextRange{0, 0}); }

  // ---- Statements ----
  ExprStmt* expr_stmt(TextRange range, Expr* value);
  Assign* assign(TextRange range, std::initializer_list<Expr*> targets, Expr* value);
  Pass* pass(TextRange range) { return make<Pass>(range); }

 private:
  AstArena& arena_;
};

}  // namespace tulo::python
