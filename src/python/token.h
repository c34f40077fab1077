// Tokens of Python source: kind, byte range and flags.
//
// The module token stream holds every token, trivia included (`Comment`, `NonLogicalNewline`).
// f-strings and t-strings are tokenised the 3.12+ way: `FStringStart`, literal runs as
// `FStringMiddle`, replacement fields as ordinary tokens (`{`, `!`, `=`, `:`, `}` included), then
// `FStringEnd` (likewise `TString*`). Soft keywords (`match`, `case`, `_`, `type`, `lazy`) are
// `Name`s; the parser decides by context.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "python/string_flags.h"
#include "python/text_range.h"

namespace tulo::python {

enum class TokenKind : uint8_t {
  EndOfFile,
  Name,
  Int,
  Float,
  Complex,
  String,  // a plain string or bytes literal (flags tell which)
  FStringStart,
  FStringMiddle,
  FStringEnd,
  TStringStart,
  TStringMiddle,
  TStringEnd,
  Comment,
  Newline,
  NonLogicalNewline,
  Indent,
  Dedent,
  Unknown,  // one character that starts no token

  // Operators and delimiters.
  Lpar,
  Rpar,
  Lsqb,
  Rsqb,
  Lbrace,
  Rbrace,
  Colon,
  ColonEqual,
  Comma,
  Semi,
  Plus,
  Minus,
  Star,
  Slash,
  Vbar,
  Amper,
  Less,
  Greater,
  Equal,
  Dot,
  Percent,
  EqEqual,
  NotEqual,
  LessEqual,
  GreaterEqual,
  Tilde,
  CircumFlex,
  LeftShift,
  RightShift,
  DoubleStar,
  DoubleSlash,
  At,
  Rarrow,
  Ellipsis,
  Exclamation,
  PlusEqual,
  MinusEqual,
  StarEqual,
  SlashEqual,
  PercentEqual,
  AmperEqual,
  VbarEqual,
  CircumflexEqual,
  LeftShiftEqual,
  RightShiftEqual,
  DoubleStarEqual,
  DoubleSlashEqual,
  AtEqual,

  // Keywords.
  False,
  None,
  True,
  And,
  As,
  Assert,
  Async,
  Await,
  Break,
  Class,
  Continue,
  Def,
  Del,
  Elif,
  Else,
  Except,
  Finally,
  For,
  From,
  Global,
  If,
  Import,
  In,
  Is,
  Lambda,
  Nonlocal,
  Not,
  Or,
  Pass,
  Raise,
  Return,
  Try,
  While,
  With,
  Yield,
};

inline constexpr TokenKind kFirstKeyword = TokenKind::False;
inline constexpr TokenKind kLastKeyword = TokenKind::Yield;
constexpr bool is_keyword(TokenKind k) { return k >= kFirstKeyword && k <= kLastKeyword; }
constexpr bool is_trivia(TokenKind k) {
  return k == TokenKind::Comment || k == TokenKind::NonLogicalNewline;
}

// The display name used in messages: the operator or keyword in backticks ("`(`", "`def`"),
// or a description ("name", "int", "string", "newline", "indent", "end of file", ...).
std::string_view token_kind_display(TokenKind kind);

struct Token {
  TokenKind kind;
  StringFlags flags;  // for String and *Start tokens
  TextRange range;

  std::string_view text(std::string_view source) const {
    return source.substr(range.start, range.length());
  }
};
static_assert(sizeof(Token) == 12);

// An allocator whose default construction leaves an element unset: growing a vector with it
// costs no stores, for a writer that fills the room itself and trims what it did not fill.
template <class T>
struct UnsetOnGrowth {
  using value_type = T;
  UnsetOnGrowth() = default;
  template <class U>
  UnsetOnGrowth(const UnsetOnGrowth<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const UnsetOnGrowth<U>&) const noexcept { return true; }
};
// Tokens in source order. (The lexer sizes it ahead of the tokens it writes.)
using TokenVector = std::vector<Token, UnsetOnGrowth<Token>>;

// Queries over a token stream (sorted by start offset), by binary search.
// The first token that starts at or after `offset` (end() when none).
const Token* first_token_at_or_after(std::span<const Token> tokens, uint32_t offset);
// The last token that starts before `offset`, skipping trivia when asked (null when none).
const Token* last_token_before(std::span<const Token> tokens, uint32_t offset, bool skip_trivia);
// The tokens that start inside [range.start, range.end).
std::span<const Token> tokens_starting_in(std::span<const Token> tokens, TextRange range);

}  // namespace tulo::python
