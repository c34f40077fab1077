// The Python source parser: one grammar (the newest, 3.15) for every target, with the syntax a
// target lacks reported per target as unsupported syntax instead of failing the parse.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/python_version.h"
#include "python/ast.h"
#include "python/parse_error.h"
#include "python/token.h"
#include "python/unsupported_syntax.h"

namespace tulo::python {

enum class ParseMode : uint8_t {
  Module = 0,
  // The text is one expression, read as if it stood inside parentheses (line breaks are free).
  ParenthesizedExpression = 1,
};

// One 32-bit word configures a parse: bits 0..7 the mode, 8..15 the major version (3), 16..23
// the minor version. The module words of the four targets are 0x000C0300 .. 0x000F0300.
struct ParseOptions {
  ParseMode mode = ParseMode::Module;
  PythonVersion target = kDefaultPythonVersion;
  // ParseResult::tokens keeps the trivia (comments, non-logical newlines) too. Off, it holds
  // the significant tokens only, the parser's own vector moved out without a copy.
  bool keep_trivia = false;
  // The text's last line has no line break in the interpreter either (see python::Lexer).
  bool last_line_unterminated = false;
  // ParseResult::line_starts is filled: the lexer notes the lines as it passes their breaks.
  bool line_starts = false;
  // The text's "\r"s are characters, as 3.12 reads those a codec decoded (see python::Lexer).
  bool raw_carriage_returns = false;

  uint32_t word() const {
    return static_cast<uint32_t>(mode) | (3u << 8) | (minor_of(target) << 16);
  }
  static std::optional<ParseOptions> from_word(uint32_t word);
};

struct ParseResult {
  ParseResult() = default;
  ParseResult(ParseResult&&) = default;
  ParseResult& operator=(ParseResult&&) = default;
  // Hands the room of `tokens` to the next parse on this thread (see take_spare_tokens).
  ~ParseResult() { release_tokens(); }
  // The same at once, for a caller done with the tokens: `tokens` is empty afterwards.
  void release_tokens();

  std::unique_ptr<AstArena> arena;
  // Module mode: never null (on errors, the statements read before the first error).
  Module* module = nullptr;
  // Expression mode: the expression, null after an error.
  Expr* expression = nullptr;
  // Every token (trivia only when ParseOptions::keep_trivia), ending with EndOfFile.
  TokenVector tokens;
  // In source order; parsing stops at the first error, so there is at most one parse error
  // (plus any lexical errors before it).
  std::vector<ParseError> errors;
  // For the target, in source order.
  std::vector<UnsupportedSyntaxError> unsupported;
  // The most brackets the lexer saw open at once (see Lexer::deepest_brackets). In a text
  // without errors, the deepest nesting of the bracket tokens.
  uint32_t deepest_brackets = 0;
  // With ParseOptions::line_starts: the start offset of every line, 0 first (as LineIndex
  // has them for a text without "\r").
  std::vector<uint32_t> line_starts;
  // With raw carriage returns: where the first string starts at one (3.12's parser fails on it
  // with a SystemError).
  std::optional<uint32_t> string_after_raw_return;

  bool ok() const { return errors.empty(); }
};

// Parses `text` (valid UTF-8, "\n" line breaks, shorter than 4 GiB).
ParseResult parse(std::string_view text, ParseOptions options);

inline ParseResult parse_module(std::string_view text, PythonVersion target) {
  return parse(text, ParseOptions{ParseMode::Module, target});
}

}  // namespace tulo::python
