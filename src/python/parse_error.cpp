/*
 * Maps error kinds to their message texts and builds ParseError values from them. Three lookup
 * functions hold the fixed wording, and the static builders either copy a fixed text, take one
 * from the caller or join one from parts. Each builder fills text, range, kind and detail, leaving
 * the other members to their defaults in the struct. A finished error thus owns its text and can
 * outlive the strings it was built from.
 */
#include "python/parse_error.h"

#include "common/str_cat.h"

namespace tulo::python {

// The views point at string literals, so they stay valid for the whole run. The switch has no
// default label, which lets a compiler that warns about unhandled enumerators name a newly added
// kind.
std::string_view parse_error_kind_text(ParseErrorKind kind) {
  switch (kind) {
    case ParseErrorKind::ExpectedIndexOrSlice: return "Expected index or slice expression";
    case ParseErrorKind::EmptyGlobalNames: return "Global statement must have at least one name";
    case ParseErrorKind::EmptyNonlocalNames:
      return "Nonlocal statement must have at least one name";
    case ParseErrorKind::EmptyDeleteTargets: return "Delete statement must have at least one target";
    case ParseErrorKind::ExpectedImportNames: return "Expected one or more symbol names after import";
    case ParseErrorKind::EmptyTypeParams: return "Type parameter list cannot be empty";
    case ParseErrorKind::UnparenthesizedNamedExpression:
      return "Unparenthesized named expression cannot be used here";
    case ParseErrorKind::UnparenthesizedTupleExpression:
      return "Unparenthesized tuple expression cannot be used here";
    case ParseErrorKind::UnparenthesizedGeneratorExpression:
      return "Unparenthesized generator expression cannot be used here";
    case ParseErrorKind::InvalidLambdaExpression: return "Lambda expression cannot be used here";
    case ParseErrorKind::InvalidYieldExpression: return "Yield expression cannot be used here";
    case ParseErrorKind::InvalidStarredExpression: return "Starred expression cannot be used here";
    case ParseErrorKind::InvalidStarPattern: return "Star pattern cannot be used here";
    case ParseErrorKind::UnderscoreTarget: return "cannot use '_' as a target";
    case ParseErrorKind::ParamAfterVarKeywordParam:
      return "Parameter cannot follow var-keyword parameter";
    case ParseErrorKind::NonDefaultParamAfterDefaultParam:
      return "Parameter without a default cannot follow a parameter with a default";
    case ParseErrorKind::VarParameterWithDefault:
      return "Parameter with `*` or `**` cannot have default value";
    case ParseErrorKind::InvalidAssignmentTarget: return "Invalid assignment target";
    case ParseErrorKind::InvalidNamedAssignmentTarget:
      return "Assignment expression target must be an identifier";
    case ParseErrorKind::InvalidAnnotatedAssignmentTarget:
      return "Invalid annotated assignment target";
    case ParseErrorKind::InvalidAugmentedAssignmentTarget:
      return "Invalid augmented assignment target";
    case ParseErrorKind::InvalidDeleteTarget: return "Invalid delete target";
    case ParseErrorKind::PositionalAfterKeywordArgument:
      return "Positional argument cannot follow keyword argument";
    case ParseErrorKind::PositionalAfterKeywordUnpacking:
      return "Positional argument cannot follow keyword argument unpacking";
    case ParseErrorKind::UnpackedArgumentAfterKeywordUnpacking:
      return "Iterable argument unpacking cannot follow keyword argument unpacking";
    case ParseErrorKind::IterableUnpackingInComprehension:
      return "Iterable unpacking cannot be used in a comprehension";
    case ParseErrorKind::SimpleStatementsOnSameLine:
      return "Simple statements must be separated by newlines or semicolons";
    case ParseErrorKind::CompoundStatementOnSameLine:
      return "Compound statements are not allowed on the same line as simple statements";
    case ParseErrorKind::ExpectedKeywordParam:
      return "Expected one or more keyword parameter after `*` separator";
    case ParseErrorKind::ExpectedRealNumber:
      return "Expected a real number in complex literal pattern";
    case ParseErrorKind::ExpectedImaginaryNumber:
      return "Expected an imaginary number in complex literal pattern";
    case ParseErrorKind::ExpectedExpression: return "Expected an expression";
    case ParseErrorKind::UnexpectedIndentation: return "Unexpected indentation";
    case ParseErrorKind::EscapeCommand:
      return "IPython escape commands are only allowed in `Mode::Ipython`";
    case ParseErrorKind::UnexpectedExpressionToken:
      return "Unexpected token at the end of an expression";
    // These kinds have no wording of their own: the builders below or the caller supply it. An
    // empty result therefore means that the text has to come from elsewhere, not that there is no
    // error.
    case ParseErrorKind::OtherError:
    case ParseErrorKind::TooDeeplyNested:
    case ParseErrorKind::ExpectedToken:
    case ParseErrorKind::ExpectedAfterAsync:
    case ParseErrorKind::FString:
    case ParseErrorKind::Lexical:
      return "";
  }
  // Reached only by a value that matches no enumerator, as a cast from an integer could produce.
  return "";
}

// Supplies the text for ParseError::lexical. The wording is complete as it stands, since no prefix
// is added there.
std::string_view lexical_error_text(LexicalErrorKind kind) {
  switch (kind) {
    case LexicalErrorKind::UnexpectedString: return "Got unexpected string";
    case LexicalErrorKind::UnterminatedString: return "missing closing quote in string literal";
    case LexicalErrorKind::UnexpectedUnicode: return "Got unexpected unicode";
    case LexicalErrorKind::MissingUnicodeLbrace: return "Missing `{` in Unicode escape sequence";
    case LexicalErrorKind::MissingUnicodeRbrace: return "Missing `}` in Unicode escape sequence";
    case LexicalErrorKind::IndentationMismatch:
      return "unindent does not match any outer indentation level";
    case LexicalErrorKind::NonAsciiBytes: return "bytes can only contain ASCII literal characters";
    case LexicalErrorKind::LineContinuation:
      return "Expected a newline after line continuation character";
    case LexicalErrorKind::Eof: return "unexpected EOF while parsing";
    // OwnText and UnexpectedToken get their text from lexical_text and unexpected_token. Errors
    // made by ParseError::fstring do not pass through here, as they carry the kind FString and
    // take their wording from fstring_error_text.
    case LexicalErrorKind::OwnText:
    case LexicalErrorKind::UnexpectedToken:
    case LexicalErrorKind::FStringError:
    case LexicalErrorKind::TStringError:
      return "";
  }
  return "";
}

// Each kind has a text here, without saying which sort of string it concerns; ParseError::fstring
// puts that in front.
std::string_view fstring_error_text(FStringErrorKind kind) {
  switch (kind) {
    case FStringErrorKind::UnclosedLbrace: return "expecting `}`";
    case FStringErrorKind::InvalidConversionFlag: return "invalid conversion character";
    case FStringErrorKind::SingleRbrace: return "single `}` is not allowed";
    case FStringErrorKind::UnterminatedString: return "unterminated string";
    case FStringErrorKind::UnterminatedTripleQuotedString:
      return "unterminated triple-quoted string";
    case FStringErrorKind::LambdaWithoutParentheses:
      return "lambda expressions are not allowed without parentheses";
    case FStringErrorKind::ConversionFlagNotImmediatelyAfterExclamation:
      return "conversion type must come right after the exclamation mark";
    case FStringErrorKind::NewlineInFormatSpec:
      return "newlines are not allowed in format specifiers when using single quotes";
  }
  return "";
}

// Gives the range as byte offsets, not as line and column: a range from 3 to 7 ends the message
// with "at byte range 3..7". It reads range and not met_at, so an error moved by placed_at shows
// its new place.
std::string ParseError::message() const {
  return str_cat(text, " at byte range ", range.start, "..", range.end);
}

// For kinds with a fixed text; one of the parameterised kinds would get an empty message here. The
// braces fill the first four members in declaration order, as in the other builders, so reordering
// those members means changing them all. The member met_at is not listed and starts as
// range.start: an error made for 10..14 and then placed at 12 still has 10 there.
ParseError ParseError::make(ParseErrorKind kind, TextRange range) {
  return ParseError{std::string(parse_error_kind_text(kind)), range, kind, 0};
}

// The text is taken by value and moved, so a caller passing a temporary pays for no copy. The kind
// is OtherError whatever the text says.
ParseError ParseError::own_text(std::string text, TextRange range) {
  return ParseError{std::move(text), range, ParseErrorKind::OtherError, 0};
}

// The expected part is inserted as given, with no quotes added, while the found token is spelled
// by token_kind_display. Neither is kept apart from the text, so they can't be read back from the
// error.
ParseError ParseError::expected_token(std::string_view expected, TokenKind found,
                                      TextRange range) {
  return ParseError{str_cat("Expected ", expected, ", found ", token_kind_display(found)), range,
                    ParseErrorKind::ExpectedToken, 0};
}

// The detail keeps the exact kind as a number, for example 12 for Eof. It has meaning only
// together with kind, because the same number stands for something else in an FString error.
ParseError ParseError::lexical(LexicalErrorKind kind, TextRange range) {
  return ParseError{std::string(lexical_error_text(kind)), range, ParseErrorKind::Lexical,
                    static_cast<uint8_t>(kind)};
}

// For messages that vary with the input, such as the escape errors of decode_string_body, which
// contain positions. OwnText tells a reader of detail that the wording follows no fixed kind.
ParseError ParseError::lexical_text(std::string text, TextRange range) {
  return ParseError{std::move(text), range, ParseErrorKind::Lexical,
                    static_cast<uint8_t>(LexicalErrorKind::OwnText)};
}

// The token's text is copied into the message, so the view need not live longer than this call.
ParseError ParseError::unexpected_token(std::string_view token_text, TextRange range) {
  return ParseError{str_cat("Got unexpected token ", token_text), range, ParseErrorKind::Lexical,
                    static_cast<uint8_t>(LexicalErrorKind::UnexpectedToken)};
}

// Both sorts of string give the kind FString, and the flag changes only the prefix. A single
// closing brace in a t-string reads "t-string: single `}` is not allowed", with the same detail as
// in an f-string.
ParseError ParseError::fstring(FStringErrorKind kind, bool template_string, TextRange range) {
  return ParseError{
      str_cat(template_string ? "t-string: " : "f-string: ", fstring_error_text(kind)), range,
      ParseErrorKind::FString, static_cast<uint8_t>(kind)};
}

// Has a kind of its own instead of ExpectedToken, since three keywords would be accepted at that
// place. The detail stays 0 because this kind has no finer division.
ParseError ParseError::expected_after_async(TokenKind found, TextRange range) {
  return ParseError{str_cat("Expected `def`, `with` or `for` to follow `async`, found ",
                            token_kind_display(found)),
                    range, ParseErrorKind::ExpectedAfterAsync, 0};
}

}  // namespace tulo::python
