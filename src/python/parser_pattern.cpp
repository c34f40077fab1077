// Patterns of `case` clauses.
#include "common/str_cat.h"
#include "python/literal_decode.h"
#include "python/parser_internal.h"

namespace tulo::python::detail {

namespace {

// CPython's parser reads a pattern through a chain of rules (the pattern, the `as` pattern it
// tries first, the list of `|` alternatives, the closed pattern) and each bracket through the
// rules of its kind, and tries a closed pattern's literal alternatives before the others. The
// depths below are those levels, counted from the rule named; what CPython reads once and
// remembers (a closed pattern read again after a reading given up) counts where it was read
// first.
//
// From a pattern (or an element that may be starred, one level above it) to its first closed
// pattern; the alternatives after the first `|` lie one deeper.
inline constexpr uint32_t kPatternToClosed = 4;
inline constexpr uint32_t kElementToPattern = 1;
inline constexpr uint32_t kStarPatternReach = 2;  // `*name` below its element
// How deep a closed pattern reaches below itself trying the literal alternatives: all of them
// for a name, a string, a bracket; a number is found sooner, a real one soonest.
inline constexpr uint32_t kClosedReach = 4;
inline constexpr uint32_t kRealNumberReach = 1;
inline constexpr uint32_t kComplexNumberReach = 3;
// From a closed pattern to what stands inside its brackets. A parenthesized pattern is read as
// a group first (its first pattern), then as a sequence (its later elements, the second one
// shallower than those after it). A list's elements,
// a mapping's and a class pattern's (positional, keyword) lie deeper after the first.
inline constexpr uint32_t kGroupPattern = 2;
inline constexpr uint32_t kTupleSecond = 5, kTupleLater = 6;
inline constexpr uint32_t kListFirst = 4, kListLater = 5;
inline constexpr uint32_t kMappingFirst = 5, kMappingLater = 6;
inline constexpr uint32_t kClassFirst = 4, kClassLater = 5, kKeywordFirst = 5, kKeywordLater = 6;
// The elements of a `case` clause's open sequence below its patterns: the first, the second,
// those after it. The patterns lie above the case clause's depth (DepthCosts::case_saving).
inline constexpr uint32_t kCaseFirst = 2, kCaseSecond = 4, kCaseLater = 5;

class PatternParser {
 public:
  explicit PatternParser(Parser& p) : p_(p) {}

  // `case` patterns: an open sequence (`case a, b:`) or one pattern.
  Pattern* patterns() {
    Parser::DepthGuard above(p_, 0u - p_.costs().case_saving);
    uint32_t start = p_.start();
    Pattern* first = element(kCaseFirst);
    if (!p_.at(TokenKind::Comma)) {
      if (first->is<MatchStar>()) p_.fail(ParseErrorKind::InvalidStarPattern, first->range);
      return first;
    }
    size_t mark = p_.pattern_scratch_.size();
    p_.pattern_scratch_.push_back(first);
    while (p_.eat(TokenKind::Comma)) {
      uint32_t depth = p_.pattern_scratch_.size() - mark == 1 ? kCaseSecond : kCaseLater;
      if (p_.at(TokenKind::Colon) || p_.at(TokenKind::If)) {
        try_element(depth);
        break;
      }
      p_.pattern_scratch_.push_back(element(depth));
    }
    auto* seq = p_.make<MatchSequence>(p_.range_from(start));
    seq->patterns = p_.list_from(p_.pattern_scratch_, mark);
    return seq;
  }

  // as_pattern | or_pattern, `depth` below the current level.
  Pattern* pattern(uint32_t depth) {
    Parser::DepthGuard guard(p_, depth);
    uint32_t start = p_.start();
    Pattern* p = or_pattern();
    if (!p_.at(TokenKind::As)) return p;
    p_.advance();
    Identifier name = capture_target();
    auto* as = p_.make<MatchAs>(p_.range_from(start));
    as->pattern = p;
    as->name = name;
    return as;
  }

 private:
  Identifier capture_target() {
    if (!p_.at(TokenKind::Name)) p_.fail_expected("name");
    if (p_.at_name("_")) p_.fail_here(ParseErrorKind::UnderscoreTarget);
    return p_.identifier(p_.advance());
  }

  // A pattern tried where none stands (after a trailing comma, in empty brackets), `depth`
  // below the current level: it fails as deep as a name's closed pattern reaches.
  void try_pattern(uint32_t depth) { p_.check_reach(depth + kPatternToClosed + kClosedReach); }
  void try_element(uint32_t depth) { try_pattern(depth + kElementToPattern); }

  // An element that may be starred, `depth` below the current level.
  Pattern* element(uint32_t depth) {
    if (!p_.at(TokenKind::Star)) return pattern(depth + kElementToPattern);
    p_.check_reach(depth + kStarPatternReach);
    return star_pattern();
  }

  Pattern* star_pattern() {
    uint32_t start = p_.start();
    p_.advance();
    Identifier name;
    if (p_.at_name("_")) {
      p_.advance();
    } else {
      name = capture_target();
    }
    auto* star = p_.make<MatchStar>(p_.range_from(start));
    star->name = name;
    return star;
  }

  Pattern* or_pattern() {
    uint32_t start = p_.start();
    Pattern* first = closed_pattern(kPatternToClosed);
    if (!p_.at(TokenKind::Vbar)) return first;
    size_t mark = p_.pattern_scratch_.size();
    p_.pattern_scratch_.push_back(first);
    while (p_.eat(TokenKind::Vbar)) p_.pattern_scratch_.push_back(closed_pattern(kPatternToClosed + 1));
    auto* o = p_.make<MatchOr>(p_.range_from(start));
    o->patterns = p_.list_from(p_.pattern_scratch_, mark);
    return o;
  }

  // A number literal expression (`1`, `-1`, `1j`) with its checks; `real` requires a real one.
  // A unary `+` (3.15) leaves no node: the literal keeps its own range, and the pattern or
  // complex literal around it starts at the sign.
  Expr* number(bool allow_sign, bool* is_imaginary) {
    uint32_t start = p_.start();
    bool negative = false;
    bool positive = false;
    if (allow_sign && p_.at(TokenKind::Minus)) {
      negative = true;
      p_.advance();
    } else if (allow_sign && p_.at(TokenKind::Plus)) {
      positive = true;
      p_.advance();
    }
    if (!p_.at(TokenKind::Int) && !p_.at(TokenKind::Float) && !p_.at(TokenKind::Complex)) {
      p_.fail_expected("number");
    }
    *is_imaginary = p_.at(TokenKind::Complex);
    Expr* value = p_.parse_atom();
    if (positive) {
      p_.report_unsupported(UnsupportedSyntaxKind::UnaryPlusInLiteralPattern, p_.range_from(start));
      return value;
    }
    if (negative) {
      auto* u = p_.make<UnaryOp>(p_.range_from(start));
      u->op = UnaryOpKind::USub;
      u->operand = value;
      return u;
    }
    return value;
  }

  // signed_number, or complex_number `real ± imaginary`.
  Expr* number_or_complex() {
    uint32_t start = p_.start();
    bool imaginary = false;
    Expr* left = number(true, &imaginary);
    if (!p_.at(TokenKind::Plus) && !p_.at(TokenKind::Minus)) return left;
    if (imaginary) p_.fail(ParseErrorKind::ExpectedRealNumber, left->range);
    Operator op = p_.at(TokenKind::Plus) ? Operator::Add : Operator::Sub;
    p_.advance();
    bool right_imaginary = false;
    Expr* right = number(false, &right_imaginary);
    if (!right_imaginary) p_.fail(ParseErrorKind::ExpectedImaginaryNumber, right->range);
    auto* b = p_.make<BinOp>(p_.range_from(start));
    b->left = left;
    b->op = op;
    b->right = right;
    return b;
  }

  // NAME ('.' NAME)*: a Name or an Attribute chain, loaded.
  Expr* name_or_attr() {
    uint32_t start = p_.start();
    const Token& first = p_.advance();
    auto* n = p_.make<Name>(first.range);
    n->id = p_.name_text(first);
    n->ctx = ExprContext::Load;
    Expr* e = n;
    while (p_.eat(TokenKind::Dot)) {
      Identifier attr = p_.expect_identifier();
      auto* a = p_.make<Attribute>(p_.range_from(start));
      a->value = e;
      a->attr = attr;
      a->ctx = ExprContext::Load;
      e = a;
    }
    return e;
  }

  static bool starts_number(TokenKind k) {
    return k == TokenKind::Int || k == TokenKind::Float || k == TokenKind::Complex ||
           k == TokenKind::Minus || k == TokenKind::Plus;
  }

  // A mapping key: a literal or a dotted name with at least one dot.
  Expr* mapping_key() {
    if (starts_number(p_.kind())) return number_or_complex();
    switch (p_.kind()) {
      case TokenKind::String:
      case TokenKind::FStringStart:
      case TokenKind::TStringStart:
        p_.primary_outer_ = p_.costs().expression_path;
        return p_.parse_strings();
      case TokenKind::None:
      case TokenKind::True:
      case TokenKind::False:
        return p_.parse_atom();
      case TokenKind::Name: {
        Expr* e = name_or_attr();
        if (!e->is<Attribute>()) {
          p_.fail(ParseError::own_text("mapping pattern keys may only match literals and "
                                       "attribute lookups",
                                       e->range));
        }
        return e;
      }
      default:
        p_.fail_expected("mapping pattern key");
    }
  }

  // A closed pattern `depth` below the current level.
  Pattern* closed_pattern(uint32_t depth) {
    Parser::DepthGuard guard(p_, depth);
    uint32_t start = p_.start();
    if (starts_number(p_.kind())) {
      p_.check_reach(kRealNumberReach);
      Expr* value = number_or_complex();
      if (value->is<BinOp>()) p_.check_reach(kComplexNumberReach);
      auto* m = p_.make<MatchValue>(p_.range_from(start));
      m->value = value;
      return m;
    }
    p_.check_reach(kClosedReach);
    switch (p_.kind()) {
      case TokenKind::String:
      case TokenKind::FStringStart:
      case TokenKind::TStringStart: {
        p_.primary_outer_ = p_.costs().expression_path;
        Expr* value = p_.parse_strings();
        auto* m = p_.make<MatchValue>(value->range);
        m->value = value;
        return m;
      }
      case TokenKind::None:
      case TokenKind::True:
      case TokenKind::False: {
        const Token& t = p_.advance();
        auto* m = p_.make<MatchSingleton>(t.range);
        m->value = t.kind == TokenKind::None   ? Singleton::None
                   : t.kind == TokenKind::True ? Singleton::True
                                               : Singleton::False;
        return m;
      }
      case TokenKind::Name: {
        TokenKind next = p_.peek_kind();
        // A closed pattern that starts with `_` is the wildcard, whatever follows: `_.b` and
        // `_()` are no value or class pattern (a mapping key reads `_.b` elsewhere).
        if (p_.at_name("_") && (next == TokenKind::Dot || next == TokenKind::Lpar)) {
          p_.advance();
          p_.fail_unexpected();
        }
        if (next != TokenKind::Dot && next != TokenKind::Lpar) {
          if (next == TokenKind::Equal) p_.fail_expected("pattern");
          if (p_.at_name("_")) {
            const Token& t = p_.advance();
            return p_.make<MatchAs>(t.range);
          }
          const Token& t = p_.tok();
          Identifier name = capture_target();
          auto* m = p_.make<MatchAs>(t.range);
          m->name = name;
          return m;
        }
        Expr* e = name_or_attr();
        if (p_.at(TokenKind::Lpar)) return class_pattern(start, e);
        if (p_.at(TokenKind::Equal)) p_.fail_expected("pattern");
        auto* m = p_.make<MatchValue>(e->range);
        m->value = e;
        return m;
      }
      case TokenKind::Lpar: {
        p_.advance();
        // Read as a group first: a starred first element fails there.
        if (p_.at(TokenKind::Rpar) || p_.at(TokenKind::Star)) try_pattern(kGroupPattern);
        if (p_.eat(TokenKind::Rpar)) return p_.make<MatchSequence>(p_.range_from(start));
        Pattern* first = p_.at(TokenKind::Star) ? element(kGroupPattern + 1) : pattern(kGroupPattern);
        if (p_.eat(TokenKind::Rpar)) {
          if (first->is<MatchStar>()) p_.fail(ParseErrorKind::InvalidStarPattern, first->range);
          return first;  // a group: the parentheses do not show
        }
        if (!p_.at(TokenKind::Comma)) p_.fail_expected("`)`");
        size_t mark = p_.pattern_scratch_.size();
        p_.pattern_scratch_.push_back(first);
        while (p_.eat(TokenKind::Comma)) {
          uint32_t depth = p_.pattern_scratch_.size() - mark == 1 ? kTupleSecond : kTupleLater;
          if (p_.at(TokenKind::Rpar)) {
            try_element(depth);
            break;
          }
          p_.pattern_scratch_.push_back(element(depth));
        }
        p_.expect(TokenKind::Rpar);
        auto* seq = p_.make<MatchSequence>(p_.range_from(start));
        seq->patterns = p_.list_from(p_.pattern_scratch_, mark);
        return seq;
      }
      case TokenKind::Lsqb: {
        p_.advance();
        size_t mark = p_.pattern_scratch_.size();
        for (;;) {
          uint32_t depth = p_.pattern_scratch_.size() == mark ? kListFirst : kListLater;
          if (p_.at(TokenKind::Rsqb)) {
            try_element(depth);
            break;
          }
          p_.pattern_scratch_.push_back(element(depth));
          if (!p_.eat(TokenKind::Comma)) break;
        }
        p_.expect(TokenKind::Rsqb);
        auto* seq = p_.make<MatchSequence>(p_.range_from(start));
        seq->patterns = p_.list_from(p_.pattern_scratch_, mark);
        return seq;
      }
      case TokenKind::Lbrace: return mapping_pattern(start);
      case TokenKind::Star: p_.fail_here(ParseErrorKind::InvalidStarPattern);
      default:
        if (p_.at(TokenKind::Unknown)) p_.fail_unexpected();
        p_.fail_expected("pattern");
    }
  }

  Pattern* mapping_pattern(uint32_t start) {
    p_.advance();
    size_t kmark = p_.expr_scratch_.size();
    size_t pmark = p_.pattern_scratch_.size();
    Identifier rest;
    while (!p_.at(TokenKind::Rbrace)) {
      if (p_.at(TokenKind::DoubleStar)) {
        p_.advance();
        rest = capture_target();
        p_.eat(TokenKind::Comma);
        if (!p_.at(TokenKind::Rbrace)) {
          p_.fail(ParseError::own_text("double star pattern must be the last (right-most) "
                                       "subpattern in the mapping pattern",
                                       p_.tok().range));
        }
        break;
      }
      Expr* key = mapping_key();
      p_.expect(TokenKind::Colon);
      Pattern* value = pattern(p_.expr_scratch_.size() == kmark ? kMappingFirst : kMappingLater);
      p_.expr_scratch_.push_back(key);
      p_.pattern_scratch_.push_back(value);
      if (!p_.eat(TokenKind::Comma)) break;
    }
    p_.expect(TokenKind::Rbrace);
    auto* m = p_.make<MatchMapping>(p_.range_from(start));
    m->keys = p_.list_from(p_.expr_scratch_, kmark);
    m->patterns = p_.list_from(p_.pattern_scratch_, pmark);
    m->rest = rest;
    return m;
  }

  // The positional patterns are read first: a keyword's name is tried as one, and a trailing
  // comma after them tries one more.
  Pattern* class_pattern(uint32_t start, Expr* cls) {
    uint32_t args_start = p_.start();
    p_.expect(TokenKind::Lpar);
    size_t pmark = p_.pattern_scratch_.size();
    size_t kmark = p_.node_scratch_.size();
    for (;;) {
      const bool keywords = p_.node_scratch_.size() != kmark;
      const uint32_t positional = p_.pattern_scratch_.size() == pmark ? kClassFirst : kClassLater;
      if (p_.at(TokenKind::Rpar)) {
        if (!keywords && p_.pattern_scratch_.size() != pmark) try_pattern(positional);
        break;
      }
      if (p_.at(TokenKind::Name) && p_.peek_kind() == TokenKind::Equal) {
        if (!keywords) try_pattern(positional);
        // After a positional pattern, `_` (as written) is read as one more, the wildcard,
        // whatever follows it: its `=` is unexpected. First, or after a keyword, it names one.
        if (!keywords && p_.pattern_scratch_.size() != pmark && p_.at_name("_")) {
          p_.advance();
          p_.fail_unexpected();
        }
        uint32_t kstart = p_.start();
        Identifier attr = p_.identifier(p_.advance());
        p_.advance();
        Pattern* value = pattern(keywords ? kKeywordLater : kKeywordFirst);
        auto* k = p_.make<PatternKeyword>(p_.range_from(kstart));
        k->attr = attr;
        k->pattern = value;
        p_.node_scratch_.push_back(k);
      } else {
        Pattern* value = pattern(positional);
        if (p_.node_scratch_.size() != kmark) {
          p_.fail(ParseError::own_text("positional patterns follow keyword patterns",
                                       value->range));
        }
        p_.pattern_scratch_.push_back(value);
      }
      if (!p_.eat(TokenKind::Comma)) break;
    }
    p_.expect(TokenKind::Rpar);
    auto* args = p_.make<PatternArguments>(p_.range_from(args_start));
    args->patterns = p_.list_from(p_.pattern_scratch_, pmark);
    args->keywords = p_.node_list_from<PatternKeyword>(kmark);
    auto* m = p_.make<MatchClass>(p_.range_from(start));
    m->cls = cls;
    m->arguments = args;
    return m;
  }

  Parser& p_;
};

}  // namespace

Pattern* Parser::parse_patterns() { return PatternParser(*this).patterns(); }
Pattern* Parser::parse_pattern() { return PatternParser(*this).pattern(0); }

}  // namespace tulo::python::detail
