// Expressions, arguments, parameters, comprehensions and assignment targets.
#include <algorithm>
#include <optional>

#include "common/str_cat.h"
#include "python/literal_decode.h"
#include "python/parser_internal.h"
#include "target/changes.h"

namespace tulo::python::detail {

namespace {

// Binary operator precedence levels (higher binds tighter); 0 = not a binary operator.
int binary_level(TokenKind k) {
  switch (k) {
    case TokenKind::Vbar: return 1;
    case TokenKind::CircumFlex: return 2;
    case TokenKind::Amper: return 3;
    case TokenKind::LeftShift:
    case TokenKind::RightShift: return 4;
    case TokenKind::Plus:
    case TokenKind::Minus: return 5;
    case TokenKind::Star:
    case TokenKind::Slash:
    case TokenKind::DoubleSlash:
    case TokenKind::Percent:
    case TokenKind::At: return 6;
    default: return 0;
  }
}

Operator binary_operator(TokenKind k) {
  switch (k) {
    case TokenKind::Vbar: return Operator::BitOr;
    case TokenKind::CircumFlex: return Operator::BitXor;
    case TokenKind::Amper: return Operator::BitAnd;
    case TokenKind::LeftShift: return Operator::LShift;
    case TokenKind::RightShift: return Operator::RShift;
    case TokenKind::Plus: return Operator::Add;
    case TokenKind::Minus: return Operator::Sub;
    case TokenKind::Star: return Operator::Mult;
    case TokenKind::Slash: return Operator::Div;
    case TokenKind::DoubleSlash: return Operator::FloorDiv;
    case TokenKind::Percent: return Operator::Mod;
    default: return Operator::MatMult;
  }
}

// Whether the token after an operand lets some level of the expression grammar continue it:
// `**`, a binary or comparison operator, `and`, `or`.
bool continues_operand(TokenKind k) {
  switch (k) {
    case TokenKind::DoubleStar:
    case TokenKind::Vbar:
    case TokenKind::CircumFlex:
    case TokenKind::Amper:
    case TokenKind::LeftShift:
    case TokenKind::RightShift:
    case TokenKind::Plus:
    case TokenKind::Minus:
    case TokenKind::Star:
    case TokenKind::Slash:
    case TokenKind::DoubleSlash:
    case TokenKind::Percent:
    case TokenKind::At:
    case TokenKind::EqEqual:
    case TokenKind::NotEqual:
    case TokenKind::Less:
    case TokenKind::LessEqual:
    case TokenKind::Greater:
    case TokenKind::GreaterEqual:
    case TokenKind::In:
    case TokenKind::Is:
    case TokenKind::Not:
    case TokenKind::And:
    case TokenKind::Or:
      return true;
    default:
      return false;
  }
}

// Whether CPython's path of assignment targets reads `e` as a target and goes on to the element
// after it: a bare tuple's later elements lead the statement only while every earlier one does.
bool reads_as_target(const Expr* e) {
  if (e->is<Name>() || e->is<Attribute>() || e->is<Subscript>()) return true;
  if (e->is<Starred>()) return reads_as_target(e->as<Starred>().value);
  const ExprList* elements = e->is<Tuple>()  ? &e->as<Tuple>().elts
                             : e->is<List>() ? &e->as<List>().elts
                                             : nullptr;
  if (elements == nullptr) return false;
  for (const Expr* element : *elements) {
    if (!reads_as_target(element)) return false;
  }
  return true;
}

}  // namespace

// Whether the expression was written inside its own parentheses, as `(a)` (a tuple's own
// parentheses belong to its range and do not count).
bool Parser::starts_parenthesized(const Expr* e) const {
  const Token& first = token_after(e->range.start);
  if (&first == tokens_.data() || first.range.start != e->range.start) return false;
  return (&first - 1)->kind == TokenKind::Lpar;
}

bool Parser::leads_with_parenthesized_target(const Expr* target) const {
  if (starts_parenthesized(target)) return false;
  for (const Expr* e = target;;) {
    switch (e->kind) {
      case NodeKind::Attribute: e = e->as<Attribute>().value; break;
      case NodeKind::Subscript: e = e->as<Subscript>().value; break;
      case NodeKind::Call: e = e->as<Call>().func; break;
      default: return false;
    }
    if (starts_parenthesized(e)) return e->is<Name>() || e->is<Attribute>() || e->is<Subscript>();
  }
}

// Whether `e` could have been parsed at the level of `|` (a lower-precedence expression counts
// only within its own parentheses).
bool Parser::is_bitwise_level(const Expr* e) const {
  bool low = e->is<BoolOp>() || e->is<Compare>() || e->is<IfExp>() || e->is<Lambda>() ||
             (e->is<UnaryOp>() && e->as<UnaryOp>().op == UnaryOpKind::Not);
  return !low || starts_parenthesized(e);
}

// ---------------------------------------------------------------------------------------------

Expr* Parser::parse_expression() {
  if (cur_ >= remembered_pos_) [[unlikely]] return remembered_expression();
  if (at(TokenKind::Lambda)) return parse_lambda();
  uint32_t start = this->start();
  Expr* body = parse_disjunction();
  if (!at(TokenKind::If)) return body;
  return conditional_rest_(start, body);
}

// An expression at or past the next one remembered: one read before at this token is read at
// the depth it was read at then (what lies inside it the same), the others as they come.
Expr* Parser::remembered_expression() {
  while (remember_next_ < remembered_.size() && remembered_[remember_next_].pos < cur_) {
    ++remember_next_;
  }
  if (remember_next_ == remembered_.size()) {
    forget_remembered();
    return parse_expression();
  }
  const Remembered here = remembered_[remember_next_];
  if (here.pos != cur_) {
    remembered_pos_ = here.pos;
    return parse_expression();
  }
  ++remember_next_;
  remembered_pos_ = remember_next_ < remembered_.size() ? remembered_[remember_next_].pos : last_ + 1;
  const uint32_t depth = depth_;
  depth_ = here.depth;
  Expr* e = parse_expression();
  depth_ = depth;
  return e;
}

// The rest of a conditional expression, after its body (kept apart: the common expression,
// without `if`, then needs little of its caller's frame).
Expr* Parser::conditional_rest_(uint32_t start, Expr* body) {
  advance();
  Expr* test = parse_disjunction();
  if (!at(TokenKind::Else)) {
    // CPython: from the body to the condition's end (at the token where a `:` follows).
    fail_if_unreadable();
    const TextRange where = at(TokenKind::Colon) ? here() : TextRange{body->range.start, test->range.end};
    fail(ParseError::expected_token(token_kind_display(TokenKind::Else), kind(), tok().range).placed_at(where));
  }
  advance();
  DepthGuard guard(*this, costs().conditional);
  Expr* orelse = parse_expression();
  auto* e = make<IfExp>(range_from(start));
  e->test = test;
  e->body = body;
  e->orelse = orelse;
  return e;
}

Expr* Parser::parse_named_expression() {
  if (at(TokenKind::Name) && peek_kind() == TokenKind::ColonEqual) {
    uint32_t start = this->start();
    const Token& name_token = advance();
    auto* target = make<Name>(name_token.range);
    target->id = name_text(name_token);
    target->ctx = ExprContext::Store;
    advance();
    DepthGuard guard(*this, kWalrusCost);
    Expr* value = parse_expression();
    auto* e = make<NamedExpr>(range_from(start));
    e->target = target;
    e->value = value;
    return e;
  }
  Expr* e = parse_expression();
  if (at(TokenKind::ColonEqual)) fail(ParseErrorKind::InvalidNamedAssignmentTarget, e->range);
  return e;
}

Expr* Parser::parse_star_expression() {
  if (at(TokenKind::Star)) {
    uint32_t start = this->start();
    advance();
    Expr* value = parse_bitwise_or();
    auto* e = make<Starred>(range_from(start));
    e->value = value;
    e->ctx = ExprContext::Load;
    return e;
  }
  return parse_expression();
}

Expr* Parser::parse_star_named_expression() {
  if (at(TokenKind::Star)) return parse_star_expression();
  return parse_named_expression();
}

Expr* Parser::parse_star_expressions() {
  uint32_t start = this->start();
  bool lead = lead_tuple_;
  lead_tuple_ = false;
  // A `*` element's operand lies below the element (a negative charge, its two's complement).
  // In a tuple that leads its statement, the path of assignment targets reads the operand's
  // primary first, as a starred target.
  auto element = [this, &lead](uint32_t lead_above_statement) {
    std::optional<DepthGuard> star;
    if (at(TokenKind::Star)) {
      star.emplace(*this, 0u - costs().star_saving);
      if (lead) {
        lead_pos_ = cur_ + 1;
        lead_depth_ = statement_depth_ + lead_above_statement;
        lead_opens_paren_ = false;
      }
    }
    return parse_star_expression();
  };
  Expr* first = element(kLeadStarFirst);
  if (!at(TokenKind::Comma)) return first;
  size_t mark = expr_scratch_.size();
  expr_scratch_.push_back(first);
  lead = lead && reads_as_target(first);
  while (eat(TokenKind::Comma)) {
    DepthGuard guard(*this, kTupleLaterCost);
    if (!expression_starts_here()) {
      check_reach(kLookaheadReach);
      break;
    }
    if (lead) set_lead(kLeadTupleLater);
    Expr* later = element(kLeadStarLater);
    expr_scratch_.push_back(later);
    lead_pos_ = nullptr;
    lead = lead && reads_as_target(later);
  }
  auto* t = make<Tuple>(range_from(start));
  t->elts = list_from(expr_scratch_, mark);
  t->ctx = ExprContext::Load;
  return t;
}

Expr* Parser::parse_expressions() {
  uint32_t start = this->start();
  Expr* first = parse_expression();
  if (!at(TokenKind::Comma)) return first;
  size_t mark = expr_scratch_.size();
  expr_scratch_.push_back(first);
  while (eat(TokenKind::Comma)) {
    if (!expression_starts_here() || at(TokenKind::Star)) break;
    expr_scratch_.push_back(parse_expression());
  }
  auto* t = make<Tuple>(range_from(start));
  t->elts = list_from(expr_scratch_, mark);
  t->ctx = ExprContext::Load;
  return t;
}

Expr* Parser::parse_yield_expression() {
  uint32_t start = this->start();
  expect(TokenKind::Yield);
  if (eat(TokenKind::From)) {
    // An expression, shallower than the star expressions after a plain `yield`.
    DepthGuard guard(*this, 0u - kYieldFromSaving);
    Expr* value = parse_expression();
    auto* e = make<YieldFrom>(range_from(start));
    e->value = value;
    return e;
  }
  Expr* value = nullptr;
  if (expression_starts_here()) {
    value = parse_star_expressions();
  } else {
    check_reach(kLookaheadReach);  // the value is tried
  }
  auto* e = make<Yield>(range_from(start));
  e->value = value;
  return e;
}

[[gnu::always_inline]] inline Expr* Parser::parse_disjunction() {
  uint32_t start = this->start();
  Expr* first;
  switch (kind()) {
    case TokenKind::Not:
    case TokenKind::Plus:
    case TokenKind::Minus:
    case TokenKind::Tilde:
      first = parse_conjunction_();
      break;
    default: {
      // No `not` and no unary operator: every level from the conjunction down to the power
      // would only pass the primary through, so it is parsed directly and each level then
      // continues from it, innermost first, as it would have.
      Expr* e = parse_primary(true);
      if (!continues_operand(kind())) return e;
      e = power_rest_(start, e);
      e = binary_rest_(start, e, 1);
      e = comparison_rest_(start, e);
      first = conjunction_rest_(start, e);
      break;
    }
  }
  return disjunction_rest_(start, first);
}

Expr* Parser::disjunction_rest_(uint32_t start, Expr* first) {
  if (!at(TokenKind::Or)) return first;
  size_t mark = expr_scratch_.size();
  expr_scratch_.push_back(first);
  while (eat(TokenKind::Or)) {
    DepthGuard guard(*this, kBoolOperandCost);
    expr_scratch_.push_back(parse_conjunction_());
  }
  auto* e = make<BoolOp>(range_from(start));
  e->op = BoolOpKind::Or;
  e->values = list_from(expr_scratch_, mark);
  return e;
}

Expr* Parser::parse_conjunction_() {
  uint32_t start = this->start();
  return conjunction_rest_(start, parse_inversion_());
}

Expr* Parser::conjunction_rest_(uint32_t start, Expr* first) {
  if (!at(TokenKind::And)) return first;
  size_t mark = expr_scratch_.size();
  expr_scratch_.push_back(first);
  while (eat(TokenKind::And)) {
    DepthGuard guard(*this, kBoolOperandCost);
    expr_scratch_.push_back(parse_inversion_());
  }
  auto* e = make<BoolOp>(range_from(start));
  e->op = BoolOpKind::And;
  e->values = list_from(expr_scratch_, mark);
  return e;
}

Expr* Parser::parse_inversion_() {
  if (!at(TokenKind::Not)) return parse_comparison_();
  uint32_t start = this->start();
  DepthGuard guard(*this, kUnaryCost);
  advance();
  Expr* operand = parse_inversion_();
  auto* e = make<UnaryOp>(range_from(start));
  e->op = UnaryOpKind::Not;
  e->operand = operand;
  return e;
}

// `from __future__ import barry_as_FLUFL` (wherever it stands in the file, from the statement on;
// 3.12 too, since 3.12.9) makes "<>" the inequality and "!=" an error; otherwise "<>" is no
// operator.
void Parser::check_not_equal_spelling() {
  const bool diamond = token_text(tok()) == "<>";
  if (diamond && !barry_as_bdfl_) {
    fail(ParseError::own_text("invalid syntax", tok().range));
  } else if (!diamond && barry_as_bdfl_) {
    fail(ParseError::own_text("with Barry as BDFL, use '<>' instead of '!='", tok().range));
  }
}

Expr* Parser::parse_comparison_() {
  uint32_t start = this->start();
  return comparison_rest_(start, parse_bitwise_or());
}

Expr* Parser::comparison_rest_(uint32_t start, Expr* left) {
  size_t op_mark = cmp_scratch_.size();
  size_t mark = expr_scratch_.size();
  for (;;) {
    CmpOp op;
    switch (kind()) {
      case TokenKind::EqEqual: op = CmpOp::Eq; break;
      case TokenKind::NotEqual:
        check_not_equal_spelling();
        op = CmpOp::NotEq;
        break;
      case TokenKind::Less: op = CmpOp::Lt; break;
      case TokenKind::LessEqual: op = CmpOp::LtE; break;
      case TokenKind::Greater: op = CmpOp::Gt; break;
      case TokenKind::GreaterEqual: op = CmpOp::GtE; break;
      case TokenKind::In: op = CmpOp::In; break;
      case TokenKind::Is: op = peek_kind() == TokenKind::Not ? CmpOp::IsNot : CmpOp::Is; break;
      case TokenKind::Not:
        if (peek_kind() != TokenKind::In) goto done;
        op = CmpOp::NotIn;
        break;
      default: goto done;
    }
    advance();
    if (op == CmpOp::IsNot || op == CmpOp::NotIn) advance();
    cmp_scratch_.push_back(op);
    DepthGuard guard(*this, kComparatorCost);
    expr_scratch_.push_back(parse_bitwise_or());
  }
done:
  if (cmp_scratch_.size() == op_mark) return left;
  auto* e = make<Compare>(range_from(start));
  e->left = left;
  e->ops = list_from(cmp_scratch_, op_mark);
  e->comparators = list_from(expr_scratch_, mark);
  return e;
}

Expr* Parser::parse_bitwise_or() { return parse_binary_(1); }

// Precedence climbing: operators of one level chain to the left without recursion; recursion
// happens only towards tighter levels.
Expr* Parser::parse_binary_(int min_level) {
  uint32_t start = this->start();
  return binary_rest_(start, parse_factor_(), min_level);
}

Expr* Parser::binary_rest_(uint32_t start, Expr* left, int min_level) {
  for (;;) {
    int level = binary_level(kind());
    if (level == 0 || level < min_level) return left;
    Operator op = binary_operator(kind());
    advance();
    Expr* right = level == 6 ? parse_factor_() : parse_binary_(level + 1);
    auto* e = make<BinOp>(range_from(start));
    e->left = left;
    e->op = op;
    e->right = right;
    left = e;
  }
}

Expr* Parser::parse_factor_() {
  UnaryOpKind op;
  switch (kind()) {
    case TokenKind::Plus: op = UnaryOpKind::UAdd; break;
    case TokenKind::Minus: op = UnaryOpKind::USub; break;
    case TokenKind::Tilde: op = UnaryOpKind::Invert; break;
    default: return parse_power_();
  }
  uint32_t start = this->start();
  DepthGuard guard(*this, kUnaryCost);
  advance();
  Expr* operand = parse_factor_();
  auto* e = make<UnaryOp>(range_from(start));
  e->op = op;
  e->operand = operand;
  if (op == UnaryOpKind::Invert) inversions_.push_back(e);
  return e;
}

Expr* Parser::parse_power_() {
  uint32_t start = this->start();
  return power_rest_(start, parse_primary(true));
}

Expr* Parser::power_rest_(uint32_t start, Expr* base) {
  if (!at(TokenKind::DoubleStar)) return base;
  DepthGuard guard(*this, kPowerCost);
  advance();
  Expr* exponent = parse_factor_();
  auto* e = make<BinOp>(range_from(start));
  e->left = base;
  e->op = Operator::Pow;
  e->right = exponent;
  return e;
}

Expr* Parser::parse_primary(bool allow_await) {
  uint32_t start = this->start();
  uint32_t outer = expression_path_;
  const LiteralReach* literal_reach = &kLiteralReach;
  if (cur_ == lead_pos_) [[unlikely]] {
    lead_pos_ = nullptr;
    literal_reach = &kLeadingLiteralReach;
    // Brings the bracket's contents to `lead_depth_`, which may lie below the current depth
    // (the charge then wraps around, and the guard's release adds it back).
    outer = lead_depth_ - depth_;
    if (lead_opens_paren_ && at(TokenKind::Lpar)) {
      // A parenthesized statement start: what its first element starts with leads too.
      lead_pos_ = cur_ + 1;
      lead_depth_ = statement_depth_ + kLeadInParen;
    }
    lead_opens_paren_ = false;
  }
  primary_outer_ = outer;
  if (at(TokenKind::Await)) {
    if (!allow_await) fail_here(ParseErrorKind::InvalidAssignmentTarget);
    advance();
    Expr* value = parse_primary(false);
    auto* e = make<Await>(range_from(start));
    e->value = value;
    return e;
  }
  // A name, the most common atom, is made here.
  Expr* e;
  if (at(TokenKind::Name)) {
    e = name_atom();
  } else {
    e = parse_atom(literal_reach);
  }
  for (;;) {
    switch (kind()) {
      case TokenKind::Dot: {
        advance();
        Identifier attr = expect_identifier();
        auto* a = make<Attribute>(range_from(start));
        a->value = e;
        a->attr = attr;
        a->ctx = ExprContext::Load;
        e = a;
        break;
      }
      case TokenKind::Lpar: {
        Expr* genexp = nullptr;
        primary_outer_ = outer;
        Arguments* args = parse_call_arguments(tok().range.start, e, &genexp);
        auto* c = make<Call>(range_from(start));
        c->func = e;
        c->arguments = args;
        e = c;
        break;
      }
      case TokenKind::Lsqb: {
        DepthGuard guard(*this, outer + costs().subscript);
        advance();
        if (at(TokenKind::Rsqb)) fail_here(ParseErrorKind::ExpectedIndexOrSlice);
        Expr* slice = parse_slices();
        expect(TokenKind::Rsqb);
        auto* s = make<Subscript>(range_from(start));
        s->value = e;
        s->slice = slice;
        s->ctx = ExprContext::Load;
        e = s;
        break;
      }
      default:
        return e;
    }
  }
}

Expr* Parser::parse_slices() {
  uint32_t start = this->start();
  // A first element that is `*` takes the path of a tuple's elements, deeper than a first
  // element's; a later one, already on it, is first tried as a slice, which fails there as deep
  // as a literal is read.
  auto one = [this](bool first) -> Expr* {
    uint32_t s = this->start();
    if (at(TokenKind::Star)) {
      if (!first) check_reach(kLookaheadReach);
      advance();
      DepthGuard guard(*this, first ? kSubscriptStarCost : 0);
      Expr* value = parse_expression();
      auto* e = make<Starred>(range_from(s));
      e->value = value;
      e->ctx = ExprContext::Load;
      return e;
    }
    // A missing bound is still tried; the step lies one deeper than the bounds.
    Expr* lower = nullptr;
    if (!at(TokenKind::Colon)) {
      lower = parse_named_expression();
      if (!at(TokenKind::Colon)) return lower;
      if (lower->is<NamedExpr>() && !starts_parenthesized(lower)) {
        fail(ParseErrorKind::UnparenthesizedNamedExpression, lower->range);
      }
    } else {
      check_reach(kLookaheadReach);
    }
    expect(TokenKind::Colon);
    Expr* upper = nullptr;
    Expr* step = nullptr;
    if (!at(TokenKind::Colon) && !at(TokenKind::Comma) && !at(TokenKind::Rsqb)) {
      upper = parse_expression();
    } else {
      check_reach(kLookaheadReach);
    }
    if (eat(TokenKind::Colon)) {
      DepthGuard guard(*this, kSliceStepCost);
      if (!at(TokenKind::Comma) && !at(TokenKind::Rsqb)) {
        step = parse_expression();
      } else {
        check_reach(kLookaheadReach);
      }
    }
    auto* e = make<Slice>(range_from(s));
    e->lower = lower;
    e->upper = upper;
    e->step = step;
    return e;
  };
  Expr* first = one(true);
  if (!at(TokenKind::Comma) && !first->is<Starred>()) return first;
  size_t mark = expr_scratch_.size();
  expr_scratch_.push_back(first);
  while (eat(TokenKind::Comma)) {
    DepthGuard later(*this, kSubscriptLaterCost);
    if (at(TokenKind::Rsqb)) {
      check_reach(kLookaheadReach);
      break;
    }
    expr_scratch_.push_back(one(false));
  }
  auto* t = make<Tuple>(range_from(start));
  t->elts = list_from(expr_scratch_, mark);
  t->ctx = ExprContext::Load;
  return t;
}

// Arguments of a call (`func_for_genexp` set: a bare generator expression may be the only
// argument) or of a class definition; the cursor is at the `(`.
Arguments* Parser::parse_call_arguments(uint32_t open_start, Expr* func_for_genexp,
                                        Expr** genexp_out) {
  (void)open_start;
  uint32_t start = this->start();
  const DepthCosts& c = costs();
  DepthGuard guard(*this, primary_outer_);
  expect(TokenKind::Lpar);
  size_t mark = expr_scratch_.size();
  size_t kmark = node_scratch_.size();
  bool seen_keyword = false;
  bool seen_double_star = false;
  bool first_argument = true;
  // Whether positional arguments stand before the keywords: the keywords' lists then lie one
  // deeper (a `*` element among the keywords belongs to their lists, not to the positional one).
  bool positional_before_keywords = false;
  // The charge of the argument being parsed, replaced at each argument.
  struct ArgumentCharge {
    Parser& p;
    uint32_t cost = 0;
    void set(uint32_t c) {
      p.depth_ += c - cost;
      cost = c;
      if (p.depth_ > p.depth_limit_) p.fail_too_deep();
    }
    ~ArgumentCharge() { p.depth_ -= cost; }
  } argument_guard{*this};
  // After the last comma (or in empty parentheses) an argument is still tried.
  for (;;) {
    uint32_t astart = this->start();
    // CPython parses the positional arguments, then the keyword ones (`*` mixed with `name=`,
    // then `**` mixed with `name=`), each a list nesting one deeper after its first element.
    const bool named = at(TokenKind::Name) && peek_kind() == TokenKind::Equal;  // `name=`
    bool keyword = at(TokenKind::DoubleStar) || named;
    bool in_keywords = seen_keyword || seen_double_star;
    // Before the keywords every argument read is a positional one.
    if (!in_keywords) positional_before_keywords = !first_argument;
    uint32_t cost;
    if (first_argument) {
      cost = at(TokenKind::Star) ? c.call_star : keyword ? c.call_keyword : c.call;
    } else if (!in_keywords && !keyword) {
      cost = c.call_later;
    } else {
      cost = c.call_keyword + (positional_before_keywords ? 1 : 0);
      if (in_keywords) {
        cost += at(TokenKind::DoubleStar) ? (seen_double_star ? 1 : 0) : at(TokenKind::Star) ? 2 : 1;
      }
    }
    // A class's arguments sit shallower than a call's: its first one, of whatever kind, as deep
    // as a call's first positional one.
    if (func_for_genexp == nullptr) cost = first_argument ? c.call : cost - kClassArgumentSaving;
    first_argument = false;
    if (at(TokenKind::DoubleStar) && !in_keywords && positional_before_keywords) {
      // The positional arguments' list tries one more at the `**`.
      argument_guard.set(c.call_later);
      check_reach(kLookaheadReach);
    }
    if (at(TokenKind::Rpar)) {
      // Among keywords only a name or a star could start one: nothing is tried further.
      if (!in_keywords) {
        argument_guard.set(cost);
        check_reach(kLookaheadReach);
      }
      break;
    }
    argument_guard.set(cost);
    if (at(TokenKind::Star)) {
      advance();
      Expr* value = parse_expression();
      auto* e = make<Starred>(range_from(astart));
      e->value = value;
      e->ctx = ExprContext::Load;
      if (seen_double_star) fail_unpacking_after_keyword_unpacking(e->range);
      if (at(TokenKind::For) || (at(TokenKind::Async) && peek_kind() == TokenKind::For)) {
        // `f(*a for a in b)`: a generator with an unpacked element (3.15 syntax).
        if (func_for_genexp == nullptr) {
          fail(ParseErrorKind::UnparenthesizedGeneratorExpression, e->range);
        }
        argument_guard.set(0);
        NodeList<Comprehension*> generators =
            parse_comprehension_clauses(c.call_genexp_iter, c.call_genexp_if);
        auto* g = make<GeneratorExp>(range_from(astart));
        g->elt = e;
        g->generators = generators;
        g->parenthesized = false;
        report_unsupported(UnsupportedSyntaxKind::UnpackingInGeneratorExpression, e->range);
        if (expr_scratch_.size() != mark || node_scratch_.size() != kmark || !at(TokenKind::Rpar)) {
          fail(ParseErrorKind::UnparenthesizedGeneratorExpression, g->range);
        }
        if (genexp_out != nullptr) *genexp_out = g;
        expr_scratch_.push_back(g);
        break;
      }
      expr_scratch_.push_back(e);
    } else if (at(TokenKind::DoubleStar)) {
      const TextRange stars = advance().range;
      Expr* value = parse_expression();
      const bool first = expr_scratch_.size() == mark && node_scratch_.size() == kmark;
      if (func_for_genexp != nullptr && first && target::unpacks_starred_comprehension_elements(target()) &&
          (at(TokenKind::For) || (at(TokenKind::Async) && peek_kind() == TokenKind::For))) {
        fail_double_star_generator_(stars, value);
      }
      auto* k = make<Keyword>(range_from(astart));
      k->value = value;
      node_scratch_.push_back(k);
      seen_double_star = true;
    } else if (named) {
      Identifier name = identifier(advance());
      const uint32_t equal_end = advance().range.end;
      Expr* value = parse_expression_after(TextRange{name.range.start, equal_end}, TokenKind::Rpar);
      auto* k = make<Keyword>(range_from(astart));
      k->arg = name;
      k->value = value;
      node_scratch_.push_back(k);
      seen_keyword = true;
    } else {
      Expr* e = parse_named_expression();
      if (at(TokenKind::For) || (at(TokenKind::Async) && peek_kind() == TokenKind::For)) {
        if (func_for_genexp == nullptr) {
          fail(ParseErrorKind::UnparenthesizedGeneratorExpression, e->range);
        }
        argument_guard.set(0);
        NodeList<Comprehension*> generators =
            parse_comprehension_clauses(c.call_genexp_iter, c.call_genexp_if);
        auto* g = make<GeneratorExp>(range_from(astart));
        g->elt = e;
        g->generators = generators;
        g->parenthesized = false;
        if (e->is<Starred>()) {
          report_unsupported(UnsupportedSyntaxKind::UnpackingInGeneratorExpression, e->range);
        }
        if (expr_scratch_.size() != mark || node_scratch_.size() != kmark || !at(TokenKind::Rpar)) {
          fail(ParseErrorKind::UnparenthesizedGeneratorExpression, g->range);
        }
        if (genexp_out != nullptr) *genexp_out = g;
        expr_scratch_.push_back(g);
        break;
      }
      if (at(TokenKind::Equal)) {
        if (e->is<Name>()) {
          // `f((a)=1)`: a parenthesised keyword name, no longer accepted.
          advance();
          Expr* value = parse_expression();
          auto* k = make<Keyword>(range_from(astart));
          k->arg = Identifier{e->as<Name>().id, e->range};
          k->value = value;
          node_scratch_.push_back(k);
          report_unsupported(UnsupportedSyntaxKind::ParenthesizedKeywordArgumentName, e->range);
          seen_keyword = true;
        } else {
          fail(ParseError::own_text(
              "expression cannot contain assignment, perhaps you meant \"==\"?",
              TextRange{e->range.start, tok().range.end}));
        }
      } else {
        if (seen_double_star) fail_positional_after_keywords(ParseErrorKind::PositionalAfterKeywordUnpacking, e->range);
        if (seen_keyword) fail_positional_after_keywords(ParseErrorKind::PositionalAfterKeywordArgument, e->range);
        expr_scratch_.push_back(e);
      }
    }
    if (!eat(TokenKind::Comma)) break;
  }
  argument_guard.set(0);
  expect(TokenKind::Rpar);
  auto* args = make<Arguments>(range_from(start));
  args->args = list_from(expr_scratch_, mark);
  args->keywords = node_list_from<Keyword>(kmark);
  if (args->keywords.size() > 1) ++checked_nodes_;  // compared with each other
  return args;
}

// 3.15: `f(**a for a in b)`, a call's first argument unpacked as a dict into a generator, which
// CPython names where what follows reads as a comprehension's clauses (else the `for` is
// refused as any other token after an argument).
void Parser::fail_double_star_generator_(TextRange stars, const Expr* value) {
  const Snapshot snap = snapshot();
  try {
    parse_comprehension_clauses(costs().call_genexp_iter, costs().call_genexp_if);
  } catch (const Abort&) {
    if (error_ && error_->kind == ParseErrorKind::TooDeeplyNested) throw;
    restore(snap);
    return;
  }
  fail(ParseError::own_text("cannot use dict unpacking in generator expression", tok().range)
           .placed_at(TextRange{stars.start, value->range.end}));
}

void Parser::fail_unpacking_after_keyword_unpacking(TextRange starred) {
  // CPython: from the comma before it.
  const Token* star = &token_after(starred.start);
  fail(ParseError::make(ParseErrorKind::UnpackedArgumentAfterKeywordUnpacking, starred)
           .placed_at(TextRange{(star - 1)->range.start, starred.end}));
}

void Parser::fail_positional_after_keywords(ParseErrorKind kind, TextRange argument) {
  // CPython: where its parser stopped reading the arguments. That is the `)` that closes them
  // where a comma or that `)` follows the argument; else the token that follows it, read past
  // the strings there (a name and a string are not taken for a missing comma).
  if (at(TokenKind::Comma) || at(TokenKind::Rpar)) {
    fail(ParseError::make(kind, argument).placed_at(closing_bracket().range));
  }
  const Token* stop = cur_;
  while (stop != last_ && stop->kind == TokenKind::String) ++stop;
  fail(ParseError::make(kind, argument).placed_at(stop->range));
}

// `iter_cost` and `if_cost` charge the iterables and the conditions.
NodeList<Comprehension*> Parser::parse_comprehension_clauses(uint32_t iter_cost, uint32_t if_cost) {
  size_t mark = node_scratch_.size();
  while (at(TokenKind::For) || (at(TokenKind::Async) && peek_kind() == TokenKind::For)) {
    uint32_t start = this->start();
    bool is_async = eat(TokenKind::Async);
    expect(TokenKind::For);
    Expr* target = parse_star_targets(iter_cost + costs().clause_target);
    set_store_context(target, TargetKind::For);
    expect(TokenKind::In);
    Expr* iter;
    {
      DepthGuard guard(*this, iter_cost);
      iter = parse_disjunction();
    }
    size_t imark = expr_scratch_.size();
    while (eat(TokenKind::If)) {
      DepthGuard guard(*this, if_cost);
      expr_scratch_.push_back(parse_disjunction());
    }
    auto* c = make<Comprehension>(range_from(start));
    c->target = target;
    c->iter = iter;
    c->ifs = list_from(expr_scratch_, imark);
    c->is_async = is_async;
    node_scratch_.push_back(c);
  }
  return node_list_from<Comprehension>(mark);
}

uint32_t Parser::display_element_cost(uint32_t cost, TokenKind star) const {
  return at(star) ? cost - costs().star_named_saving : cost;
}

Expr* Parser::parse_atom(const LiteralReach* reach) {
  const Token& t = tok();
  uint32_t start = t.range.start;
  const uint32_t outer = primary_outer_;
  const DepthCosts& c = costs();
  switch (t.kind) {
    case TokenKind::Name: return name_atom();
    case TokenKind::True:
    case TokenKind::False: {
      advance();
      auto* e = make<BooleanLiteral>(t.range);
      e->value = t.kind == TokenKind::True;
      return e;
    }
    case TokenKind::None: advance(); return make<NoneLiteral>(t.range);
    case TokenKind::Ellipsis:
      if (reach != nullptr) check_reach(reach->number);
      advance();
      return make<EllipsisLiteral>(t.range);
    case TokenKind::Int:
    case TokenKind::Float:
    case TokenKind::Complex: {
      if (reach != nullptr) check_reach(reach->number);
      advance();
      auto* e = make<NumberLiteral>(t.range);
      std::optional<std::string> problem = decode_number(token_text(t), t.kind, *e);
      if (problem) fail(ParseError::lexical_text(std::move(*problem), t.range));
      return e;
    }
    case TokenKind::String:
    case TokenKind::FStringStart:
    case TokenKind::TStringStart:
      return parse_strings(reach);
    case TokenKind::Lpar: {
      DepthGuard guard(*this, outer);
      advance();
      if (at(TokenKind::Rpar)) {
        // A first element is tried.
        check_reach(c.paren + kLookaheadReach);
        advance();
        auto* e = make<Tuple>(range_from(start));
        e->ctx = ExprContext::Load;
        e->parenthesized = true;
        return e;
      }
      std::optional<DepthGuard> element_guard;
      element_guard.emplace(*this, at(TokenKind::Yield)  ? kParenYieldCost
                                   : at(TokenKind::Star) ? c.paren_star
                                                         : c.paren);
      if (at(TokenKind::Yield)) {
        Expr* e = parse_yield_expression();
        expect(TokenKind::Rpar);
        return e;
      }
      // A starred first element takes a whole expression: `(*a or b for a in c)` is a
      // generator (3.15 syntax); in a tuple the element must be a bitwise-level expression.
      Expr* first;
      bool starred_needs_check = false;
      if (at(TokenKind::Star)) {
        uint32_t sstart = this->start();
        advance();
        Expr* value = parse_expression();
        auto* starred = make<Starred>(range_from(sstart));
        starred->value = value;
        starred->ctx = ExprContext::Load;
        first = starred;
        starred_needs_check = true;
      } else {
        first = parse_named_expression();
      }
      element_guard.reset();
      if (at(TokenKind::For) || (at(TokenKind::Async) && peek_kind() == TokenKind::For)) {
        NodeList<Comprehension*> generators = parse_comprehension_clauses(c.comp_iter, c.comp_if);
        expect(TokenKind::Rpar);
        auto* g = make<GeneratorExp>(range_from(start));
        g->elt = first;
        g->generators = generators;
        g->parenthesized = true;
        if (first->is<Starred>()) {
          report_unsupported(UnsupportedSyntaxKind::UnpackingInGeneratorExpression, first->range);
        }
        return g;
      }
      if (eat(TokenKind::Rpar)) {
        if (first->is<Starred>()) fail(ParseErrorKind::InvalidStarredExpression, first->range);
        return first;
      }
      if (!at(TokenKind::Comma)) fail_expected("`)`");
      if (starred_needs_check && !is_bitwise_level(first->as<Starred>().value)) {
        fail(ParseErrorKind::InvalidStarredExpression, first->range);
      }
      size_t mark = expr_scratch_.size();
      expr_scratch_.push_back(first);
      while (eat(TokenKind::Comma)) {
        DepthGuard later(*this, display_element_cost(expr_scratch_.size() - mark == 1 ? c.paren_later
                                                                                     : c.paren_rest));
        if (at(TokenKind::Rpar)) {
          check_reach(kLookaheadReach);  // an element is tried after the last comma
          break;
        }
        expr_scratch_.push_back(parse_star_named_expression());
      }
      expect(TokenKind::Rpar);
      auto* e = make<Tuple>(range_from(start));
      e->elts = list_from(expr_scratch_, mark);
      e->ctx = ExprContext::Load;
      e->parenthesized = true;
      return e;
    }
    case TokenKind::Lsqb: {
      DepthGuard guard(*this, outer);
      advance();
      if (at(TokenKind::Rsqb)) {
        check_reach(c.list + kLookaheadReach);
        advance();
        auto* e = make<List>(range_from(start));
        e->ctx = ExprContext::Load;
        return e;
      }
      Expr* first;
      {
        DepthGuard element_guard(*this, display_element_cost(c.list));
        first = parse_star_named_expression();
      }
      if (at(TokenKind::For) || (at(TokenKind::Async) && peek_kind() == TokenKind::For)) {
        NodeList<Comprehension*> generators = parse_comprehension_clauses(c.comp_iter, c.comp_if);
        expect(TokenKind::Rsqb);
        auto* e = make<ListComp>(range_from(start));
        e->elt = first;
        e->generators = generators;
        if (first->is<Starred>()) {
          report_unsupported(UnsupportedSyntaxKind::UnpackingInListComprehension, first->range);
        }
        return e;
      }
      size_t mark = expr_scratch_.size();
      expr_scratch_.push_back(first);
      while (eat(TokenKind::Comma)) {
        DepthGuard later(*this, display_element_cost(c.list_later));
        if (at(TokenKind::Rsqb)) {
          check_reach(kLookaheadReach);
          break;
        }
        expr_scratch_.push_back(parse_star_named_expression());
      }
      expect(TokenKind::Rsqb);
      auto* e = make<List>(range_from(start));
      e->elts = list_from(expr_scratch_, mark);
      e->ctx = ExprContext::Load;
      return e;
    }
    case TokenKind::Lbrace: return parse_brace_display_();
    case TokenKind::Lambda: fail_here(ParseErrorKind::InvalidLambdaExpression);
    case TokenKind::Yield: fail_here(ParseErrorKind::InvalidYieldExpression);
    case TokenKind::Star: fail_here(ParseErrorKind::InvalidStarredExpression);
    case TokenKind::Unknown:
    case TokenKind::Indent:
    case TokenKind::EndOfFile:
      fail_unexpected();
    default:
      fail_here(ParseErrorKind::ExpectedExpression);
  }
}

// `{...}`: a dict, set, or dict/set comprehension.
Expr* Parser::parse_brace_display_() {
  uint32_t start = this->start();
  const DepthCosts& c = costs();
  DepthGuard guard(*this, primary_outer_);
  advance();
  if (at(TokenKind::Rbrace)) {
    check_reach(c.brace + kLookaheadReach);
    advance();
    return make<Dict>(range_from(start));
  }
  auto is_comprehension = [this]() {
    return at(TokenKind::For) || (at(TokenKind::Async) && peek_kind() == TokenKind::For);
  };
  size_t mark = item_scratch_.size();
  auto dict_rest = [&]() -> Expr* {
    while (eat(TokenKind::Comma)) {
      DepthGuard later(*this, display_element_cost(c.dict_later, TokenKind::DoubleStar));
      if (at(TokenKind::Rbrace)) {
        check_reach(kLookaheadReach);
        break;
      }
      if (eat(TokenKind::DoubleStar)) {
        item_scratch_.push_back(DictItem{nullptr, parse_bitwise_or()});
      } else {
        Expr* key = parse_expression();
        // CPython: at the key's last character.
        if (!at(TokenKind::Colon)) fail_missing_colon_after_key(key->range);
        const TextRange colon = advance().range;
        item_scratch_.push_back(DictItem{key, parse_expression_after(colon, TokenKind::Rbrace)});
      }
    }
    expect(TokenKind::Rbrace);
    auto* e = make<Dict>(range_from(start));
    e->items = list_from(item_scratch_, mark);
    return e;
  };
  if (at(TokenKind::Star) || (at(TokenKind::DoubleStar) && c.dict_star_tries_element)) {
    // A dict's key (or a set's element) is tried first and fails at the star.
    check_reach(c.brace + kLookaheadReach);
  }
  const uint32_t first_cost = at(TokenKind::Star)         ? c.set_star
                              : at(TokenKind::DoubleStar) ? c.dict_star
                                                          : c.brace;
  DepthGuard element_guard(*this, first_cost);
  if (at(TokenKind::DoubleStar)) {
    const TextRange stars = advance().range;
    Expr* value = parse_double_star_operand_();
    element_guard.release();
    if (is_comprehension()) {
      NodeList<Comprehension*> generators = parse_comprehension_clauses(c.comp_iter, c.comp_if);
      expect(TokenKind::Rbrace);
      auto* e = make<DictComp>(range_from(start));
      e->value = value;
      e->generators = generators;
      report_unsupported(UnsupportedSyntaxKind::DictUnpackingInDictComprehension,
                         TextRange{stars.start, value->range.end});
      return e;
    }
    if (target::unpacks_starred_comprehension_elements(target())) fail_double_star_element_(stars, value);
    item_scratch_.push_back(DictItem{nullptr, value});
    return dict_rest();
  }
  Expr* first = parse_star_named_expression();
  if (at(TokenKind::Colon) && !first->is<Starred>()) {
    if (first->is<NamedExpr>() && !starts_parenthesized(first)) {
      fail(ParseErrorKind::UnparenthesizedNamedExpression, first->range);
    }
    const TextRange colon = advance().range;
    Expr* value = parse_expression_after(colon, TokenKind::Rbrace);
    element_guard.release();
    if (is_comprehension()) {
      NodeList<Comprehension*> generators = parse_comprehension_clauses(c.comp_iter, c.comp_if);
      expect(TokenKind::Rbrace);
      auto* e = make<DictComp>(range_from(start));
      e->key = first;
      e->value = value;
      e->generators = generators;
      return e;
    }
    item_scratch_.push_back(DictItem{first, value});
    return dict_rest();
  }
  element_guard.release();
  if (is_comprehension()) {
    NodeList<Comprehension*> generators = parse_comprehension_clauses(c.comp_iter, c.comp_if);
    expect(TokenKind::Rbrace);
    auto* e = make<SetComp>(range_from(start));
    e->elt = first;
    e->generators = generators;
    if (first->is<Starred>()) {
      report_unsupported(UnsupportedSyntaxKind::UnpackingInSetComprehension, first->range);
    }
    return e;
  }
  size_t emark = expr_scratch_.size();
  expr_scratch_.push_back(first);
  while (eat(TokenKind::Comma)) {
    DepthGuard later(*this, display_element_cost(c.brace_later));
    if (at(TokenKind::Rbrace)) {
      check_reach(kLookaheadReach);
      break;
    }
    expr_scratch_.push_back(parse_star_named_expression());
  }
  expect(TokenKind::Rbrace);
  auto* e = make<Set>(range_from(start));
  e->elts = list_from(expr_scratch_, emark);
  set_displays_.push_back(e);
  return e;
}

// The operand of a dict's first `**`. From 3.15 a dict comprehension unpacks a whole expression
// there (`{**a or b for a in c}`), where a dict display takes an operand at the level of `|`,
// which CPython reads first and continues from.
Expr* Parser::parse_double_star_operand_() {
  if (!target::unpacks_starred_comprehension_elements(target())) return parse_bitwise_or();
  if (at(TokenKind::Not) || at(TokenKind::Lambda)) return parse_expression();
  uint32_t start = this->start();
  Expr* e = parse_bitwise_or();
  if (!continues_operand(kind()) && !at(TokenKind::If)) return e;
  e = comparison_rest_(start, e);
  e = conjunction_rest_(start, e);
  e = disjunction_rest_(start, e);
  return at(TokenKind::If) ? conditional_rest_(start, e) : e;
}

// 3.15: a dict display's first `**` element, whose operand CPython also read as a
// comprehension's whole expression. Refused where that is no operand at the level of `|`, where
// it stands as a key, or where what follows it goes on neither a display nor an expression;
// there CPython's parser tries the element as a set's, which it refuses at the `**`.
void Parser::fail_double_star_element_(TextRange stars, const Expr* value) {
  auto refuse = [this](std::string_view text, TextRange where) {
    fail_if_unreadable();
    if (at(TokenKind::EndOfFile)) fail_unexpected();
    fail(ParseError::own_text(std::string(text), tok().range).placed_at(where));
  };
  static constexpr std::string_view kHere = "cannot use dict unpacking here";
  if (is_bitwise_level(value)) {
    if (at(TokenKind::Comma) || at(TokenKind::Rbrace)) return;
    if (eat(TokenKind::Colon)) {
      if (!expression_starts_here() || at(TokenKind::Star)) refuse(kHere, stars);
      parse_expression();
      refuse("cannot use dict unpacking in a dictionary key",
             TextRange{stars.start, value->range.end});
    }
    if (!expression_starts_here()) refuse(kHere, stars);
    return;
  }
  if (value->is<IfExp>()) {
    refuse("invalid double starred expression. Did you forget to wrap the conditional expression "
           "in parentheses?",
           TextRange{stars.start, value->range.end});
  }
  // `a or b`, `a < b`: what starts at the level of `|` is a set's element; `not` and `lambda`
  // only a comprehension reads.
  const Expr* first = value;
  while (!starts_parenthesized(first)) {
    if (first->is<BoolOp>()) {
      first = first->as<BoolOp>().values[0];
    } else if (first->is<Compare>()) {
      first = first->as<Compare>().left;
    } else {
      break;
    }
  }
  if (is_bitwise_level(first)) refuse(kHere, stars);
  fail_expected("`for`");
}

Expr* Parser::parse_lambda() {
  uint32_t start = this->start();
  DepthGuard guard(*this, kLambdaCost);
  expect(TokenKind::Lambda);
  Parameters* parameters = nullptr;
  if (!at(TokenKind::Colon)) parameters = parse_parameters(TokenKind::Colon, true);
  expect(TokenKind::Colon);
  Expr* body = parse_expression();
  auto* e = make<Lambda>(range_from(start));
  e->parameters = parameters;
  e->body = body;
  return e;
}

// A parameter list up to `closer` (`)` for a function, `:` for a lambda).
Parameters* Parser::parse_parameters(TokenKind closer, bool is_lambda) {
  uint32_t start = this->start();
  // The parameters with their defaults are gathered in `node_scratch_` in the order written:
  // positional-only ones up to `args_start`, then the others, keyword-only from `kwonly_start`
  // (once `*` was seen).
  const size_t mark = node_scratch_.size();
  size_t args_start = mark;
  size_t kwonly_start = mark;
  Parameter* vararg = nullptr;
  Parameter* kwarg = nullptr;
  bool seen_default = false;
  bool seen_slash = false;
  bool seen_star = false;
  bool bare_star = false;
  TextRange bare_star_range{};
  TextRange bare_star_shown{};
  uint32_t end = start;

  // The annotations and defaults of the parameters between `/` and `*` lie shallower.
  auto after_slash = [&]() { return seen_slash && !seen_star ? kAfterSlashSaving : 0; };
  // A `*args` annotation lies shallower, a `*` element in it shallower still.
  auto parse_param = [&](bool star_annotation, uint32_t saving) -> Parameter* {
    uint32_t pstart = this->start();
    Identifier name = expect_identifier();
    Expr* annotation = nullptr;
    if (!is_lambda && eat(TokenKind::Colon)) {
      DepthGuard guard(*this, !star_annotation      ? kParamAnnotationCost - saving
                              : at(TokenKind::Star) ? kParamAnnotationCost - costs().star_saving
                                                    : kParamAnnotationCost - kStarAnnotationSaving);
      annotation = star_annotation ? parse_star_expression() : parse_expression();
    }
    auto* p = make<Parameter>(range_from(pstart));
    p->name = name;
    p->annotation = annotation;
    return p;
  };

  while (!at(closer)) {
    if (kwarg != nullptr) fail_here(ParseErrorKind::ParamAfterVarKeywordParam);
    if (at(TokenKind::Slash)) {
      if (seen_slash) fail(ParseError::own_text("/ may appear only once", tok().range));
      if (seen_star) fail(ParseError::own_text("/ must be ahead of *", tok().range));
      if (node_scratch_.size() == args_start) {
        fail(ParseError::own_text("at least one parameter must precede /", tok().range));
      }
      seen_slash = true;
      args_start = node_scratch_.size();
      advance();
    } else if (at(TokenKind::Star)) {
      if (seen_star) fail(ParseError::own_text("* argument may appear only once", tok().range));
      seen_star = true;
      kwonly_start = node_scratch_.size();
      const Token& star = advance();
      if (at(TokenKind::Comma) || at(closer)) {
        bare_star = true;
        // CPython places a lambda's at the token after the `*` and its comma.
        bare_star_range = star.range;
        bare_star_shown = !is_lambda ? star.range : at(TokenKind::Comma) ? peek_token(1).range : tok().range;
      } else {
        uint32_t vstart = star.range.start;
        (void)vstart;
        vararg = parse_param(true, 0);
        if (at(TokenKind::Equal)) fail_here(ParseErrorKind::VarParameterWithDefault);
      }
    } else if (at(TokenKind::DoubleStar)) {
      advance();
      kwarg = parse_param(false, 0);
      if (at(TokenKind::Equal)) fail_here(ParseErrorKind::VarParameterWithDefault);
    } else {
      uint32_t pstart = this->start();
      Parameter* p = parse_param(false, after_slash());
      Expr* default_value = nullptr;
      if (at(TokenKind::Equal)) {
        const TextRange equal = advance().range;
        DepthGuard guard(*this, kDefaultCost - after_slash());
        default_value = parse_expression_after(equal, TokenKind::Rpar);
      }
      auto* pd = make<ParameterWithDefault>(range_from(pstart));
      pd->parameter = p;
      pd->default_value = default_value;
      if (!seen_star) {
        if (default_value != nullptr) {
          seen_default = true;
        } else if (seen_default) {
          fail(ParseErrorKind::NonDefaultParamAfterDefaultParam, pd->range);
        }
      }
      node_scratch_.push_back(pd);
    }
    end = prev_end();
    if (!eat(TokenKind::Comma)) break;
  }
  if (!at(closer)) fail_expected(token_kind_display(closer));
  const size_t end_of_all = node_scratch_.size();
  if (!seen_star) kwonly_start = end_of_all;
  if (bare_star && kwonly_start == end_of_all) {
    fail(ParseError::make(ParseErrorKind::ExpectedKeywordParam, bare_star_range).placed_at(bare_star_shown));
  }
  auto* params = make<Parameters>(TextRange{start, end});
  params->posonlyargs = node_list_between<ParameterWithDefault>(mark, args_start);
  params->args = node_list_between<ParameterWithDefault>(args_start, kwonly_start);
  params->vararg = vararg;
  params->kwonlyargs = node_list_between<ParameterWithDefault>(kwonly_start, end_of_all);
  params->kwarg = kwarg;
  node_scratch_.resize(mark);
  return params;
}

// ---------------------------------------------------------------------------------------------
// Targets.

Expr* Parser::parse_star_target(uint32_t outer) {
  uint32_t start = this->start();
  if (eat(TokenKind::Star)) {
    if (at(TokenKind::Star)) fail_here(ParseErrorKind::InvalidStarredExpression);
    DepthGuard guard(*this, kTargetElementCost);
    Expr* value = parse_star_target(outer);
    auto* e = make<Starred>(range_from(start));
    e->value = value;
    e->ctx = ExprContext::Store;
    return e;
  }
  // CPython reads a target on a path of its own, shorter than an expression's.
  lead_pos_ = cur_;
  lead_depth_ = depth_ + outer;
  lead_opens_paren_ = false;
  return parse_primary(false);
}

Expr* Parser::parse_star_targets(uint32_t outer) {
  uint32_t start = this->start();
  Expr* first = parse_star_target(outer);
  if (!at(TokenKind::Comma)) return first;
  size_t mark = expr_scratch_.size();
  expr_scratch_.push_back(first);
  while (eat(TokenKind::Comma)) {
    if (!expression_starts_here()) break;
    DepthGuard guard(*this, kTargetElementCost);
    expr_scratch_.push_back(parse_star_target(outer));
  }
  auto* t = make<Tuple>(range_from(start));
  t->elts = list_from(expr_scratch_, mark);
  t->ctx = ExprContext::Store;
  return t;
}

void Parser::set_store_context(Expr* target, TargetKind kind) {
  ExprContext ctx = kind == TargetKind::Delete ? ExprContext::Del : ExprContext::Store;
  ParseErrorKind error;
  switch (kind) {
    case TargetKind::Delete: error = ParseErrorKind::InvalidDeleteTarget; break;
    case TargetKind::Augmented: error = ParseErrorKind::InvalidAugmentedAssignmentTarget; break;
    case TargetKind::Annotated: error = ParseErrorKind::InvalidAnnotatedAssignmentTarget; break;
    default: error = ParseErrorKind::InvalidAssignmentTarget; break;
  }
  switch (target->kind) {
    case NodeKind::Name:
      target->as<Name>().ctx = ctx;
      return;
    case NodeKind::Attribute:
      target->as<Attribute>().ctx = ctx;
      return;
    case NodeKind::Subscript:
      target->as<Subscript>().ctx = ctx;
      return;
    case NodeKind::Starred: {
      if (kind == TargetKind::Delete || kind == TargetKind::Augmented ||
          kind == TargetKind::Annotated) {
        fail(error, target->range);
      }
      auto& s = target->as<Starred>();
      if (s.value->is<Starred>()) fail(error, s.value->range);
      s.ctx = ctx;
      set_store_context(s.value, kind);
      return;
    }
    case NodeKind::Tuple:
    case NodeKind::List: {
      if (kind == TargetKind::Augmented || kind == TargetKind::Annotated) fail(error, target->range);
      ExprList elts = target->is<Tuple>() ? target->as<Tuple>().elts : target->as<List>().elts;
      if (target->is<Tuple>()) {
        target->as<Tuple>().ctx = ctx;
      } else {
        target->as<List>().ctx = ctx;
      }
      for (Expr* e : elts) set_store_context(e, kind);
      return;
    }
    default:
      fail(error, target->range);
  }
}

}  // namespace tulo::python::detail
