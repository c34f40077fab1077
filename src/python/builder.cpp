/*
 * Fills in syntax nodes member by member: each function takes a new node from the arena through
 * `make`, sets its fields and returns it. Raw texts go through `text` and lists through `list`, so
 * callers may pass temporaries, while child nodes are linked by pointer and must live as long as
 * their new parent. Ranges are stored as given, without a check against the children.
 */
#include "python/builder.h"

#include <string>

namespace tulo::python {

namespace {

// A lone surrogate as generalized UTF-8: ED A0..BF 80..BF.
bool is_surrogate_sequence(std::string_view text, size_t i) {
  // ED also starts ordinary characters: ED 9F BF is U+D7FF while ED A0 80 is U+D800, the first
  // surrogate, so the second byte decides. The casts matter because a signed `char` holding 0xED
  // is negative and would never compare equal. The third byte only has to exist.
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xED &&
         static_cast<unsigned char>(text[i + 1]) >= 0xA0;
}

}  // namespace

std::string_view AstBuilder::text(std::string_view text) {
  if (text.empty()) {
    // A present, empty text: any non-null pointer with size 0.
    static constexpr char kEmpty[] = "";
    // Static storage keeps this pointer valid for the whole program, so the view needs no arena
    // space.
    return std::string_view(kEmpty, 0);
  }
  return arena_.memory().copy_text(text);
}

Name* AstBuilder::name(TextRange range, std::string_view id, ExprContext ctx) {
  auto* n = make<Name>(range);
  n->id = text(id);
  n->ctx = ctx;
  return n;
}

NumberLiteral* AstBuilder::int_literal(TextRange range, uint64_t value) {
  auto* n = make<NumberLiteral>(range);
  n->number_kind = NumberKind::Int;
  n->int_value = value;
  return n;
}

// `int_value` is not set here, so a reader has to look at `is_big_int` before using it; the number
// kind is Int for both forms.
NumberLiteral* AstBuilder::big_int_literal(TextRange range, std::string_view source_text) {
  auto* n = make<NumberLiteral>(range);
  n->number_kind = NumberKind::Int;
  n->is_big_int = true;
  n->int_text = text(source_text);
  return n;
}

NumberLiteral* AstBuilder::float_literal(TextRange range, double value) {
  auto* n = make<NumberLiteral>(range);
  n->number_kind = NumberKind::Float;
  n->float_value = value;
  return n;
}

// Shares `float_value` with real floats: `2j` is stored as 2.0, and `number_kind` tells the two
// apart.
NumberLiteral* AstBuilder::imaginary_literal(TextRange range, double imaginary) {
  auto* n = make<NumberLiteral>(range);
  n->number_kind = NumberKind::Complex;
  n->float_value = imaginary;
  return n;
}

BooleanLiteral* AstBuilder::bool_literal(TextRange range, bool value) {
  auto* n = make<BooleanLiteral>(range);
  n->value = value;
  return n;
}

StringLiteral* AstBuilder::string_literal(TextRange range, std::string_view exact_value,
                                          StringFlags flags) {
  // The bytes 61 ED A0 80 62 give 61 EF BF BD 62 here and set the flag; two surrogates in a row
  // give two replacement characters.
  std::string shown;
  bool has_surrogates = false;
  for (size_t i = 0; i < exact_value.size(); ++i) {
    if (is_surrogate_sequence(exact_value, i)) {
      shown += "\xEF\xBF\xBD";
      has_surrogates = true;
      // With the loop's own increment this steps over all three bytes; otherwise the last two
      // would be copied as stray bytes.
      i += 2;
    } else {
      shown += exact_value[i];
    }
  }
  auto* part = make<StringPart>(range);
  part->flags = flags;
  part->has_surrogates = has_surrogates;
  part->exact_value = text(exact_value);
  // Without surrogates both views share one arena copy. `shown` is a local, so its text has to be
  // copied before it goes away.
  part->value = has_surrogates ? text(shown) : part->exact_value;
  auto* n = make<StringLiteral>(range);
  n->parts = list<StringPart*>({part});
  n->has_surrogates = has_surrogates;
  n->value = part->value;
  n->exact_value = part->exact_value;
  return n;
}

BytesLiteral* AstBuilder::bytes_literal(TextRange range, std::string_view value,
                                        StringFlags flags) {
  auto* part = make<BytesPart>(range);
  part->flags = flags;
  part->value = text(value);
  auto* n = make<BytesLiteral>(range);
  n->parts = list<BytesPart*>({part});
  n->value = part->value;
  return n;
}

BinOp* AstBuilder::bin_op(TextRange range, Expr* left, Operator op, Expr* right) {
  auto* n = make<BinOp>(range);
  n->left = left;
  n->op = op;
  n->right = right;
  return n;
}

UnaryOp* AstBuilder::unary_op(TextRange range, UnaryOpKind op, Expr* operand) {
  auto* n = make<UnaryOp>(range);
  n->op = op;
  n->operand = operand;
  return n;
}

BoolOp* AstBuilder::bool_op(TextRange range, BoolOpKind op, std::initializer_list<Expr*> values) {
  auto* n = make<BoolOp>(range);
  n->op = op;
  n->values = list(values);
  return n;
}

Compare* AstBuilder::compare(TextRange range, std::span<Expr* const> operands,
                             std::span<const CmpOp> ops) {
  // For `a < b < c` the operands are a, b, c with two operators: a becomes `left`, b and c the
  // comparators. The check comes first because `operands[0]` on an empty span is undefined.
  TULO_CHECK(!operands.empty() && ops.size() + 1 == operands.size(),
             "a comparison needs one more operand than operators");
  auto* n = make<Compare>(range);
  n->left = operands[0];
  n->ops = list(ops);
  n->comparators = list(operands.subspan(1));
  return n;
}

Call* AstBuilder::call(TextRange range, Expr* func, std::initializer_list<Expr*> args,
                       std::initializer_list<Keyword*> keywords) {
  // For `f(x)` at 0..4 with `f` at 0..1 the arguments span 1..4, parentheses included. This reads
  // `func`, which therefore must not be null.
  auto* arguments = make<Arguments>(TextRange{func->range.end, range.end});
  arguments->args = list(args);
  arguments->keywords = list(keywords);
  auto* n = make<Call>(range);
  n->func = func;
  n->arguments = arguments;
  return n;
}

// The identifier is stored as it is, here as in `attribute` and `parameter`; make it with
// `identifier` when its text is temporary.
Keyword* AstBuilder::keyword(TextRange range, Identifier arg, Expr* value) {
  auto* n = make<Keyword>(range);
  n->arg = arg;
  n->value = value;
  return n;
}

Attribute* AstBuilder::attribute(TextRange range, Expr* value, Identifier attr, ExprContext ctx) {
  auto* n = make<Attribute>(range);
  n->value = value;
  n->attr = attr;
  n->ctx = ctx;
  return n;
}

Subscript* AstBuilder::subscript(TextRange range, Expr* value, Expr* slice, ExprContext ctx) {
  auto* n = make<Subscript>(range);
  n->value = value;
  n->slice = slice;
  n->ctx = ctx;
  return n;
}

Starred* AstBuilder::starred(TextRange range, Expr* value, ExprContext ctx) {
  auto* n = make<Starred>(range);
  n->value = value;
  n->ctx = ctx;
  return n;
}

Tuple* AstBuilder::tuple(TextRange range, std::initializer_list<Expr*> elts, bool parenthesized,
                         ExprContext ctx) {
  auto* n = make<Tuple>(range);
  n->elts = list(elts);
  n->ctx = ctx;
  n->parenthesized = parenthesized;
  return n;
}

List* AstBuilder::list_display(TextRange range, std::initializer_list<Expr*> elts,
                               ExprContext ctx) {
  auto* n = make<List>(range);
  n->elts = list(elts);
  n->ctx = ctx;
  return n;
}

Comprehension* AstBuilder::comprehension(TextRange range, Expr* target, Expr* iter,
                                         std::initializer_list<Expr*> ifs, bool is_async) {
  auto* n = make<Comprehension>(range);
  n->target = target;
  n->iter = iter;
  n->ifs = list(ifs);
  n->is_async = is_async;
  return n;
}

Parameter* AstBuilder::parameter(TextRange range, Identifier name, Expr* annotation) {
  auto* n = make<Parameter>(range);
  n->name = name;
  n->annotation = annotation;
  return n;
}

ParameterWithDefault* AstBuilder::parameter_with_default(TextRange range, Parameter* parameter,
                                                         Expr* default_value) {
  auto* n = make<ParameterWithDefault>(range);
  n->parameter = parameter;
  n->default_value = default_value;
  return n;
}

ExprStmt* AstBuilder::expr_stmt(TextRange range, Expr* value) {
  auto* n = make<ExprStmt>(range);
  n->value = value;
  return n;
}

// One target per `=` sign: `a = b = 1` has the targets a and b.
Assign* AstBuilder::assign(TextRange range, std::initializer_list<Expr*> targets, Expr* value) {
  auto* n = make<Assign>(range);
  n->targets = list(targets);
  n->value = value;
  return n;
}

}  // namespace tulo::python
