// The bracket-depth limit of CPython's tokenizer, which our lexer and parser do not have by
// themselves: checked over the token stream before the parse reports anything else, since
// CPython's tokenizer reports it first.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/python_version.h"
#include "python/text_range.h"

namespace tulo::python::bracket_depth {

// The deepest bracket nesting CPython's tokenizer accepts.
inline constexpr uint32_t kMaxBracketDepth = 200;

// Whether the text holds at least 201 opening brackets (counted anywhere, strings and comments
// included), so that `check_bracket_depth` must run.
bool needs_bracket_check(std::string_view text);

// Lexes the text the way the target's tokenizer sees it and returns the range of the bracket
// that would open the 201st level, when CPython reports "too many nested parentheses" there;
// nothing when the ordinary parse is to run (also when something else goes wrong first).
// `raw_carriage_returns`: the text's "\r"s are characters (see python::Lexer).
std::optional<TextRange> check_bracket_depth(std::string_view text, PythonVersion target,
                                             bool raw_carriage_returns = false);

// Whether what directly follows the number token [number_start, number_end) is something
// CPython's tokenizer refuses there.
bool keyword_follows_number(std::string_view text, uint32_t number_start, uint32_t number_end);

}  // namespace tulo::python::bracket_depth
