// Decoding of number and string literal tokens into their values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/python_version.h"
#include "python/ast.h"
#include "python/parse_error.h"
#include "python/token.h"

namespace tulo::python {

// Fills the value fields of `out` from the token text of an Int, Float or Complex token.
// Returns the error text when CPython refuses the literal (a decimal integer of more than 4300
// digits, a float after a raw carriage return).
std::optional<std::string> decode_number(std::string_view text, TokenKind kind,
                                         NumberLiteral& out);

// Decimal digits (underscores removed) above which CPython refuses an integer literal.
inline constexpr size_t kMaxDecimalIntegerDigits = 4300;

struct DecodeOptions {
  bool raw = false;
  bool is_bytes = false;
  // Literal text of an f-string or t-string: `{{` and `}}` stand for one brace.
  bool doubled_braces = false;
  PythonVersion target = PythonVersion::Py314;
};

struct DecodedText {
  std::string_view value;  // lone surrogates shown as U+FFFD
  std::string_view exact;  // lone surrogates kept (== value without them)
  bool has_surrogates = false;
  // A `\N{...}` escape was decoded: CPython looks its name up in the Unicode database module,
  // which it loads for that.
  bool named_escape = false;
  // An escape CPython keeps as written with a warning (a backslash before a character that
  // starts no escape, `\u`, `\U` and `\N` in bytes), or an octal escape past 0o377.
  bool invalid_escape = false;
};

// Decodes the body of a string or bytes literal (the text between its quotes, which starts at
// byte `body_offset` of the source). Bodies without escapes are returned as views of `body`
// itself; decoded texts are allocated in `arena`. Returns the error for an escape CPython
// refuses, or for non-ASCII characters in bytes.
std::optional<ParseError> decode_string_body(std::string_view body, uint32_t body_offset,
                                             const DecodeOptions& options, Arena& arena,
                                             DecodedText& out);

}  // namespace tulo::python
