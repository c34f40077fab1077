// Hand-built syntax trees for the folding tests (ranges are made up but distinct).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "python/ast.h"

namespace tulo::constant::testing {

// Makes nodes for hand-written trees and for Rebuilder. Each node passes through make(), which
// assigns its range, and each text through keep(), which returns a view of a stored copy. A tree
// must therefore not outlive its builder. The factories set just the fields named in them and
// leave the others as make() created them.
class TreeBuilder {
 public:
  python::Expr* integer(uint64_t v) {
    auto* n = make<python::NumberLiteral>();
    n->number_kind = python::NumberKind::Int;
    n->int_value = v;
    return n;
  }
  // For values that do not fit in 64 bits. The digits stay as text, marked by is_big_int, and
  // int_value is not set.
  python::Expr* big_integer(std::string_view text) {
    auto* n = make<python::NumberLiteral>();
    n->number_kind = python::NumberKind::Int;
    n->is_big_int = true;
    n->int_text = keep(text);
    return n;
  }
  python::Expr* real(double v) {
    auto* n = make<python::NumberLiteral>();
    n->number_kind = python::NumberKind::Float;
    n->float_value = v;
    return n;
  }
  // v is the imaginary part. It shares float_value with real(), so number_kind is what tells 2.0
  // from 2.0j.
  python::Expr* imaginary(double v) {
    auto* n = make<python::NumberLiteral>();
    n->number_kind = python::NumberKind::Complex;
    n->float_value = v;
    return n;
  }
  // `text` in surrogate-preserving UTF-8.
  python::Expr* str(std::string_view text) {
    auto* n = make<python::StringLiteral>();
    // Both fields view one stored copy, so they cannot differ here.
    n->value = n->exact_value = keep(text);
    n->has_surrogates = has_surrogates(text);
    return n;
  }
  // An f-string of one part: literal texts and interpolated expressions (null text entries).
  python::Expr* fstring(const std::vector<std::pair<std::string, python::Expr*>>& elements) {
    std::vector<python::InterpolatedElement*> items;
    for (const auto& [text, expression] : elements) {
      // A null expression marks a literal entry. For the other entries the text is ignored and no
      // format spec is set.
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
    part->elements = arena_.copy_list<python::InterpolatedElement*>(items);
    auto* n = make<python::FString>();
    std::vector<python::Node*> parts{part};
    n->parts = arena_.copy_list<python::Node*>(parts);
    return n;
  }
  // Finds a code point in U+D800..U+DFFF. Encoded, these start with ED and a byte from A0 to BF,
  // which the mask E0 reduces to A0. U+DC80 is ED B2 80, and B2 & E0 is A0, a match. U+D7FF is ED
  // 9F BF, and 9F & E0 is 80, no match.
  static bool has_surrogates(std::string_view text) {
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty text.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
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
    // Load is set even when the name then serves as a target in assign() or for_loop().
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
  // Each bound may be null for a part left out, as in x[1:].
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
  // For element counts known only at run time; the overload above serves braced lists.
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

  // ---- statements ----
  python::Stmt* assign(python::Expr* target, python::Expr* value) {
    auto* n = make<python::Assign>();
    n->targets = list({target});
    n->value = value;
    return n;
  }
  python::Stmt* aug_assign(python::Expr* target, python::Expr* value) {
    auto* n = make<python::AugAssign>();
    n->target = target;
    // The operator is fixed to +=. For another one, fill in a node from node(), as Rebuilder does.
    n->op = python::Operator::Add;
    n->value = value;
    return n;
  }
  python::Stmt* expr_stmt(python::Expr* value) {
    auto* n = make<python::ExprStmt>();
    n->value = value;
    return n;
  }
  // Only the level is stored; the module and the imported names are not set.
  python::Stmt* import_from(uint32_t level) {
    auto* n = make<python::ImportFrom>();
    n->level = level;
    return n;
  }
  // value is null for a bare return.
  python::Stmt* return_stmt(python::Expr* value) {
    auto* n = make<python::Return>();
    n->value = value;
    return n;
  }
  python::Stmt* pass() { return make<python::Pass>(); }
  python::Stmt* break_stmt() { return make<python::Break>(); }
  // Covers one context manager without an as target.
  python::Stmt* with(python::Expr* context, std::initializer_list<python::Stmt*> body) {
    auto* item = make<python::WithItem>();
    item->context_expr = context;
    std::vector<python::WithItem*> items{item};
    auto* n = make<python::With>();
    n->items = arena_.copy_list<python::WithItem*>(items);
    n->body = statements(body);
    return n;
  }
  python::Stmt* for_loop(python::Expr* target, python::Expr* iter, std::initializer_list<python::Stmt*> body) {
    auto* n = make<python::For>();
    n->target = target;
    n->iter = iter;
    n->body = statements(body);
    return n;
  }
  // Handlers and the else part are not set, so this models try with just finally.
  python::Stmt* try_finally(std::initializer_list<python::Stmt*> body, std::initializer_list<python::Stmt*> final) {
    auto* n = make<python::Try>();
    n->body = statements(body);
    n->finalbody = statements(final);
    return n;
  }
  python::Stmt* function_def(std::initializer_list<python::Stmt*> body) {
    auto* n = make<python::FunctionDef>();
    n->parameters = make<python::Parameters>();
    n->body = statements(body);
    return n;
  }
  python::Expr* call(python::Expr* func, std::initializer_list<python::Expr*> args,
                     std::initializer_list<std::pair<std::string_view, python::Expr*>> keywords) {
    auto* arguments = make<python::Arguments>();
    arguments->args = list(args);
    std::vector<python::Keyword*> ks;
    for (const auto& [name, value] : keywords) {
      auto* k = make<python::Keyword>();
      // An empty name stands for a ** argument and leaves arg unset, the same form Rebuilder gives
      // it.
      if (!name.empty()) k->arg.text = keep(name);
      k->value = value;
      ks.push_back(k);
    }
    arguments->keywords = arena_.copy_list<python::Keyword*>(ks);
    auto* n = make<python::Call>();
    n->func = func;
    n->arguments = arguments;
    return n;
  }
  python::Expr* starred(python::Expr* value) {
    auto* n = make<python::Starred>();
    n->value = value;
    n->ctx = python::ExprContext::Load;
    return n;
  }
  python::Expr* list_display(std::initializer_list<python::Expr*> elements) {
    auto* n = make<python::List>();
    n->elts = list(elements);
    n->ctx = python::ExprContext::Load;
    return n;
  }
  python::Expr* if_exp(python::Expr* test, python::Expr* body, python::Expr* orelse) {
    auto* n = make<python::IfExp>();
    n->test = test;
    n->body = body;
    n->orelse = orelse;
    return n;
  }
  python::StmtList statements(std::initializer_list<python::Stmt*> body) {
    std::vector<python::Stmt*> v(body);
    return arena_.copy_list<python::Stmt*>(v);
  }

  // Any node, zero-initialised, with a fresh range; texts kept alive by the builder.
  template <typename T>
  T* node() {
    // Gives callers access to make(). They fill in the fields themselves, including ctx where the
    // type has one.
    return make<T>();
  }
  // Use this for text put into a node from node(); a view of a temporary string would dangle.
  std::string_view text(std::string_view t) { return keep(t); }
  template <typename T>
  python::NodeList<T> copy(const std::vector<T>& items) {
    // T is deduced from the vector, so its element type must match the field, such as Node* for
    // the parts of an FString.
    return arena_.copy_list<T>(items);
  }

 private:
  template <typename T>
  T* make() {
    // Steps of 2 with a length of 1 leave gaps: the first node gets 2..3, the second 4..5. Ranges
    // are therefore distinct but not nested, and a parent does not enclose its children.
    offset_ += 2;
    return arena_.make<T>(python::TextRange{offset_, offset_ + 1});
  }
  std::string_view keep(std::string_view text) {
    // The copy is what lets callers pass temporaries, such as a freshly decoded string.
    texts_.emplace_back(text);
    return texts_.back();
  }

  python::AstArena arena_;
  // Owns the characters behind the views in the nodes. Entries are only ever added, since removing
  // one would leave its node with a dangling view.
  std::vector<std::string> texts_ = std::vector<std::string>();
  uint32_t offset_ = 0;

 public:
  // A view of a short string can point inside the std::string object itself, so moving that object
  // would invalidate it. Reserving keeps the strings in place while the first 1024 are added.
  TreeBuilder() { texts_.reserve(1024); }
};

}  // namespace tulo::constant::testing
