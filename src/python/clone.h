// Deep copies of syntax subtrees, and the in-place renaming of names in such copies.
//
// A copy is built in its own `AstArena` created over the original tree's arena
// (`AstArena copies(original)`), so its nodes get fresh ids from the same module counter: a
// node id never names two nodes of one compilation, even after a copy is dropped. A copy
// keeps the ranges and literal values, has new lists and nodes throughout (changing it never
// changes the original), and shares the texts (identifiers, literal values) with the
// original; those texts live as long as the parse result, so a copy must not outlive it (nor
// the arena of the original tree, whose id counter it uses). Copying recurses once per nesting
// level, about 64 bytes of stack per level in a release build.
#pragma once

#include <string_view>

#include "python/ast.h"
#include "python/visitor.h"

namespace tulo::python {

class AstCloner {
 public:
  explicit AstCloner(AstArena& destination) : arena_(destination) {}

  Expr* clone_expr(const Expr& expr);
  Stmt* clone_stmt(const Stmt& stmt);
  Pattern* clone_pattern(const Pattern& pattern);
  Parameters* clone_parameters(const Parameters& parameters);
  Comprehension* clone_comprehension(const Comprehension& clause);
  NodeList<Comprehension*> clone_comprehensions(NodeList<Comprehension*> clauses);
  Lambda* clone_lambda(const Lambda& lambda) { return &clone_expr(lambda)->as<Lambda>(); }
  GeneratorExp* clone_generator(const GeneratorExp& generator) {
    return &clone_expr(generator)->as<GeneratorExp>();
  }
  // A copy of a `from ... import ...` statement with no module name (the level and the names
  // stay), so that checks meant for `from __future__ import` do not take a relative import of
  // a module called `__future__` for one.
  ImportFrom* clone_import_from_without_module(const ImportFrom& import);
  // Any node, by kind.
  Node* clone_node(const Node& node);

 private:
  AstArena& arena_;
};

// Replaces the identifier of every `Name` (any context) and the name of every parameter in a
// copied subtree by `rename(text)`; the result must live as long as the copy. Attribute
// names, keyword-argument names, import names, f-string debug texts and string contents are
// left alone. Every child is entered, nested lambdas and comprehensions included.
//
// `Rename` is callable as `std::string_view(std::string_view)`.
template <typename Rename>
class NameRewriter : public Transformer<NameRewriter<Rename>> {
 public:
  explicit NameRewriter(Rename rename) : rename_(std::move(rename)) {}

  void visit_expr(Expr& expr) {
    if (auto* name = expr.if_is<Name>()) {
      name->id = rename_(name->id);
      return;
    }
    this->walk_expr(expr);
  }
  // The name first, then the annotation.
  void visit_parameter(Parameter& parameter) {
    parameter.name.text = rename_(parameter.name.text);
    if (parameter.annotation != nullptr) visit_expr(*parameter.annotation);
  }

 private:
  Rename rename_;
};

}  // namespace tulo::python
