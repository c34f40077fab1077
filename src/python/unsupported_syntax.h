// Syntax that the parser accepts (it reads the newest grammar for every target) but that the
// chosen target does not support: reported per target instead of failing the parse.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/python_version.h"
#include "python/text_range.h"

namespace tulo::python {

enum class UnsupportedSyntaxKind : uint8_t {
  MatchStatement,
  Walrus,
  ExceptStar,
  UnparenthesizedNamedExprInIndex,
  UnparenthesizedNamedExprInSetLiteral,
  UnparenthesizedNamedExprInSetComprehension,
  ParenthesizedKeywordArgumentName,
  StarTupleInReturn,
  StarTupleInYield,
  RelaxedDecoratorExpression,  // "Cannot use {description} outside function call arguments ..."
  RelaxedDecoratorCall,
  PositionalOnlyParameter,
  TypeParameterList,
  LazyImport,
  TypeAliasStatement,
  TypeParameterDefault,
  FStringBackslash,
  FStringComment,
  FStringLineBreak,
  FStringNestedQuote,
  ParenthesizedContextManagers,
  StarExpressionInIndex,
  StarAnnotation,
  UnpackingInListComprehension,
  UnpackingInSetComprehension,
  UnpackingInGeneratorExpression,
  DictUnpackingInDictComprehension,
  UnpackingInFor,
  UnparenthesizedExceptionTypes,
  TemplateStrings,
  UnaryPlusInLiteralPattern,
};

struct UnsupportedSyntaxChange {
  uint8_t minor;  // the 3.x release of the change
  bool removed;   // removed in it (otherwise added)
};

// The construct text of a kind ("Cannot use t-strings", ...) and its change.
std::string_view unsupported_syntax_text(UnsupportedSyntaxKind kind);
UnsupportedSyntaxChange unsupported_syntax_change(UnsupportedSyntaxKind kind);
// Whether `kind` is reported for `target` (the change lies after it, or it was removed).
bool is_unsupported_on(UnsupportedSyntaxKind kind, PythonVersion target);

struct UnsupportedSyntaxError {
  UnsupportedSyntaxKind kind;
  TextRange range;
  PythonVersion target;

  // "{} on Python {} (syntax was {})", e.g. "Cannot use t-strings on Python 3.12 (syntax was
  // added in Python 3.14)".
  std::string message() const;
};

}  // namespace tulo::python
