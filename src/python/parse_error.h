// A parse error of a Python source: its kind (which fixes the message text) and its range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "python/text_range.h"
#include "python/token.h"

namespace tulo::python {

// Parse-error kinds, in the parser's order. The first two carry their own text.
enum class ParseErrorKind : uint8_t {
  OtherError,          // own text: an invalid construct without a fixed kind
  TooDeeplyNested,     // own text: nesting beyond the parser's bound
  ExpectedIndexOrSlice,
  EmptyGlobalNames,
  EmptyNonlocalNames,
  EmptyDeleteTargets,
  ExpectedImportNames,
  EmptyTypeParams,
  UnparenthesizedNamedExpression,
  UnparenthesizedTupleExpression,
  UnparenthesizedGeneratorExpression,
  InvalidLambdaExpression,
  InvalidYieldExpression,
  InvalidStarredExpression,
  InvalidStarPattern,
  UnderscoreTarget,
  ParamAfterVarKeywordParam,
  NonDefaultParamAfterDefaultParam,
  VarParameterWithDefault,
  InvalidAssignmentTarget,
  InvalidNamedAssignmentTarget,
  InvalidAnnotatedAssignmentTarget,
  InvalidAugmentedAssignmentTarget,
  InvalidDeleteTarget,
  PositionalAfterKeywordArgument,
  PositionalAfterKeywordUnpacking,
  UnpackedArgumentAfterKeywordUnpacking,
  IterableUnpackingInComprehension,
  SimpleStatementsOnSameLine,
  CompoundStatementOnSameLine,
  ExpectedKeywordParam,
  ExpectedRealNumber,
  ExpectedImaginaryNumber,
  ExpectedExpression,
  ExpectedToken,        // "Expected {}, found {}"
  UnexpectedIndentation,
  ExpectedAfterAsync,   // "Expected `def`, `with` or `for` to follow `async`, found {}"
  EscapeCommand,        // never produced (no escape-command mode)
  UnexpectedExpressionToken,
  FString,              // "f-string: {}" / "t-string: {}" (see FStringErrorKind)
  Lexical,              // "{}" (see LexicalErrorKind)
};

enum class LexicalErrorKind : uint8_t {
  OwnText,  // the tokenizer's own text (bad numbers, tabs, indentation depth, escapes, ...)
  UnexpectedString,
  UnterminatedString,
  UnexpectedUnicode,
  MissingUnicodeLbrace,
  MissingUnicodeRbrace,
  IndentationMismatch,
  UnexpectedToken,  // "Got unexpected token {}"
  FStringError,
  TStringError,
  NonAsciiBytes,
  LineContinuation,
  Eof,
};

enum class FStringErrorKind : uint8_t {
  UnclosedLbrace,
  InvalidConversionFlag,
  SingleRbrace,
  UnterminatedString,
  UnterminatedTripleQuotedString,
  LambdaWithoutParentheses,
  ConversionFlagNotImmediatelyAfterExclamation,
  NewlineInFormatSpec,
};

// The fixed texts.
std::string_view parse_error_kind_text(ParseErrorKind kind);  // "" for the parameterised kinds
std::string_view lexical_error_text(LexicalErrorKind kind);   // "" for OwnText / parameterised
std::string_view fstring_error_text(FStringErrorKind kind);

struct ParseError {
  // The rendered text of the error, without position.
  std::string text;
  TextRange range;
  ParseErrorKind kind = ParseErrorKind::OtherError;
  // The detail kind for Lexical (a LexicalErrorKind) and FString (an FStringErrorKind).
  uint8_t detail = 0;
  // Where the lexer or the parser met the error, which decides which of several errors is
  // reported. `range` is where CPython places it, which may lie elsewhere: CPython's tokenizer
  // reports some errors at its reading position, not at the token (an indentation at the
  // column of its last character, a bad number at the character before the one that breaks it).
  uint32_t met_at = range.start;
  // A lexical error that CPython's tokenizer raises where it reads it, outside f-strings and
  // t-strings (an unterminated string, a broken number, a bracket that closes none): after a
  // parse error the tokenizer reads on to the end of the text, and the first such error it
  // meets there is the one reported. The lexer's other errors only end that reading.
  bool replaces_parse_error = false;
  // A parse error after which CPython's tokenizer reads no further: its parser stopped at an
  // indentation or an unindent that it reports as such ("unexpected indent", "unexpected
  // unindent").
  bool ends_reading = false;

  // "{} at byte range {}..{}"
  std::string message() const;
  // The error placed where CPython reports it; it keeps the place it was met at.
  ParseError placed_at(TextRange where) && {
    range = where;
    return std::move(*this);
  }
  ParseError ending_reading() && {
    ends_reading = true;
    return std::move(*this);
  }

  static ParseError make(ParseErrorKind kind, TextRange range);
  static ParseError own_text(std::string text, TextRange range);
  static ParseError expected_token(std::string_view expected, TokenKind found, TextRange range);
  static ParseError lexical(LexicalErrorKind kind, TextRange range);
  static ParseError lexical_text(std::string text, TextRange range);
  static ParseError unexpected_token(std::string_view token_text, TextRange range);
  static ParseError fstring(FStringErrorKind kind, bool template_string, TextRange range);
  static ParseError expected_after_async(TokenKind found, TextRange range);
};

}  // namespace tulo::python
