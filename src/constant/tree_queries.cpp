// Questions about expression shapes that the code generator asks before it emits or folds.
#include "common/invariant.h"
#include "constant/folding.h"
#include "python/walk.h"

namespace tulo::constant {

namespace {

using python::Expr;
using python::NodeKind;

// Relies on the declaration order of NodeKind: expression kinds must stay contiguous from BoolOp
// to Slice, or the visitors below would skip them.
bool is_expression_kind(NodeKind kind) {
  return kind >= NodeKind::BoolOp && kind <= NodeKind::Slice;
}

// Post-order over every node below and including `node` (children in source order), until
// `stop` becomes true.
template <typename F>
void post_order(python::Node& node, const bool& stop, F& visit) {
  // `stop` is a reference to a flag that the visitor itself may set, so it is read again before
  // each child and before the node. Once it is true, the remaining siblings and the ancestors are
  // not visited.
  python::for_each_child(node, [&](python::Node& child) {
    if (!stop) post_order(child, stop, visit);
  });
  if (!stop) visit(node);
}

bool is_not(const Expr& e) {
  const auto* u = e.if_is<python::UnaryOp>();
  return u != nullptr && u->op == python::UnaryOpKind::Not;
}

}  // namespace

// Searches from left to right without applying any operator, so `x + 2` gives 2. Only unary and
// binary operations and tuples are entered; other kinds end the search on that branch.
std::optional<ConstantValue> first_literal_constant(const Expr& expression) {
  if (auto literal = literal_constant(expression)) return literal;
  switch (expression.kind) {
    case NodeKind::UnaryOp: return first_literal_constant(*expression.as<python::UnaryOp>().operand);
    case NodeKind::BinOp: {
      const auto& b = expression.as<python::BinOp>();
      if (auto left = first_literal_constant(*b.left)) return left;
      return first_literal_constant(*b.right);
    }
    case NodeKind::Tuple:
      for (const Expr* e : expression.as<python::Tuple>().elts) {
        if (auto found = first_literal_constant(*e)) return found;
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The operators are not looked at, and a single literal counts as a chain.
bool is_literal_binop_chain(const Expr& expression) {
  if (is_literal(expression)) return true;
  const auto* b = expression.if_is<python::BinOp>();
  return b != nullptr && is_literal_binop_chain(*b->left) && is_literal_binop_chain(*b->right);
}

bool is_literal_or_small_literal_tuple(const Expr& expression) {
  if (is_literal(expression)) return true;
  const auto* t = expression.if_is<python::Tuple>();
  // The limit of 30 applies to each tuple separately, at any depth of nesting.
  if (t == nullptr || t->elts.size() > 30) return false;
  for (const Expr* e : t->elts) {
    if (!is_literal_or_small_literal_tuple(*e)) return false;
  }
  return true;
}

// Unlike is_literal_or_small_literal_tuple, this accepts only one level of tuples: `(1, 2)` passes
// as an element and `((1,), 2)` does not. An empty list of elements passes.
bool all_literal_elements(std::span<Expr* const> elements) {
  for (const Expr* e : elements) {
    if (is_literal(*e)) continue;
    const auto* t = e->if_is<python::Tuple>();
    if (t == nullptr || t->elts.size() > 30) return false;
    for (const Expr* inner : t->elts) {
      if (!is_literal(*inner)) return false;
    }
  }
  return true;
}

bool uses_two_element_slice_form(const python::Slice& slice, PythonVersion target) {
  if (slice.step != nullptr) return false;
  if (!at_least(target, PythonVersion::Py314)) return true;
  // From 3.14 on, a slice that slice_constant can turn into a value does not use the two-element
  // form.
  return !slice_constant(slice).has_value();
}

void collect_not_operand_truths(std::vector<bool>& truths, const Expr& expression) {
  // Stays false, so the walk covers the whole tree.
  bool never = false;
  auto visit = [&](python::Node& node) {
    if (!is_expression_kind(node.kind)) return;
    const auto& e = static_cast<const Expr&>(node);
    if (!is_not(e)) return;
    const Expr& operand = *e.as<python::UnaryOp>().operand;
    std::optional<bool> truth;
    if (auto literal = literal_constant(operand)) {
      truth = literal->truthiness();
    } else if (const auto* name = operand.if_is<python::Name>(); name != nullptr && name->id == "__debug__") {
      // `__debug__` is a name rather than a literal, and it is taken to be true here.
      truth = true;
    }
    // Values already present are skipped, so at most one true and one false are added, in the
    // order the walk meets them.
    if (truth && std::find(truths.begin(), truths.end(), *truth) == truths.end()) truths.push_back(*truth);
  };
  post_order(const_cast<Expr&>(expression), never, visit);
}

// The flag is only ever lowered, so a caller can start with true and chain calls; after the first
// failure the others return at once.
void is_simple_expression_tree(bool& flag, const Expr& expression) {
  if (!flag) return;
  bool stop = false;
  auto visit = [&](python::Node& node) {
    if (!is_expression_kind(node.kind)) return;  // helper records (arguments, keywords...)
    const auto& e = static_cast<const Expr&>(node);
    switch (e.kind) {
      case NodeKind::StringLiteral:
      case NodeKind::BytesLiteral:
      case NodeKind::NumberLiteral:
      case NodeKind::BooleanLiteral:
      case NodeKind::NoneLiteral:
      case NodeKind::EllipsisLiteral:
      case NodeKind::Name:
      case NodeKind::Attribute:
      case NodeKind::Subscript:
      case NodeKind::Starred:
      case NodeKind::List:
      case NodeKind::Tuple:
      case NodeKind::Slice:
      case NodeKind::BinOp:
      case NodeKind::Dict:
      case NodeKind::Set:
      case NodeKind::Compare:
      case NodeKind::Call: return;
      case NodeKind::UnaryOp: {
        // Only `not` directly over a literal needs a closer look. It passes when the 3.13 rules
        // fold it; other unary operations pass here, and their operands have been visited already.
        if (!is_not(e)) return;
        const Expr& operand = *e.as<python::UnaryOp>().operand;
        if (!is_literal(operand)) return;
        if (fold_expression(e, PythonVersion::Py313, false)) return;
        break;
      }
      // Expression kinds not listed above, such as BoolOp, clear the flag and end the walk.
      default: break;
    }
    flag = false;
    stop = true;
  };
  post_order(const_cast<Expr&>(expression), stop, visit);
}

void is_simple_conditional_body(bool& flag, const python::Stmt& statement, bool return_allowed) {
  if (!flag) return;
  auto body_is_simple = [&](python::StmtList body) {
    for (uint32_t i = 0; i < body.size() && flag; ++i) {
      // A return is accepted only as the last statement of the body that holds it. The position of
      // the enclosing `if` does not matter, because return_allowed is computed afresh for each
      // body.
      is_simple_conditional_body(flag, *body[i], i + 1 == body.size());
    }
  };
  switch (statement.kind) {
    case NodeKind::If: {
      const auto& s = statement.as<python::If>();
      auto check_test = [&](const Expr& test) {
        const Expr* t = &test;
        while (is_not(*t)) t = t->as<python::UnaryOp>().operand;
        // The shape is judged beneath the leading `not`s, so `not not x` is judged as `x`, but the
        // full test is what goes to is_simple_expression_tree.
        bool shaped = t->is<python::Compare>() || t->is<python::Call>() || t->is<python::Attribute>() ||
                      (t->is<python::Name>() && t->as<python::Name>().id != "__debug__");
        if (!shaped) {
          flag = false;
          return;
        }
        is_simple_expression_tree(flag, test);
      };
      check_test(*s.test);
      body_is_simple(s.body);
      for (const python::ElifElseClause* clause : s.clauses) {
        if (!flag) return;
        // An else clause has no test, so only its body is checked.
        if (clause->test != nullptr) check_test(*clause->test);
        body_is_simple(clause->body);
      }
      return;
    }
    case NodeKind::ExprStmt: {
      const Expr& value = *statement.as<python::ExprStmt>().value;
      // The statement is refused when its value folds under either rule set, the 3.13 one or the
      // 3.14 flow-graph one.
      if (fold_expression(value, PythonVersion::Py313, false) || fold_expression(value, PythonVersion::Py314, true)) {
        flag = false;
        return;
      }
      is_simple_expression_tree(flag, value);
      return;
    }
    case NodeKind::Return: {
      if (!return_allowed) {
        flag = false;
        return;
      }
      if (const Expr* value = statement.as<python::Return>().value) is_simple_expression_tree(flag, *value);
      return;
    }
    case NodeKind::Assign: {
      const auto& s = statement.as<python::Assign>();
      for (const Expr* target : s.targets) is_simple_expression_tree(flag, *target);
      is_simple_expression_tree(flag, *s.value);
      return;
    }
    case NodeKind::Pass: return;
    default: flag = false; return;
  }
}

// `found` is both the result and the stop signal of the walk, so the first match ends it. A match
// is a product in which one side folds to a negative integer and the other to an empty sequence,
// in either order, such as `() * -1` or `-1 * ""`.
void contains_negative_repeat_of_empty(bool& found, PythonVersion target, const Expr& expression) {
  if (found) return;
  auto empty_sequence = [](const ConstantValue& v) {
    switch (v.kind()) {
      case ConstantKind::Str:
      case ConstantKind::RawStr:
      case ConstantKind::Bytes: return v.text().empty();
      case ConstantKind::Tuple: return v.elements().empty();
      default: return false;
    }
  };
  auto visit = [&](python::Node& node) {
    const auto* b = node.if_is<python::BinOp>();
    if (b == nullptr || b->op != python::Operator::Mult) return;
    auto left = fold_expression_with_mode(*b->left, target);
    if (!left) return;
    auto right = fold_expression_with_mode(*b->right, target);
    if (!right) return;
    if ((left->is(ConstantKind::NegativeInt) && empty_sequence(*right)) ||
        (right->is(ConstantKind::NegativeInt) && empty_sequence(*left))) {
      found = true;
    }
  };
  post_order(const_cast<Expr&>(expression), found, visit);
}

// Counts the `not`s in front of `...`: `not not ...` gives 2 and a bare `...` gives 0. A chain
// that ends in something else gives nothing, which differs from a count of 0.
std::optional<uint64_t> not_chain_over_ellipsis(const Expr& expression) {
  uint64_t count = 0;
  const Expr* e = &expression;
  while (is_not(*e)) {
    ++count;
    e = e->as<python::UnaryOp>().operand;
  }
  if (!e->is<python::EllipsisLiteral>()) return std::nullopt;
  return count;
}

std::optional<uint64_t> short_not_chain_over_ellipsis(const Expr& expression) {
  auto count = not_chain_over_ellipsis(expression);
  // Only one or two `not`s qualify; a bare `...` is refused as well.
  if (!count || *count == 0 || *count > 2) return std::nullopt;
  return count;
}

}  // namespace tulo::constant
