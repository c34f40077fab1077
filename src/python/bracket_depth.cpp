/*
 * Finds the first opening bracket that would nest deeper than kMaxBracketDepth, unless the scan
 * meets another error before it. A cheap byte count tells whether the limit can be exceeded at
 * all; the full check then lexes the text and matches brackets on a fixed-size stack. An empty
 * result therefore means either that the depth is fine or that something else stopped the scan,
 * not that the source is valid.
 */
#include "python/bracket_depth.h"

#include <algorithm>
#include <string>

#include "common/invariant.h"
#include "python/lexer.h"
#include "python/parser.h"
#include "target/changes.h"

namespace tulo::python::bracket_depth {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_identifier_byte(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// 3.12 and 3.13 do not know t-strings: their tokenizers see `t"..."` as a name and a string,
// whose braces do not nest. Disguise the prefix so that our lexer sees the same.
std::string disguise_template_prefixes(std::string_view text) {
  // One byte replaces one byte, so token ranges from the copy still index the original text.
  std::string copy(text);
  const size_t n = copy.size();
  for (size_t i = 0; i < n; ++i) {
    char c = copy[i];
    if (c != 't' && c != 'T') continue;
    if (i + 1 >= n) break;
    char next = copy[i + 1];
    bool quote = next == '"' || next == '\'';
    bool raw_quote = (next == 'r' || next == 'R') && i + 2 < n &&
                     (copy[i + 2] == '"' || copy[i + 2] == '\'');
    if (quote || raw_quote) copy[i] = 'z';
  }
  return copy;
}

}  // namespace

// Closers are ignored and brackets in strings and comments count too, so true means only that the
// depth might be exceeded, while false rules it out.
bool needs_bracket_check(std::string_view text) {
  uint32_t count = 0;
  for (char c : text) {
    if (c == '(' || c == '[' || c == '{') {
      if (++count > kMaxBracketDepth) return true;
    }
  }
  return false;
}

// Returns true when the bytes touching a number make it malformed. `1if` and `1or ` give false,
// `1abc` and `1_` give true.
bool keyword_follows_number(std::string_view text, uint32_t number_start, uint32_t number_end) {
  TULO_CHECK(number_start <= number_end && number_end <= text.size(),
             "number token lies outside the source text");
  if (number_end >= text.size()) return false;
  char c = text[number_end];
  // A digit can remain after a binary or octal token: if `0b1` ends before the 2 in `0b12`, the
  // result is true.
  if (c >= '0' && c <= '9') {
    std::string_view number = text.substr(number_start, number_end - number_start);
    return number.size() >= 2 && number[0] == '0' &&
           (number[1] == 'b' || number[1] == 'B' || number[1] == 'o' || number[1] == 'O');
  }
  if (!is_ascii_letter(c) && c != '_') return false;
  std::string_view rest = text.substr(number_end);
  if (rest.size() < 2) return true;
  // These three match as bare prefixes, so `1input` passes too; the words below must end at a
  // non-identifier byte, so `1orx` gives true.
  if (rest.starts_with("if") || rest.starts_with("in") || rest.starts_with("is")) return false;
  for (std::string_view word : {"and", "else", "for", "not", "or"}) {
    if (rest.starts_with(word)) {
      if (rest.size() == word.size() || !is_identifier_byte(rest[word.size()])) return false;
    }
  }
  return true;
}

std::optional<TextRange> check_bracket_depth(std::string_view text, PythonVersion target, bool raw_carriage_returns) {
  // Declared outside the branch because lexed may view it for the whole scan.
  std::string disguised;
  std::string_view lexed = text;
  if (!target::has_template_strings(target)) {
    disguised = disguise_template_prefixes(text);
    lexed = disguised;
  }
  Lexer lexer(lexed, target, false, false, raw_carriage_returns);
  TokenKind stack[kMaxBracketDepth];
  uint32_t depth = 0;
  bool indent_seen = false;
  for (;;) {
    Token token = lexer.next();
    switch (token.kind) {
      case TokenKind::Int:
      case TokenKind::Float:
      case TokenKind::Complex:
        if (keyword_follows_number(text, token.range.start, token.range.end)) return std::nullopt;
        break;
      case TokenKind::String:
        if (token.flags.is_unterminated()) return std::nullopt;
        break;
      case TokenKind::Indent:
        indent_seen = true;
        break;
      case TokenKind::Lpar:
      case TokenKind::Lsqb:
      case TokenKind::Lbrace:
        // Testing before the push keeps the write inside the array and reports the bracket that
        // would be number kMaxBracketDepth + 1.
        if (depth == kMaxBracketDepth) {
          if (!indent_seen) return token.range;
          // An unexpected indent before the bracket is the error the parser reports first.
          ParseResult prefix = parse(text.substr(0, token.range.start), ParseOptions{ParseMode::Module, target});
          if (!prefix.errors.empty() && prefix.errors[0].kind == ParseErrorKind::UnexpectedIndentation &&
              prefix.errors[0].met_at < token.range.start) {
            return std::nullopt;
          }
          return token.range;
        }
        stack[depth++] = token.kind;
        break;
      case TokenKind::Rpar:
      case TokenKind::Rsqb:
      case TokenKind::Rbrace: {
        TokenKind open = token.kind == TokenKind::Rpar   ? TokenKind::Lpar
                         : token.kind == TokenKind::Rsqb ? TokenKind::Lsqb
                                                         : TokenKind::Lbrace;
        // A stray or mismatched closer is an earlier error, so the scan yields to it.
        if (depth == 0 || stack[depth - 1] != open) return std::nullopt;
        --depth;
        break;
      }
      case TokenKind::Unknown: {
        std::string_view t = text.substr(token.range.start, token.range.length());
        // These three characters do not end the scan; other unknown tokens do.
        if (t != "$" && t != "?" && t != "`") return std::nullopt;
        break;
      }
      case TokenKind::EndOfFile:
        // Brackets still open here are not reported.
        return std::nullopt;
      default:
        break;
    }
  }
}

}  // namespace tulo::python::bracket_depth
