/*
 * Renders a Python expression tree as source text on one line, following the forms CPython's own
 * unparser writes. The entry point builds one Unparser, whose expr() dispatches on the node kind
 * and recurses, appending to a string passed down by reference. The level argument carries the
 * weakest binding the surrounding text accepts, and a node that binds more weakly puts itself in
 * parentheses. Interpolated strings are first collected as an unquoted body and quoted once at the
 * end. Number rendering sits in free functions, and an integer with too many digits leaves an
 * error in the Unparser that replaces the finished text.
 */
#include "python/unparse.h"

#include <gmp.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "common/invariant.h"
#include "common/stack_guard.h"
#include "common/str_cat.h"
#include "python/escape.h"

namespace tulo::python {

namespace {

// Binding strength, weakest first; an expression rendered where a stronger one is expected
// gets parentheses.
enum Level : int {
  // The order is the rule here: code compares levels with `>` and writes `pr + 1` for "one step
  // stronger", so a new level must go in its exact place. kBor shares the value of kExpr, so
  // asking for kExpr lets a bare `a | b` through.
  kTuple,
  kTest,
  kOr,
  kAnd,
  kNot,
  kCmp,
  kExpr,
  kBor = kExpr,
  kBxor,
  kBand,
  kShift,
  kArith,
  kTerm,
  kFactor,
  kPower,
  kAwait,
  kAtom,
};

// Levels for binary operators only; boolean, unary and comparison operators pick theirs in expr().
Level operator_level(Operator op) {
  switch (op) {
    case Operator::Add:
    case Operator::Sub: return kArith;
    case Operator::Mult:
    case Operator::MatMult:
    case Operator::Div:
    case Operator::FloorDiv:
    case Operator::Mod: return kTerm;
    case Operator::Pow: return kPower;
    case Operator::LShift:
    case Operator::RShift: return kShift;
    case Operator::BitOr: return kBor;
    case Operator::BitXor: return kBxor;
    case Operator::BitAnd: return kBand;
  }
  return kAtom;
}

// Shortest round-trip digits and decimal exponent of a finite, non-negative double:
// value = 0.DIGITS * 10^decimal_point.
struct ShortestDigits {
  std::string digits;
  int decimal_point;
};

// The scientific form always puts one digit before the point, which makes the exponent easy to
// convert. 1234.5 prints as `1.2345e+03`, giving digits `12345` and decimal_point 4; zero prints
// as `0e+00`, giving `0` and 1.
ShortestDigits shortest_digits(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  TULO_CHECK(result.ec == std::errc(), "float formatting failed");
  std::string_view text(buffer, result.ptr - buffer);
  size_t e = text.find('e');
  ShortestDigits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, so `+03` must lose its sign or the exponent
  // would stay 0.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Scientific notation has the point after the first digit, while ShortestDigits has it before,
  // hence one more.
  out.decimal_point = exponent + 1;
  return out;
}

// Python's repr() of a float ('r' format), optionally without the ".0" of integral values
// (complex numbers are written that way).
std::string float_repr(double value, bool add_dot_zero) {
  // Infinity and NaN must leave before shortest_digits(), which expects a finite value with digits
  // and an exponent.
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (std::isnan(value)) return "nan";
  std::string out;
  // signbit() also catches negative zero, which `value < 0` would miss, so -0.0 gives `-0.0`.
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  ShortestDigits d = shortest_digits(value);
  int n = static_cast<int>(d.digits.size());
  int point = d.decimal_point;
  // Fixed notation covers values from 0.0001 (point -3) up to but not including 1e16 (point 17).
  // So 0.00001, with point -4, becomes `1e-05`, and 1e16 becomes `1e+16`.
  if (point <= -4 || point > 16) {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out.append(d.digits, 1, std::string::npos);
    }
    int exponent = point - 1;
    out += exponent < 0 ? "e-" : "e+";
    int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, as in `1e-05`.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (point <= 0) {
    // The point lies at or before the first digit. 0.5 has point 0 and needs no filler; 0.05 has
    // digits `5` and point -1, so one zero goes between.
    out += "0.";
    out.append(-point, '0');
    out += d.digits;
  } else if (point >= n) {
    // All digits lie before the point, so zeros fill the gap: 100.0 has digits `1` and point 3,
    // giving `100` and then `.0` if asked for.
    out += d.digits;
    out.append(point - n, '0');
    if (add_dot_zero) out += ".0";
  } else {
    // The point falls inside the digits: 12.5 has digits `125` and point 2, giving `12`, `.`, `5`.
    out.append(d.digits, 0, point);
    out += '.';
    out.append(d.digits, point, std::string::npos);
  }
  return out;
}

// CPython's unparser writes every `inf` of a float or complex repr as `1e309`.
std::string replace_inf(std::string text) {
  // A bare `inf` would read back as a name, whereas `1e309` overflows to infinity again. The sign
  // and a trailing `j` stay in place: `infj` becomes `1e309j`.
  for (size_t at = text.find("inf"); at != std::string::npos; at = text.find("inf", at)) {
    text.replace(at, 3, "1e309");
    at += 5;
  }
  return text;
}

class Unparser {
 public:
  // Only a view of the source is kept, so the text must outlive the Unparser.
  Unparser(std::string_view source, PythonVersion target) : source_(source), target_(target) {}

  // Appends `e` to `out`. `level` is the weakest binding that may stand there without parentheses;
  // a caller raises it to force them.
  void expr(std::string& out, const Expr& e, int level);
  std::optional<UnparseError>& error() { return error_; }

 private:
  void open_if(std::string& out, bool condition) {
    if (condition) out += '(';
  }
  void close_if(std::string& out, bool condition) {
    if (condition) out += ')';
  }
  void exprs(std::string& out, ExprList list, int level) {
    bool first = true;
    for (Expr* e : list) {
      if (!first) out += ", ";
      first = false;
      expr(out, *e, level);
    }
  }
  void number(std::string& out, const NumberLiteral& n);
  void string_literal(std::string& out, const StringLiteral& s);
  void parameters(std::string& out, const Parameters& p);
  void comprehensions(std::string& out, NodeList<Comprehension*> generators);
  void call(std::string& out, const Call& c);
  // The body of an f-string or t-string (before quoting) for a list of elements.
  void elements(std::string& body, NodeList<InterpolatedElement*> list, bool template_mode);
  void interpolation(std::string& body, const Interpolation& field, bool template_mode);
  static void append_doubling_braces(std::string& body, std::string_view text);

  std::string_view source_;
  PythonVersion target_;
  // Holds the first error met. Rendering carries on after it, so the caller must look here before
  // using the text.
  std::optional<UnparseError> error_;
};

void Unparser::expr(std::string& out, const Expr& e, int level) {
  // The recursion is as deep as the expression is nested, so the stack is checked on each entry.
  check_stack();
  switch (e.kind) {
    case NodeKind::BoolOp: {
      auto& n = e.as<BoolOp>();
      int pr = n.op == BoolOpKind::And ? kAnd : kOr;
      open_if(out, level > pr);
      bool first = true;
      for (Expr* value : n.values) {
        if (!first) out += n.op == BoolOpKind::And ? " and " : " or ";
        first = false;
        // One level up keeps a nested operation of the same kind apart: `(a and b) and c` is a
        // different tree from the flat `a and b and c`, and keeps its parentheses.
        expr(out, *value, pr + 1);
      }
      close_if(out, level > pr);
      return;
    }
    case NodeKind::NamedExpr: {
      auto& n = e.as<NamedExpr>();
      // Only a kTuple position, such as a subscript, takes the bare form: `x[y := 1]`. Everywhere
      // else the parentheses are written.
      open_if(out, level > kTuple);
      expr(out, *n.target, kAtom);
      out += " := ";
      expr(out, *n.value, kAtom);
      close_if(out, level > kTuple);
      return;
    }
    case NodeKind::BinOp: {
      auto& n = e.as<BinOp>();
      int pr = operator_level(n.op);
      bool right_assoc = n.op == Operator::Pow;
      open_if(out, level > pr);
      // The side that does not associate is asked for one level more. `a - (b - c)` keeps its
      // parentheses on the right and `(a ** b) ** c` on the left, while `a ** b ** c` needs none.
      // A unary operand of a power is weaker than kPower, so `2 ** -1` comes out as `2 ** (-1)`.
      expr(out, *n.left, pr + (right_assoc ? 1 : 0));
      out += ' ';
      out += operator_text(n.op);
      out += ' ';
      expr(out, *n.right, pr + (right_assoc ? 0 : 1));
      close_if(out, level > pr);
      return;
    }
    case NodeKind::UnaryOp: {
      auto& n = e.as<UnaryOp>();
      int pr = n.op == UnaryOpKind::Not ? kNot : kFactor;
      open_if(out, level > pr);
      out += n.op == UnaryOpKind::Not ? std::string_view("not ") : unary_op_text(n.op);
      // The operand is rendered at the operator's own level, so prefix operators stack without
      // parentheses, as in `not not x`.
      expr(out, *n.operand, pr);
      close_if(out, level > pr);
      return;
    }
    case NodeKind::Lambda: {
      auto& n = e.as<Lambda>();
      open_if(out, level > kTest);
      out += "lambda";
      if (n.parameters != nullptr) {
        // A blank only before positional parameters: `lambda x: 0`, but `lambda*a: 0`.
        if (!n.parameters->posonlyargs.empty() || !n.parameters->args.empty()) out += ' ';
        parameters(out, *n.parameters);
      }
      out += ": ";
      expr(out, *n.body, kTest);
      close_if(out, level > kTest);
      return;
    }
    case NodeKind::IfExp: {
      auto& n = e.as<IfExp>();
      open_if(out, level > kTest);
      // A conditional expression in the body or the test gets parentheses, but one after `else`
      // does not, since `a if b else c if d else e` already groups to the right.
      expr(out, *n.body, kTest + 1);
      out += " if ";
      expr(out, *n.test, kTest + 1);
      out += " else ";
      expr(out, *n.orelse, kTest);
      close_if(out, level > kTest);
      return;
    }
    case NodeKind::Dict: {
      out += '{';
      bool first = true;
      for (const DictItem& item : e.as<Dict>().items) {
        if (!first) out += ", ";
        first = false;
        if (item.key != nullptr) {
          expr(out, *item.key, kTest);
          out += ": ";
          expr(out, *item.value, kTest);
        } else {
          out += "**";
          // Unpacking takes an operand at kExpr, so a boolean operation or comparison is wrapped:
          // `{**(a or b)}`.
          expr(out, *item.value, kExpr);
        }
      }
      out += '}';
      return;
    }
    case NodeKind::Set: {
      auto& n = e.as<Set>();
      if (n.elts.empty()) {
        // `{}` would be an empty dict, so the empty set is written as the unpacking of an empty
        // tuple.
        out += "{*()}";
        return;
      }
      out += '{';
      exprs(out, n.elts, kTest);
      out += '}';
      return;
    }
    case NodeKind::ListComp: {
      auto& n = e.as<ListComp>();
      out += '[';
      expr(out, *n.elt, kTest);
      comprehensions(out, n.generators);
      out += ']';
      return;
    }
    case NodeKind::SetComp: {
      auto& n = e.as<SetComp>();
      out += '{';
      expr(out, *n.elt, kTest);
      comprehensions(out, n.generators);
      out += '}';
      return;
    }
    case NodeKind::DictComp: {
      auto& n = e.as<DictComp>();
      out += '{';
      // A null key marks an unpacking comprehension, `{**d for d in ds}`.
      if (n.key != nullptr) {
        expr(out, *n.key, kTest);
        out += ": ";
      } else {
        out += "**";
      }
      expr(out, *n.value, kTest);
      comprehensions(out, n.generators);
      out += '}';
      return;
    }
    case NodeKind::GeneratorExp: {
      auto& n = e.as<GeneratorExp>();
      // These parentheses do not depend on the level; call() relies on them for a sole generator
      // argument.
      out += '(';
      expr(out, *n.elt, kTest);
      comprehensions(out, n.generators);
      out += ')';
      return;
    }
    case NodeKind::Await: {
      open_if(out, level > kAwait);
      out += "await ";
      expr(out, *e.as<Await>().value, kAtom);
      close_if(out, level > kAwait);
      return;
    }
    case NodeKind::Yield: {
      auto& n = e.as<Yield>();
      // A yield brings its own parentheses whatever the level, so nothing around it has to add
      // them.
      if (n.value == nullptr) {
        out += "(yield)";
        return;
      }
      out += "(yield ";
      expr(out, *n.value, kTest);
      out += ')';
      return;
    }
    case NodeKind::YieldFrom: {
      out += "(yield from ";
      expr(out, *e.as<YieldFrom>().value, kTest);
      out += ')';
      return;
    }
    case NodeKind::Compare: {
      auto& n = e.as<Compare>();
      open_if(out, level > kCmp);
      // Operands sit one level above kCmp because `(a < b) < c` is not the chain `a < b < c`; a
      // nested comparison must stay wrapped.
      expr(out, *n.left, kCmp + 1);
      // The two lists run in parallel: ops[i] stands before comparators[i].
      for (uint32_t i = 0; i < n.ops.size(); ++i) {
        out += ' ';
        out += cmp_op_text(n.ops[i]);
        out += ' ';
        expr(out, *n.comparators[i], kCmp + 1);
      }
      close_if(out, level > kCmp);
      return;
    }
    case NodeKind::Call: call(out, e.as<Call>()); return;
    case NodeKind::FString: {
      // All implicitly concatenated parts merge into one body, so quoting is decided once for the
      // whole. A plain string part becomes f-string text and needs its braces doubled: `"{"
      // f"{x}"` gives the body `{{{x}`.
      std::string body;
      for (Node* part : e.as<FString>().parts) {
        if (auto* literal = part->if_is<StringPart>()) {
          append_doubling_braces(body, literal->exact_value);
        } else {
          elements(body, part->as<FStringPart>().elements, false);
        }
      }
      out += 'f';
      append_string_repr(out, body, target_);
      return;
    }
    case NodeKind::TString: {
      std::string body;
      for (TStringPart* part : e.as<TString>().parts) elements(body, part->elements, true);
      out += 't';
      append_string_repr(out, body, target_);
      return;
    }
    case NodeKind::StringLiteral: string_literal(out, e.as<StringLiteral>()); return;
    case NodeKind::BytesLiteral: append_bytes_repr(out, e.as<BytesLiteral>().value); return;
    case NodeKind::NumberLiteral: number(out, e.as<NumberLiteral>()); return;
    case NodeKind::BooleanLiteral: out += e.as<BooleanLiteral>().value ? "True" : "False"; return;
    case NodeKind::NoneLiteral: out += "None"; return;
    case NodeKind::EllipsisLiteral: out += "..."; return;
    case NodeKind::Attribute: {
      auto& n = e.as<Attribute>();
      expr(out, *n.value, kAtom);
      // `1.real` would lex as a float.
      auto* number = n.value->if_is<NumberLiteral>();
      // The blank is for integers alone, giving `1 .real`; a float already has its point or
      // exponent, as in `1.5.real`.
      out += number != nullptr && number->number_kind == NumberKind::Int ? " ." : ".";
      out += n.attr.text;
      return;
    }
    case NodeKind::Subscript: {
      auto& n = e.as<Subscript>();
      expr(out, *n.value, kAtom);
      out += '[';
      // kTuple lets a tuple index stand bare: `a[1, 2]`, not `a[(1, 2)]`.
      expr(out, *n.slice, kTuple);
      out += ']';
      return;
    }
    case NodeKind::Starred:
      out += '*';
      expr(out, *e.as<Starred>().value, kExpr);
      return;
    case NodeKind::Name: out += e.as<Name>().id; return;
    case NodeKind::List:
      out += '[';
      exprs(out, e.as<List>().elts, kTest);
      out += ']';
      return;
    case NodeKind::Tuple: {
      auto& n = e.as<Tuple>();
      if (n.elts.empty()) {
        out += "()";
        return;
      }
      open_if(out, level > kTuple);
      exprs(out, n.elts, kTest);
      // Without the comma a one-element tuple would read as its element; this holds without
      // parentheses too, as in `x[1,]`.
      if (n.elts.size() == 1) out += ',';
      close_if(out, level > kTuple);
      return;
    }
    case NodeKind::Slice: {
      auto& n = e.as<Slice>();
      // Any bound may be absent. The first colon is always written and the second only with a
      // step, so a slice with no parts is `:` and one with just a step of 2 is `::2`.
      if (n.lower != nullptr) expr(out, *n.lower, kTest);
      out += ':';
      if (n.upper != nullptr) expr(out, *n.upper, kTest);
      if (n.step != nullptr) {
        out += ':';
        expr(out, *n.step, kTest);
      }
      return;
    }
    // A node that is not an expression is a caller's mistake and fails the check.
    default: TULO_CHECK(false, "unparse_expression given a ", node_kind_name(e.kind));
  }
}

void Unparser::number(std::string& out, const NumberLiteral& n) {
  switch (n.number_kind) {
    case NumberKind::Int:
      // Integers come out in decimal whatever base they were written in, so `0xFF` becomes `255`.
      // Values flagged as big are converted from the literal's text instead of int_value.
      if (!n.is_big_int) {
        out += std::to_string(n.int_value);
        return;
      }
      {
        std::string decimal = int_literal_decimal(n.int_text);
        // The limit counts decimal digits after conversion, so a hexadecimal literal is measured
        // by its decimal length. An error already recorded is kept, which makes the reported range
        // that of the first such literal in rendering order.
        if (decimal.size() > kMaxIntStringDigits && !error_) {
          error_ = UnparseError{
              n.range, str_cat("Exceeds the limit (", kMaxIntStringDigits,
                               " digits) for integer string conversion; use "
                               "sys.set_int_max_str_digits() to increase the limit")};
        }
        out += decimal;
      }
      return;
    case NumberKind::Float: out += replace_inf(float_repr(n.float_value, true)); return;
    case NumberKind::Complex: out += replace_inf(python_imaginary_repr(n.float_value)); return;
  }
}

void Unparser::string_literal(std::string& out, const StringLiteral& s) {
  // CPython keeps a `u` prefix only when it is written in lowercase on the first part.
  if (!s.parts.empty()) {
    const StringPart& first = *s.parts[0];
    // The flag does not settle the case of the prefix, so the source byte does. The ranges must
    // therefore refer to the same text that was given as `source`; the bounds test protects the
    // lookup.
    if (first.flags.has_u_prefix() && first.range.start < source_.size() &&
        source_[first.range.start] == 'u') {
      out += 'u';
    }
  }
  append_string_repr(out, s.exact_value, target_);
}

void Unparser::parameters(std::string& out, const Parameters& p) {
  // Shared by all the groups below, so a comma appears between any two of them and none at the
  // start, whichever groups are empty.
  bool first = true;
  auto separator = [&] {
    if (!first) out += ", ";
    first = false;
  };
  auto parameter = [&](const Parameter& parameter) {
    out += parameter.name.text;
    if (parameter.annotation != nullptr) {
      out += ": ";
      expr(out, *parameter.annotation, kTest);
    }
  };
  auto with_default = [&](const ParameterWithDefault& item) {
    separator();
    parameter(*item.parameter);
    if (item.default_value != nullptr) {
      out += '=';
      expr(out, *item.default_value, kTest);
    }
  };
  for (ParameterWithDefault* item : p.posonlyargs) with_default(*item);
  // At least one parameter has been written by now, so the comma can be written directly, without
  // separator().
  if (!p.posonlyargs.empty()) out += ", /";
  for (ParameterWithDefault* item : p.args) with_default(*item);
  // Keyword-only parameters need a star before them even when no `*args` exists: `a, *, b=1`. With
  // a vararg the same star carries its name.
  if (p.vararg != nullptr || !p.kwonlyargs.empty()) {
    separator();
    out += '*';
    if (p.vararg != nullptr) parameter(*p.vararg);
  }
  for (ParameterWithDefault* item : p.kwonlyargs) with_default(*item);
  if (p.kwarg != nullptr) {
    separator();
    out += "**";
    parameter(*p.kwarg);
  }
}

void Unparser::comprehensions(std::string& out, NodeList<Comprehension*> generators) {
  for (Comprehension* clause : generators) {
    out += clause->is_async ? " async for " : " for ";
    // A tuple target stands bare: `for a, b in pairs`.
    expr(out, *clause->target, kTuple);
    out += " in ";
    // An unwrapped conditional expression here would have its `if` read as the clause's filter, so
    // the iterable and the conditions are asked for more than kTest.
    expr(out, *clause->iter, kTest + 1);
    for (Expr* condition : clause->ifs) {
      out += " if ";
      expr(out, *condition, kTest + 1);
    }
  }
}

void Unparser::call(std::string& out, const Call& c) {
  // Anything weaker than an atom is wrapped before it is called: `(a + b)(c)`, `(lambda: 0)()`.
  expr(out, *c.func, kAtom);
  const Arguments& arguments = *c.arguments;
  // A sole generator expression argument brings its own parentheses.
  if (arguments.args.size() == 1 && arguments.keywords.empty() &&
      arguments.args[0]->is<GeneratorExp>()) {
    // Gives `f(x for x in y)` with a single pair of parentheses; beside other arguments the
    // generator keeps its own pair inside the call's.
    expr(out, *arguments.args[0], kTest);
    return;
  }
  out += '(';
  bool first = true;
  for (Expr* arg : arguments.args) {
    if (!first) out += ", ";
    first = false;
    expr(out, *arg, kTest);
  }
  for (Keyword* keyword : arguments.keywords) {
    if (!first) out += ", ";
    first = false;
    // A keyword without a name is an unpacked mapping, `**kwargs`.
    if (keyword->arg.present()) {
      out += keyword->arg.text;
      out += '=';
    } else {
      out += "**";
    }
    expr(out, *keyword->value, kTest);
  }
  out += ')';
}

// Turns literal text into f-string text: `{a}` becomes `{{a}}`. Quotes and backslashes are left
// alone, as quoting happens later over the whole body.
void Unparser::append_doubling_braces(std::string& body, std::string_view text) {
  for (char c : text) {
    body += c;
    if (c == '{' || c == '}') body += c;
  }
}

void Unparser::elements(std::string& body, NodeList<InterpolatedElement*> list,
                        bool template_mode) {
  for (InterpolatedElement* element : list) {
    if (auto* literal = element->if_is<InterpolatedLiteral>()) {
      append_doubling_braces(body, literal->exact_value);
    } else {
      interpolation(body, element->as<Interpolation>(), template_mode);
    }
  }
}

void Unparser::interpolation(std::string& body, const Interpolation& field, bool template_mode) {
  // The `=` form is spelled out as literal text followed by an ordinary field: with debug text
  // `x=`, `{x=}` becomes `x={x!r}`.
  if (field.has_debug_text()) {
    append_doubling_braces(body, field.debug_value);
  }
  std::string text;
  if (template_mode) {
    // A t-string field reuses the recorded expression text instead of rendering the tree.
    text = field.expression_text;
  } else {
    // Above a test, so that lambdas, conditional expressions and tuples get parentheses.
    expr(text, *field.expression, kTest + 1);
  }
  body += '{';
  // Without the blank, a set or dict display would open with `{{`, which reads as an escaped
  // brace: `{1, 2}` becomes `{ {1, 2}}`.
  if (!text.empty() && text[0] == '{') body += ' ';
  body += text;
  switch (field.conversion) {
    case Conversion::None:
      // A debug field shows the repr only when it has neither a conversion nor a format spec, so
      // `{x=:>5}` becomes `x={x:>5}` with no `!r`.
      if (field.has_debug_text() && field.format_spec == nullptr) body += "!r";
      break;
    case Conversion::Str: body += "!s"; break;
    case Conversion::Repr: body += "!r"; break;
    case Conversion::Ascii: body += "!a"; break;
  }
  if (field.format_spec != nullptr) {
    body += ':';
    // Fields nested in a format spec are rendered from the tree, also in t-strings.
    elements(body, field.format_spec->elements, false);
  }
  body += '}';
}

}  // namespace

Result<std::string, UnparseError> unparse_expression(const Expr& expr, std::string_view source,
                                                     PythonVersion target) {
  Unparser unparser(source, target);
  std::string out;
  // Starting at kTest puts a top-level tuple or named expression in parentheses: `(1, 2)`.
  unparser.expr(out, expr, kTest);
  // Any recorded error wins and the text rendered so far is dropped.
  if (unparser.error()) return Err{std::move(*unparser.error())};
  return out;
}

std::string python_float_repr(double value) { return float_repr(value, true); }

std::string python_imaginary_repr(double imaginary) {
  // Integral values lose their `.0`, so 2.0 gives `2j`. Infinity stays `infj` here; number()
  // rewrites it.
  return float_repr(imaginary, false) + "j";
}

// Converts through GMP, so the size is not bound by a machine integer. `0xFF_FF` loses its prefix
// and underscore, is read as `FFFF` in base 16 and gives `65535`.
std::string int_literal_decimal(std::string_view literal_text) {
  int base = 10;
  if (literal_text.size() >= 2 && literal_text[0] == '0') {
    switch (literal_text[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 10) literal_text.remove_prefix(2);
  }
  std::string digits;
  digits.reserve(literal_text.size());
  for (char c : literal_text) {
    // mpz_set_str() rejects underscores, so they go first.
    if (c != '_') digits += c;
  }
  // mpz_set_str() also fails on an empty string; text without digits counts as zero.
  if (digits.empty()) digits.push_back('0');
  mpz_t value;
  mpz_init(value);
  int failed = mpz_set_str(value, digits.c_str(), base);
  TULO_CHECK(failed == 0, "integer literal text is not a number: ", literal_text);
  // mpz_sizeinbase() leaves out the sign and the terminating null, hence two more bytes.
  std::vector<char> buffer(mpz_sizeinbase(value, 10) + 2);
  mpz_get_str(buffer.data(), 10, value);
  mpz_clear(value);
  // For base 10 the size estimate may be one too large, so the string ends at the null GMP wrote,
  // not at the buffer's size.
  return std::string(buffer.data());
}

}  // namespace tulo::python
