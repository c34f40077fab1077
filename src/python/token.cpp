/*
 * Gives token kinds a readable name and finds tokens by source offset. The three lookups share one
 * binary search on the start offsets, so they need a token list sorted by range.start; on an
 * unsorted list their results would be meaningless. They return pointers or spans into the
 * caller's list and copy nothing, so the results are valid only as long as that list is.
 */
#include "python/token.h"

#include <algorithm>

namespace tulo::python {

// Kinds with one fixed spelling are shown as that spelling in backticks, while kinds whose text
// varies or is invisible get a bare word. The views refer to string literals, so callers may keep
// them.
std::string_view token_kind_display(TokenKind kind) {
  switch (kind) {
    case TokenKind::EndOfFile: return "end of file";
    case TokenKind::Name: return "name";
    case TokenKind::Int: return "int";
    case TokenKind::Float: return "float";
    case TokenKind::Complex: return "complex";
    case TokenKind::String: return "string";
    case TokenKind::FStringStart: return "FStringStart";
    case TokenKind::FStringMiddle: return "FStringMiddle";
    case TokenKind::FStringEnd: return "FStringEnd";
    case TokenKind::TStringStart: return "TStringStart";
    case TokenKind::TStringMiddle: return "TStringMiddle";
    case TokenKind::TStringEnd: return "TStringEnd";
    case TokenKind::Comment: return "comment";
    case TokenKind::Newline: return "newline";
    case TokenKind::NonLogicalNewline: return "NonLogicalNewline";
    case TokenKind::Indent: return "indent";
    case TokenKind::Dedent: return "dedent";
    case TokenKind::Unknown: return "Unknown";
    case TokenKind::Lpar: return "`(`";
    case TokenKind::Rpar: return "`)`";
    case TokenKind::Lsqb: return "`[`";
    case TokenKind::Rsqb: return "`]`";
    case TokenKind::Lbrace: return "`{`";
    case TokenKind::Rbrace: return "`}`";
    case TokenKind::Colon: return "`:`";
    case TokenKind::ColonEqual: return "`:=`";
    case TokenKind::Comma: return "`,`";
    case TokenKind::Semi: return "`;`";
    case TokenKind::Plus: return "`+`";
    case TokenKind::Minus: return "`-`";
    case TokenKind::Star: return "`*`";
    case TokenKind::Slash: return "`/`";
    case TokenKind::Vbar: return "`|`";
    case TokenKind::Amper: return "`&`";
    case TokenKind::Less: return "`<`";
    case TokenKind::Greater: return "`>`";
    case TokenKind::Equal: return "`=`";
    case TokenKind::Dot: return "`.`";
    case TokenKind::Percent: return "`%`";
    case TokenKind::EqEqual: return "`==`";
    case TokenKind::NotEqual: return "`!=`";
    case TokenKind::LessEqual: return "`<=`";
    case TokenKind::GreaterEqual: return "`>=`";
    case TokenKind::Tilde: return "`~`";
    case TokenKind::CircumFlex: return "`^`";
    case TokenKind::LeftShift: return "`<<`";
    case TokenKind::RightShift: return "`>>`";
    case TokenKind::DoubleStar: return "`**`";
    case TokenKind::DoubleSlash: return "`//`";
    case TokenKind::At: return "`@`";
    case TokenKind::Rarrow: return "`->`";
    case TokenKind::Ellipsis: return "`...`";
    case TokenKind::Exclamation: return "`!`";
    case TokenKind::PlusEqual: return "`+=`";
    case TokenKind::MinusEqual: return "`-=`";
    case TokenKind::StarEqual: return "`*=`";
    case TokenKind::SlashEqual: return "`/=`";
    case TokenKind::PercentEqual: return "`%=`";
    case TokenKind::AmperEqual: return "`&=`";
    case TokenKind::VbarEqual: return "`|=`";
    case TokenKind::CircumflexEqual: return "`^=`";
    case TokenKind::LeftShiftEqual: return "`<<=`";
    case TokenKind::RightShiftEqual: return "`>>=`";
    case TokenKind::DoubleStarEqual: return "`**=`";
    case TokenKind::DoubleSlashEqual: return "`//=`";
    case TokenKind::AtEqual: return "`@=`";
    case TokenKind::False: return "`False`";
    case TokenKind::None: return "`None`";
    case TokenKind::True: return "`True`";
    case TokenKind::And: return "`and`";
    case TokenKind::As: return "`as`";
    case TokenKind::Assert: return "`assert`";
    case TokenKind::Async: return "`async`";
    case TokenKind::Await: return "`await`";
    case TokenKind::Break: return "`break`";
    case TokenKind::Class: return "`class`";
    case TokenKind::Continue: return "`continue`";
    case TokenKind::Def: return "`def`";
    case TokenKind::Del: return "`del`";
    case TokenKind::Elif: return "`elif`";
    case TokenKind::Else: return "`else`";
    case TokenKind::Except: return "`except`";
    case TokenKind::Finally: return "`finally`";
    case TokenKind::For: return "`for`";
    case TokenKind::From: return "`from`";
    case TokenKind::Global: return "`global`";
    case TokenKind::If: return "`if`";
    case TokenKind::Import: return "`import`";
    case TokenKind::In: return "`in`";
    case TokenKind::Is: return "`is`";
    case TokenKind::Lambda: return "`lambda`";
    case TokenKind::Nonlocal: return "`nonlocal`";
    case TokenKind::Not: return "`not`";
    case TokenKind::Or: return "`or`";
    case TokenKind::Pass: return "`pass`";
    case TokenKind::Raise: return "`raise`";
    case TokenKind::Return: return "`return`";
    case TokenKind::Try: return "`try`";
    case TokenKind::While: return "`while`";
    case TokenKind::With: return "`with`";
    case TokenKind::Yield: return "`yield`";
  }
  // Only for a value that is not an enumerator; the switch has no default case.
  return "?";
}

namespace {

// Returns the first token whose start is not below the offset, or the end pointer if there is
// none. With starts 0, 4 and 9, offset 4 gives the second token, offset 5 the third, and offset 10
// the end. Among tokens with equal starts it gives the first.
const Token* lower_bound_start(std::span<const Token> tokens, uint32_t offset) {
  return std::lower_bound(tokens.data(), tokens.data() + tokens.size(), offset,
                          [](const Token& t, uint32_t o) { return t.range.start < o; });
}

}  // namespace

// When no token qualifies, the result is one past the last token and not a special null value, so
// compare it with the end of the list before reading through it.
const Token* first_token_at_or_after(std::span<const Token> tokens, uint32_t offset) {
  return lower_bound_start(tokens, offset);
}

// "Before" refers to the start only: a token covering 4 to 9 is returned for offset 6 although it
// reaches past it. Unlike first_token_at_or_after, this one returns null when nothing is found,
// including when skip_trivia rejects all the earlier tokens.
const Token* last_token_before(std::span<const Token> tokens, uint32_t offset, bool skip_trivia) {
  const Token* it = lower_bound_start(tokens, offset);
  // The search result is itself not before the offset and may be the end pointer, so the loop
  // steps back before it reads. Testing against the beginning first also covers an empty list.
  while (it != tokens.data()) {
    --it;
    if (!skip_trivia || !is_trivia(it->kind)) return it;
  }
  return nullptr;
}

// Selects by start offset, with range.end exclusive. For starts 0, 4, 6 and 10, the range 4 to 10
// gives the tokens at 4 and 6. A token that begins before the range is left out even if it
// overlaps it, and the last one selected may extend past the end.
std::span<const Token> tokens_starting_in(std::span<const Token> tokens, TextRange range) {
  const Token* first = lower_bound_start(tokens, range.start);
  const Token* last = lower_bound_start(tokens, range.end);
  // Requires range.start <= range.end. With the bounds reversed, last could lie before first, and
  // the cast would turn the negative difference into a huge count. Equal bounds give an empty
  // span.
  return std::span<const Token>(first, static_cast<size_t>(last - first));
}

}  // namespace tulo::python
