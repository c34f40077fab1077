/*
 * Maps each syntax kind that a target Python may lack to a phrase and the 3.x release that added
 * or removed it, then answers queries and builds diagnostics from that table. The lookup in
 * `info_of` is the single source: the text, the change, the support test and the full message all
 * read it, so they cannot disagree. Nothing here keeps state, and no call has to come before
 * another. Building a message does not repeat the support test, so callers decide first whether an
 * error applies.
 */
#include "python/unsupported_syntax.h"

#include "common/str_cat.h"

namespace tulo::python {

namespace {

// The text views string literals, which live for the whole program, so it may outlast the
// `KindInfo` it was copied from.
struct KindInfo {
  std::string_view text;
  UnsupportedSyntaxChange change;
};

// The switch has no default, which lets a compiler warn when a new enumerator lacks an entry.
KindInfo info_of(UnsupportedSyntaxKind kind) {
  using K = UnsupportedSyntaxKind;
  switch (kind) {
    case K::MatchStatement: return {"Cannot use `match` statement", {10, false}};
    case K::Walrus: return {"Cannot use named assignment expression (`:=`)", {8, false}};
    case K::ExceptStar: return {"Cannot use `except*`", {11, false}};
    case K::UnparenthesizedNamedExprInIndex:
      return {"Cannot use unparenthesized assignment expression in a sequence index", {9, false}};
    case K::UnparenthesizedNamedExprInSetLiteral:
      return {"Cannot use unparenthesized assignment expression as an element in a set literal",
              {9, false}};
    case K::UnparenthesizedNamedExprInSetComprehension:
      return {"Cannot use unparenthesized assignment expression as an element in a set "
              "comprehension",
              {9, false}};
    case K::ParenthesizedKeywordArgumentName:
      // The one entry marked as removed: it is reported from 3.8 on, while the others are reported
      // below their release.
      return {"Cannot use parenthesized keyword argument name", {8, true}};
    case K::StarTupleInReturn:
      return {"Cannot use iterable unpacking in return statements", {8, false}};
    case K::StarTupleInYield:
      return {"Cannot use iterable unpacking in yield expressions", {8, false}};
    // A fragment, not a sentence: `message` places it after "Cannot use ".
    case K::RelaxedDecoratorExpression: return {"an expression", {9, false}};
    // Empty because `message` spells out the whole sentence for this kind and reads only the
    // change.
    case K::RelaxedDecoratorCall: return {"", {9, false}};
    case K::PositionalOnlyParameter:
      return {"Cannot use positional-only parameter separator", {8, false}};
    case K::TypeParameterList: return {"Cannot use type parameter lists", {12, false}};
    case K::LazyImport: return {"Cannot use `lazy` import statement", {15, false}};
    case K::TypeAliasStatement: return {"Cannot use `type` alias statement", {12, false}};
    case K::TypeParameterDefault:
      return {"Cannot set default type for a type parameter", {13, false}};
    case K::FStringBackslash:
      return {"Cannot use an escape sequence (backslash) in f-strings", {12, false}};
    case K::FStringComment: return {"Cannot use comments in f-strings", {12, false}};
    case K::FStringLineBreak:
      return {"Cannot use line breaks in non-triple-quoted f-string replacement fields",
              {12, false}};
    case K::FStringNestedQuote:
      return {"Cannot reuse outer quote character in f-strings", {12, false}};
    case K::ParenthesizedContextManagers:
      return {"Cannot use parentheses within a `with` statement", {9, false}};
    case K::StarExpressionInIndex: return {"Cannot use star expression in index", {11, false}};
    case K::StarAnnotation: return {"Cannot use star annotation", {11, false}};
    case K::UnpackingInListComprehension:
      return {"Cannot use iterable unpacking in a list comprehension", {15, false}};
    case K::UnpackingInSetComprehension:
      return {"Cannot use iterable unpacking in a set comprehension", {15, false}};
    case K::UnpackingInGeneratorExpression:
      return {"Cannot use iterable unpacking in a generator expression", {15, false}};
    case K::DictUnpackingInDictComprehension:
      return {"Cannot use dictionary unpacking in a dict comprehension", {15, false}};
    case K::UnpackingInFor:
      return {"Cannot use iterable unpacking in `for` statements", {9, false}};
    case K::UnparenthesizedExceptionTypes:
      return {"Multiple exception types must be parenthesized", {14, false}};
    case K::TemplateStrings: return {"Cannot use t-strings", {14, false}};
    case K::UnaryPlusInLiteralPattern:
      return {"Unary '+' is not allowed in a literal pattern", {15, false}};
  }
  // Reached only for a value outside the enumerators. With minor 0 and not removed,
  // `is_unsupported_on` answers false for it, as no minor version is below 0.
  return {"", {0, false}};
}

std::string change_text(UnsupportedSyntaxChange change) {
  // `minor` is a `uint8_t`, a character type on common platforms, so it is widened to be written
  // as a number: {14, false} gives "added in Python 3.14".
  return str_cat(change.removed ? "removed in Python 3." : "added in Python 3.",
                 static_cast<uint32_t>(change.minor));
}

}  // namespace

std::string_view unsupported_syntax_text(UnsupportedSyntaxKind kind) { return info_of(kind).text; }

UnsupportedSyntaxChange unsupported_syntax_change(UnsupportedSyntaxKind kind) {
  return info_of(kind).change;
}

bool is_unsupported_on(UnsupportedSyntaxKind kind, PythonVersion target) {
  UnsupportedSyntaxChange change = info_of(kind).change;
  // The release of the change belongs to the new behaviour on both sides. `Walrus` {8, false} is
  // reported for 3.7 but not for 3.8; {8, true} is reported for 3.8 but not for 3.7.
  return change.removed ? minor_of(target) >= change.minor : minor_of(target) < change.minor;
}

std::string UnsupportedSyntaxError::message() const {
  KindInfo info = info_of(kind);
  std::string_view version = version_text(target);
  // Only the two decorator kinds need their own wording; a new kind whose text reads well before "
  // on Python 3.x" needs just a table entry.
  switch (kind) {
    case UnsupportedSyntaxKind::RelaxedDecoratorExpression:
      // For target 3.8 this reads "Cannot use an expression outside function call arguments in a
      // decorator on Python 3.8 (syntax was added in Python 3.9)".
      return str_cat("Cannot use ", info.text,
                     " outside function call arguments in a decorator on Python ", version,
                     " (syntax was ", change_text(info.change), ")");
    case UnsupportedSyntaxKind::RelaxedDecoratorCall:
      return str_cat("Cannot use a call expression in a decorator on Python ", version,
                     " unless it is the top-level expression or it occurs in the argument list "
                     "of a top-level call expression (relaxed decorator syntax was ",
                     change_text(info.change), ")");
    default:
      return str_cat(info.text, " on Python ", version, " (syntax was ", change_text(info.change),
                     ")");
  }
}

}  // namespace tulo::python
