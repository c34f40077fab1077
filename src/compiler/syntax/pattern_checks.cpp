// The checks CPython's code generator makes while compiling `match` statements: irrefutable
// cases before the end, names bound twice, alternatives that bind different names, starred
// sub-patterns, repeated class-pattern attributes and mapping keys.
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "common/fx_hash.h"
#include "common/hash_map.h"
#include "common/str_cat.h"
#include "compiler/syntax/code_walk.h"
#include "python/escape.h"
#include "python/unparse.h"

namespace tulo::compiler::syntax {

using namespace python;

namespace {

// A bare `_` is a MatchAs with neither a sub-pattern nor a name. A name alone is just as
// irrefutable but binds something, so it is not counted here.
bool is_wildcard(const Pattern& p) {
  const auto* as = p.if_is<MatchAs>();
  return as != nullptr && as->pattern == nullptr && !as->name.present();
}

bool is_star_wildcard(const Pattern& p) {
  const auto* star = p.if_is<MatchStar>();
  return star != nullptr && !star->name.present();
}

// A literal key of a mapping pattern, as the constant CPython folds it to.
struct KeyValue {
  // `kind` has no default value, so code that builds a KeyValue must set it before the value is
  // read.
  enum class Kind : uint8_t { None, Bool, Int, BigInt, Float, Complex, Str, Bytes } kind;
  bool negative = false;   // Int, BigInt
  uint64_t magnitude = 0;  // Int, Bool
  std::string_view text;   // BigInt (the literal as written), Str, Bytes
  double real = 0;         // Float, Complex
  double imag = 0;         // Complex

  bool numeric() const { return kind != Kind::None && kind != Kind::Str && kind != Kind::Bytes; }
  // Bool counts as integral because Python compares `True` equal to 1 and `False` equal to 0.
  bool integral() const { return kind == Kind::Bool || kind == Kind::Int || kind == Kind::BigInt; }
};

std::optional<KeyValue> number_value(const Expr& e) {
  const auto* n = e.if_is<NumberLiteral>();
  if (n == nullptr) return std::nullopt;
  KeyValue v;
  switch (n->number_kind) {
    case NumberKind::Int:
      if (n->is_big_int) {
        v.kind = KeyValue::Kind::BigInt;
        v.text = n->int_text;
      } else {
        v.kind = KeyValue::Kind::Int;
        v.magnitude = n->int_value;
      }
      return v;
    case NumberKind::Float:
      v.kind = KeyValue::Kind::Float;
      v.real = n->float_value;
      return v;
    case NumberKind::Complex:
      v.kind = KeyValue::Kind::Complex;
      // Only the imaginary part is set; the real part keeps its default of 0, as in `2j`.
      v.imag = n->float_value;
      return v;
  }
  return std::nullopt;
}

double as_double(const KeyValue& v) {
  switch (v.kind) {
    case KeyValue::Kind::Bool:
    // The cast rounds magnitudes above 2**53 that a double cannot hold, so the result may serve
    // for hashing but not as proof that two integers are equal.
    case KeyValue::Kind::Int: return v.negative ? -static_cast<double>(v.magnitude) : static_cast<double>(v.magnitude);
    case KeyValue::Kind::BigInt: {
      std::string decimal = int_literal_decimal(v.text);
      // strtod needs decimal digits, while the literal may be written in another base, hence the
      // conversion first. A value beyond the range of double comes back as infinity.
      double d = std::strtod(decimal.c_str(), nullptr);
      return v.negative ? -d : d;
    }
    default: return v.real;
  }
}

// The signed numbers and complex literals a pattern may hold (`-1`, `1.5-2j`).
std::optional<KeyValue> folded_number(const Expr& e) {
  if (std::optional<KeyValue> v = number_value(e)) return v;
  if (const auto* unary = e.if_is<UnaryOp>(); unary && unary->op == UnaryOpKind::USub) {
    std::optional<KeyValue> v = number_value(*unary->operand);
    if (!v) return std::nullopt;
    if (v->integral()) {
      // An integer has no negative zero, so `-0` stays non-negative and its repr is `0`; `-5`
      // becomes negative with magnitude 5.
      v->negative = !v->negative && !(v->kind == KeyValue::Kind::Int && v->magnitude == 0);
    } else {
      // Both parts are negated, so `-2j` gets a real part of -0.0, which key_repr later shows.
      v->real = -v->real;
      v->imag = -v->imag;
    }
    return v;
  }
  if (const auto* bin = e.if_is<BinOp>(); bin && (bin->op == Operator::Add || bin->op == Operator::Sub)) {
    std::optional<KeyValue> left = folded_number(*bin->left);
    std::optional<KeyValue> right = number_value(*bin->right);
    // Only a real left side with an imaginary right side is a complex literal. `1+2` or `1j+2j`
    // gives no value, and the mapping check then refuses it as a key.
    if (!left || !right || right->kind != KeyValue::Kind::Complex || left->kind == KeyValue::Kind::Complex) {
      return std::nullopt;
    }
    KeyValue v;
    v.kind = KeyValue::Kind::Complex;
    double l = as_double(*left);
    // The zeros stand for the parts each operand lacks and settle signs as complex arithmetic
    // does: `-0.0+1j` gets the real part 0.0, while `-0.0-1j` keeps -0.0.
    v.real = bin->op == Operator::Add ? l + 0.0 : l - 0.0;
    v.imag = bin->op == Operator::Add ? 0.0 + right->imag : 0.0 - right->imag;
    return v;
  }
  return std::nullopt;
}

// No value means that the expression is not a literal key. The caller must then decide whether it
// is acceptable, as an attribute lookup is.
std::optional<KeyValue> key_value(const Expr& e) {
  KeyValue v;
  switch (e.kind) {
    case NodeKind::NoneLiteral: v.kind = KeyValue::Kind::None; return v;
    case NodeKind::BooleanLiteral:
      v.kind = KeyValue::Kind::Bool;
      v.magnitude = e.as<BooleanLiteral>().value ? 1 : 0;
      return v;
    case NodeKind::StringLiteral:
      v.kind = KeyValue::Kind::Str;
      v.text = e.as<StringLiteral>().exact_value;
      return v;
    case NodeKind::BytesLiteral:
      v.kind = KeyValue::Kind::Bytes;
      v.text = e.as<BytesLiteral>().value;
      return v;
    default: return folded_number(e);
  }
}

bool integral_equals_double(const KeyValue& i, double d) {
  // NaN, infinities and fractions equal no integer.
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  if (i.kind == KeyValue::Kind::BigInt) return as_double(i) == d && std::fabs(d) >= 18446744073709551616.0;
  // From 2**64 on the cast below would be undefined, and no uint64_t magnitude reaches that value
  // anyway.
  if (std::fabs(d) >= 18446744073709551616.0) return false;
  bool negative = d < 0;
  auto magnitude = static_cast<uint64_t>(std::fabs(d));
  if (magnitude == 0) return i.magnitude == 0;
  // The double is turned into an integer rather than the reverse, which keeps the comparison
  // exact: 9007199254740993 differs from 9007199254740992.0, although converting the integer to
  // double would make them equal.
  return i.negative == negative && i.magnitude == magnitude;
}

// Python's == between two keys (the set CPython checks them with).
bool keys_equal(const KeyValue& a, const KeyValue& b) {
  using K = KeyValue::Kind;
  // After these three tests both keys are numbers, so a string never meets the numeric
  // comparisons. `"a"` and `b"a"` differ by kind even though their text is the same.
  if (a.kind == K::None || b.kind == K::None) return a.kind == b.kind;
  if (a.kind == K::Str || b.kind == K::Str) return a.kind == b.kind && a.text == b.text;
  if (a.kind == K::Bytes || b.kind == K::Bytes) return a.kind == b.kind && a.text == b.text;
  // A number that is not complex counts as having a zero imaginary part, so `1` can equal `1+0j`.
  double a_imag = a.kind == K::Complex ? a.imag : 0.0;
  double b_imag = b.kind == K::Complex ? b.imag : 0.0;
  if (a_imag != b_imag) return false;
  if (a.integral() && b.integral()) {
    if (a.kind == K::BigInt || b.kind == K::BigInt) {
      if (a.kind != b.kind) return false;  // a literal this long never equals a small one
      // Comparing decimal forms makes the same number equal whether it was written in hexadecimal
      // or in decimal.
      return a.negative == b.negative && int_literal_decimal(a.text) == int_literal_decimal(b.text);
    }
    // Bool and Int share the magnitude field, so `True` equals `1` here without a conversion.
    return a.magnitude == b.magnitude && (a.negative == b.negative || a.magnitude == 0);
  }
  if (a.integral()) return integral_equals_double(a, b.real);
  if (b.integral()) return integral_equals_double(b, a.real);
  return a.real == b.real;
}

// A hash that agrees with keys_equal: numbers that compare equal across int, float, complex
// and bool hash alike.
uint64_t key_hash(const KeyValue& v) {
  using K = KeyValue::Kind;
  FxHasher h;
  if (v.kind == K::None) {
    h.write_u64(1);
  } else if (v.kind == K::Str || v.kind == K::Bytes) {
    // The tag keeps strings and bytes with the same text apart.
    h.write_u64(v.kind == K::Str ? 2 : 3);
    h.write_str(v.text);
  } else {
    double imag = v.kind == K::Complex ? v.imag : 0.0;
    double real = v.integral() ? as_double(v) : v.real;
    // `1`, `1.0`, `True` and `1+0j` all come through here and write 4, 1, 0. Integers that round
    // to the same double also share a hash, which is harmless because keys_equal has the last
    // word.
    if (imag == 0.0 && std::isfinite(real) && real == std::trunc(real) && std::fabs(real) < 18446744073709551616.0) {
      // An integral value in range: the same whatever the kind.
      h.write_u64(4);
      h.write_u64(static_cast<uint64_t>(std::fabs(real)));
      h.write_u64(real < 0 ? 1 : 0);
    } else if (imag == 0.0 && (v.kind == K::BigInt || std::fabs(real) >= 18446744073709551616.0)) {
      h.write_u64(5);  // long integers and the floats they may equal share a bucket
    } else {
      h.write_u64(6);
      // -0.0 and 0.0 compare equal but have different bits, so both are hashed as 0.0; otherwise
      // equal keys could land in different buckets.
      h.write_u64(std::bit_cast<uint64_t>(real == 0.0 ? 0.0 : real));
      h.write_u64(std::bit_cast<uint64_t>(imag == 0.0 ? 0.0 : imag));
    }
  }
  return h.finish();
}

// repr() of a float inside a complex number's repr: no ".0" for integral values.
std::string complex_part(double value, bool sign) {
  std::string text = python_float_repr(value);
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  // The imaginary part needs an explicit sign to join the real part: 2.0 gives `+2`, while -2.0
  // already carries its own.
  if (sign && text[0] != '-') text.insert(text.begin(), '+');
  return text;
}

std::string key_repr(const KeyValue& v, PythonVersion target) {
  using K = KeyValue::Kind;
  switch (v.kind) {
    case K::None: return "None";
    case K::Bool: return v.magnitude ? "True" : "False";
    case K::Int: return str_cat(v.negative ? "-" : "", v.magnitude);
    case K::BigInt: return str_cat(v.negative ? "-" : "", int_literal_decimal(v.text));
    case K::Float: return python_float_repr(v.real);
    case K::Complex:
      // Only a positive zero real part is dropped: `2j` prints as `2j`, whereas `-2j` has the real
      // part -0.0 and prints as `(-0-2j)`.
      if (v.real == 0.0 && !std::signbit(v.real)) return str_cat(complex_part(v.imag, false), "j");
      return str_cat("(", complex_part(v.real, false), complex_part(v.imag, true), "j)");
    case K::Str: return string_repr(v.text, target);
    case K::Bytes: return bytes_repr(v.text);
  }
  return {};
}

}  // namespace

bool CodeWalk::visit_match(const Match& n) {
  if (!visit_expr(*n.subject)) return false;
  uint32_t cases = n.cases.size();
  // A final bare `_` is the default only when other cases precede it. Its pattern needs no visit,
  // so the loop leaves this case out and its guard and body are handled afterwards.
  bool has_default = cases > 1 && is_wildcard(*n.cases[cases - 1]->pattern);
  for (uint32_t i = 0; i < cases - (has_default ? 1 : 0); ++i) {
    const MatchCase& c = *n.cases[i];
    // A fresh context for each case lets different cases bind the same name.
    PatternContext pc;
    // A guard can still reject the subject, and nothing follows the last case, so in both
    // situations a catch-all hides no later case.
    pc.allow_irrefutable = c.guard != nullptr || i == cases - 1;
    if (!visit_pattern(*c.pattern, pc)) return false;
    if (c.guard && !visit_expr(*c.guard)) return false;
    if (!visit_body(c.body)) return false;
  }
  if (has_default) {
    const MatchCase& c = *n.cases[cases - 1];
    if (c.guard && !visit_expr(*c.guard)) return false;
    if (!visit_body(c.body)) return false;
  }
  return true;
}

// The forbidden-name check comes before the duplicate check, so it decides the error when both
// would apply. In `[x, x]` the second `x` fails, because the context already holds the name.
bool CodeWalk::store_capture(std::string_view name, TextRange loc, PatternContext& pc) {
  if (!check_forbidden(name, ExprContext::Store, loc)) return false;
  if (!pc.add(name)) {
    return fail_pattern(str_cat("multiple assignments to name ", string_repr(name, target_), " in pattern"), loc);
  }
  return true;
}

// A nested name or `_` is allowed even where the whole pattern must be refutable. The flag is
// restored afterwards because the same context goes on to serve the enclosing pattern, while the
// names added to it stay.
bool CodeWalk::visit_subpattern(const Pattern& p, PatternContext& pc) {
  bool allow = pc.allow_irrefutable;
  pc.allow_irrefutable = true;
  bool ok = visit_pattern(p, pc);
  pc.allow_irrefutable = allow;
  return ok;
}

bool CodeWalk::visit_pattern(const Pattern& p, PatternContext& pc) {
  // This check precedes the switch, so nested patterns pass it too, and a refusal stops the
  // descent before any further recursion.
  Depth depth(*this, p.range);
  if (!depth.ok) return false;
  switch (p.kind) {
    case NodeKind::MatchValue: {
      const Expr& value = *p.as<MatchValue>().value;
      if (value.is<FString>() || value.is<TString>()) {
        return fail_pattern("patterns may only match literals and attribute lookups", p.range);
      }
      return visit_expr(value);
    }
    case NodeKind::MatchSingleton:
      return true;
    case NodeKind::MatchSequence:
      return visit_sequence_pattern(p.as<MatchSequence>(), pc);
    case NodeKind::MatchMapping:
      return visit_mapping_pattern(p.as<MatchMapping>(), pc);
    case NodeKind::MatchClass:
      return visit_class_pattern(p.as<MatchClass>(), pc);
    case NodeKind::MatchStar: {
      const auto& n = p.as<MatchStar>();
      return !n.name.present() || store_capture(n.name.text, p.range, pc);
    }
    case NodeKind::MatchAs: {
      const auto& n = p.as<MatchAs>();
      // Without a sub-pattern this is a plain name or `_`, which matches anything.
      if (n.pattern == nullptr) {
        if (!pc.allow_irrefutable) {
          if (n.name.present()) {
            return fail_pattern(str_cat("name capture ", string_repr(n.name.text, target_),
                                        " makes remaining patterns unreachable"),
                                p.range);
          }
          return fail_pattern("wildcard makes remaining patterns unreachable", p.range);
        }
        return !n.name.present() || store_capture(n.name.text, p.range, pc);
      }
      // The inner pattern gets the same context and flag, so `as` does not make a catch-all
      // acceptable. The name is stored last, so in `[x] as x` the outer `x` is the one refused.
      if (!visit_pattern(*n.pattern, pc)) return false;
      return !n.name.present() || store_capture(n.name.text, p.range, pc);
    }
    case NodeKind::MatchOr:
      return visit_or_pattern(p.as<MatchOr>(), pc);
    default:
      TULO_CHECK(false, "unexpected pattern kind ", node_kind_name(p.kind));
  }
  return true;
}

bool CodeWalk::visit_sequence_pattern(const MatchSequence& p, PatternContext& pc) {
  int64_t star = -1;
  // Stays true for an empty sequence, which therefore returns early just like `[_, *_]`: neither
  // has anything to bind or check.
  bool only_wildcard = true;
  bool star_wildcard = false;
  for (uint32_t i = 0; i < p.patterns.size(); ++i) {
    const Pattern& sub = *p.patterns[i];
    if (sub.is<MatchStar>()) {
      // This loop only classifies the elements, so a second star is reported before any error
      // inside a sub-pattern.
      if (star >= 0) return fail_pattern("multiple starred names in sequence pattern", p.range);
      star_wildcard = is_star_wildcard(sub);
      only_wildcard = only_wildcard && star_wildcard;
      star = i;
      continue;
    }
    only_wildcard = only_wildcard && is_wildcard(sub);
  }
  if (only_wildcard) return true;
  // With `*_` the other wildcards are skipped and the limit below does not apply.
  if (star_wildcard) {
    for (const Pattern* sub : p.patterns) {
      if (sub->is<MatchStar>() || is_wildcard(*sub)) continue;
      if (!visit_subpattern(*sub, pc)) return false;
    }
    return true;
  }
  // `star` is an index and so equals the number of elements before the star: 255 are accepted, 256
  // are refused.
  if (star >= 256) return fail_pattern("too many expressions in star-unpacking sequence pattern", p.range);
  for (const Pattern* sub : p.patterns) {
    if (!visit_subpattern(*sub, pc)) return false;
  }
  return true;
}

bool CodeWalk::visit_mapping_pattern(const MatchMapping& p, PatternContext& pc) {
  // The literal keys seen so far, by hash.
  FxHashMap<uint64_t, std::vector<KeyValue>> seen;
  for (const Expr* key : p.keys) {
    if (std::optional<KeyValue> value = key_value(*key)) {
      std::vector<KeyValue>& bucket = seen[key_hash(*value)];
      // Unequal keys may share a hash, so a full bucket alone proves nothing and its members are
      // compared one by one.
      for (const KeyValue& other : bucket) {
        if (keys_equal(*value, other)) {
          // The message shows the later key as written there: `{1: a, True: b}` reports `True`.
          return fail_pattern(str_cat("mapping pattern checks duplicate key (", key_repr(*value, target_), ")"),
                              p.range);
        }
      }
      bucket.push_back(*value);
    } else if (!key->is<Attribute>()) {
      return fail_pattern("mapping pattern keys may only match literals and attribute lookups", p.range);
    }
    if (!visit_expr(*key)) return false;
  }
  // The sub-patterns wait until the keys are done, so a bad key is reported before an error in any
  // value pattern.
  for (const Pattern* sub : p.patterns) {
    if (!visit_subpattern(*sub, pc)) return false;
  }
  // The rest name is stored after the value patterns, so `{"a": x, **x}` fails on the rest name.
  return !p.rest.present() || store_capture(p.rest.text, p.range, pc);
}

bool CodeWalk::visit_class_pattern(const MatchClass& p, PatternContext& pc) {
  // As for call keywords: in order, `__debug__` refused, a repeat refused at the later one.
  const NodeList<PatternKeyword*>& keywords = p.arguments->keywords;
  auto name_of = [&](uint32_t i) { return keywords[i]->attr.text; };
  const NextOccurrence next_same(keywords.size(), name_of);
  for (uint32_t i = 0; i < keywords.size(); ++i) {
    std::string_view attr = keywords[i]->attr.text;
    if (!check_forbidden(attr, ExprContext::Store, keywords[i]->pattern->range)) return false;
    // In `C(a=1, b=2, a=3)` the first `a` finds its repeat at index 2, and the error takes the
    // range of that third pattern.
    if (next_same[i] != kNone) {
      return fail_pattern(str_cat("attribute name repeated in class pattern: ", attr),
                          keywords[next_same[i]]->pattern->range);
    }
  }
  // The class expression is visited after the attribute names and before the sub-patterns, which
  // fixes which error comes first.
  if (!visit_expr(*p.cls)) return false;
  for (const Pattern* sub : p.arguments->patterns) {
    if (!is_wildcard(*sub) && !visit_subpattern(*sub, pc)) return false;
  }
  for (const PatternKeyword* k : keywords) {
    if (!is_wildcard(*k->pattern) && !visit_subpattern(*k->pattern, pc)) return false;
  }
  return true;
}

bool CodeWalk::visit_or_pattern(const MatchOr& p, PatternContext& pc) {
  // Each alternative binds its own names; all must bind the first one's.
  PatternContext control;
  uint32_t size = p.patterns.size();
  for (uint32_t i = 0; i < size; ++i) {
    PatternContext alt;
    // A catch-all may stand only in the last alternative, and only where the whole pattern may be
    // one: `x | 1` is refused even in the last case.
    alt.allow_irrefutable = i == size - 1 && pc.allow_irrefutable;
    if (!visit_pattern(*p.patterns[i], alt)) return false;
    if (i == 0) {
      control = std::move(alt);
      continue;
    }
    // Order does not matter: `[x, y] | [y, x]` passes. A context refuses repeated names, so equal
    // counts plus containment prove that the sets are the same.
    bool same = alt.stores.size() == control.stores.size();
    for (size_t k = 0; same && k < control.stores.size(); ++k) same = alt.stored.contains(control.stores[k]);
    if (!same) return fail_pattern("alternative patterns bind different names", p.range);
  }
  // The alternatives used contexts of their own, so the shared names reach the enclosing pattern
  // only here. In `[x, (1 as x) | (2 as x)]` the alternatives agree, but `x` is already taken
  // outside.
  for (std::string_view name : control.stores) {
    if (!pc.add(name)) {
      return fail_pattern(str_cat("multiple assignments to name ", string_repr(name, target_), " in pattern"),
                          p.range);
    }
  }
  return true;
}

}  // namespace tulo::compiler::syntax
