#include "python/lexer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/str_cat.h"
#include "python/unicode.h"
#include "target/changes.h"

namespace tulo::python {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII letters, digits and '_', the bytes an identifier continues with on its common path.
constexpr std::array<bool, 256> kAsciiNameChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return table;
}();
// What the first byte of a token (after white space) can start: the dispatch of `lex_regular`.
enum class Lead : uint8_t { Other, Space, Newline, Hash, Name, Digit, Dot, Quote, Backslash, End };
constexpr std::array<Lead, 256> kLeads = [] {
  std::array<Lead, 256> table{};
  for (int c = 0; c < 256; ++c) {
    Lead lead = Lead::Other;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80) {
      lead = Lead::Name;
    } else if (c >= '0' && c <= '9') {
      lead = Lead::Digit;
    } else if (c == ' ' || c == '\t' || c == '\f') {
      lead = Lead::Space;
    } else if (c == '\n') {
      lead = Lead::Newline;
    } else if (c == '#') {
      lead = Lead::Hash;
    } else if (c == '.') {
      lead = Lead::Dot;
    } else if (c == '"' || c == '\'') {
      lead = Lead::Quote;
    } else if (c == '\\') {
      lead = Lead::Backslash;
    }
    table[c] = lead;
  }
  return table;
}();

// The bytes after a run of ASCII name characters that may make it something else than a
// name: a non-ASCII character continues it, a quote may make it a string prefix.
constexpr std::array<bool, 256> kNameStops = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = c >= 0x80 || c == '"' || c == '\'';
  return table;
}();

// What a byte starts in the loop of `lex_plain`: from Name on, a token; Slow sends it to
// `lex_token` (line continuations, non-ASCII names, characters that start no token).
// The commonest operators have their own: Comma, Dot, Colon and Equal.
enum class Plain : uint8_t {
  Slow, Space, Newline, Hash, Name, Digit, Quote, Open, Close, Comma, Dot, Colon, Equal, Operator
};
constexpr std::array<Plain, 256> kPlain = [] {
  std::array<Plain, 256> table{};
  for (int c = 0; c < 256; ++c) {
    Plain plain = Plain::Slow;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      plain = Plain::Name;
    } else if (c >= '0' && c <= '9') {
      plain = Plain::Digit;
    } else if (c == ' ' || c == '\t' || c == '\f') {
      plain = Plain::Space;
    } else if (c == '\n') {
      plain = Plain::Newline;
    } else if (c == '#') {
      plain = Plain::Hash;
    } else if (c == '"' || c == '\'') {
      plain = Plain::Quote;
    } else if (c == '(' || c == '[' || c == '{') {
      plain = Plain::Open;
    } else if (c == ')' || c == ']' || c == '}') {
      plain = Plain::Close;
    } else if (c == ',') {
      plain = Plain::Comma;
    } else if (c == '.') {
      plain = Plain::Dot;
    } else if (c == ':') {
      plain = Plain::Colon;
    } else if (c == '=') {
      plain = Plain::Equal;
    } else if (c != 0 && std::string_view(";+-*/|&^%@~<>!").find(static_cast<char>(c)) != std::string_view::npos) {
      plain = Plain::Operator;
    }
    table[c] = plain;
  }
  return table;
}();
// The kind of a bracket character.
constexpr TokenKind bracket_kind(char c) {
  switch (c) {
    case '(': return TokenKind::Lpar;
    case '[': return TokenKind::Lsqb;
    case '{': return TokenKind::Lbrace;
    case ')': return TokenKind::Rpar;
    case ']': return TokenKind::Rsqb;
    default: return TokenKind::Rbrace;
  }
}

#if defined(__SSE2__)
// The bytes of the sixteen at `p` that are no ASCII name character, as bits: letters (folded
// to lower case), digits and '_', each by one signed comparison after shifting its range to
// the bottom of int8.
[[gnu::always_inline]] inline unsigned non_name_bytes(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i letters = _mm_cmplt_epi8(_mm_add_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)),
                                                      _mm_set1_epi8(static_cast<char>(128 - 'a'))),
                                         _mm_set1_epi8(static_cast<char>(-128 + 26)));
  const __m128i digits = _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(128 - '0'))),
                                        _mm_set1_epi8(static_cast<char>(-128 + 10)));
  const __m128i name = _mm_or_si128(_mm_or_si128(letters, digits), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
  return ~static_cast<unsigned>(_mm_movemask_epi8(name)) & 0xFFFFu;
}
#endif

// The end of the run of ASCII name characters that starts at `p`, for runs longer than the
// first probe of `skip_ascii_name_chars`.
[[gnu::noinline]] const char* skip_long_ascii_name_chars(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    if (unsigned other = non_name_bytes(p); other != 0) return p + __builtin_ctz(other);
    p += 16;
  }
#endif
  while (p < end && kAsciiNameChars[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The end of the run of ASCII name characters that starts at `p`: one probe of sixteen bytes
// finds nearly every name's end.
inline const char* skip_ascii_name_chars(const char* p, const char* end) {
#if defined(__SSE2__)
  if (end - p >= 16) {
    if (unsigned other = non_name_bytes(p); other != 0) return p + __builtin_ctz(other);
    return skip_long_ascii_name_chars(p + 16, end);
  }
#endif
  while (p < end && kAsciiNameChars[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The end of the run of spaces that starts at `p`.
inline const char* skip_spaces(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, space))) & 0xFFFFu;
    if (other != 0) return p + __builtin_ctz(other);
    p += 16;
  }
#endif
  while (p < end && *p == ' ') ++p;
  return p;
}

// The first quote `quote`, backslash or line break at or after `p` (`end` when none).
inline const char* find_string_stop(const char* p, const char* end, char quote) {
#if defined(__SSE2__)
  const __m128i quotes = _mm_set1_epi8(quote);
  const __m128i backslashes = _mm_set1_epi8('\\');
  const __m128i newlines = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quotes), _mm_cmpeq_epi8(v, backslashes)),
                                 _mm_cmpeq_epi8(v, newlines));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && *p != quote && *p != '\\' && *p != '\n') ++p;
  return p;
}

// The bases a byte is a digit of, as bits.
constexpr uint8_t kBinaryDigit = 1, kOctalDigit = 2, kHexDigit = 4;
constexpr std::array<uint8_t, 256> kRadixDigits = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    uint8_t bits = 0;
    if (c == '0' || c == '1') bits |= kBinaryDigit;
    if (c >= '0' && c <= '7') bits |= kOctalDigit;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= kHexDigit;
    table[c] = bits;
  }
  return table;
}();

// CPython's "potential identifier character": ASCII letters, digits, '_' and every non-ASCII byte.
bool is_potential_identifier_char(char c) {
  return is_ascii_letter(c) || is_digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

struct KeywordEntry {
  std::string_view text;
  TokenKind kind;
};

constexpr KeywordEntry kKeywords[] = {
    {"False", TokenKind::False},     {"None", TokenKind::None},
    {"True", TokenKind::True},       {"and", TokenKind::And},
    {"as", TokenKind::As},           {"assert", TokenKind::Assert},
    {"async", TokenKind::Async},     {"await", TokenKind::Await},
    {"break", TokenKind::Break},     {"class", TokenKind::Class},
    {"continue", TokenKind::Continue}, {"def", TokenKind::Def},
    {"del", TokenKind::Del},         {"elif", TokenKind::Elif},
    {"else", TokenKind::Else},       {"except", TokenKind::Except},
    {"finally", TokenKind::Finally}, {"for", TokenKind::For},
    {"from", TokenKind::From},       {"global", TokenKind::Global},
    {"if", TokenKind::If},           {"import", TokenKind::Import},
    {"in", TokenKind::In},           {"is", TokenKind::Is},
    {"lambda", TokenKind::Lambda},   {"nonlocal", TokenKind::Nonlocal},
    {"not", TokenKind::Not},         {"or", TokenKind::Or},
    {"pass", TokenKind::Pass},       {"raise", TokenKind::Raise},
    {"return", TokenKind::Return},   {"try", TokenKind::Try},
    {"while", TokenKind::While},     {"with", TokenKind::With},
    {"yield", TokenKind::Yield},
};

// Keywords by a perfect hash of length, first and last character: one table probe and one
// comparison per name instead of a scan of the keyword list.
constexpr uint32_t keyword_slot(char first, char last, size_t length) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(first)) +
          static_cast<uint32_t>(static_cast<unsigned char>(last)) * 11 + static_cast<uint32_t>(length)) &
         127;
}

struct KeywordTable {
  uint8_t entry[128] = {};  // index into kKeywords + 1, 0 for none
};

constexpr KeywordTable make_keyword_table() {
  KeywordTable table;
  for (size_t i = 0; i < std::size(kKeywords); ++i) {
    std::string_view text = kKeywords[i].text;
    uint32_t slot = keyword_slot(text.front(), text.back(), text.size());
    if (table.entry[slot] != 0) throw "two keywords share a slot";
    table.entry[slot] = static_cast<uint8_t>(i + 1);
  }
  return table;
}

constexpr KeywordTable kKeywordTable = make_keyword_table();

// Each keyword's bytes as a little-endian word (no keyword is longer than eight bytes).
constexpr std::array<uint64_t, std::size(kKeywords)> kKeywordWords = [] {
  std::array<uint64_t, std::size(kKeywords)> words{};
  for (size_t i = 0; i < std::size(kKeywords); ++i) {
    for (size_t k = 0; k < kKeywords[i].text.size(); ++k) {
      words[i] |= uint64_t{static_cast<unsigned char>(kKeywords[i].text[k])} << (8 * k);
    }
  }
  return words;
}();

// Per first byte, the lengths (as bits) of the keywords that start with it: most names are
// told apart from every keyword by this one look. (A name of 32 bytes or more is looked up by
// its length modulo 32, and told apart by the keyword's length.)
constexpr std::array<uint32_t, 256> kKeywordLengths = [] {
  std::array<uint32_t, 256> table{};
  for (const KeywordEntry& keyword : kKeywords) {
    table[static_cast<unsigned char>(keyword.text.front())] |= 1u << keyword.text.size();
  }
  return table;
}();

// The keyword spelled by the `length` bytes at `word`, else Name. `end` bounds the text.
inline TokenKind keyword_or_name(const char* word, size_t length, const char* end) {
  if (((kKeywordLengths[static_cast<unsigned char>(word[0])] >> (length & 31)) & 1) == 0) {
    return TokenKind::Name;
  }
  uint8_t entry = kKeywordTable.entry[keyword_slot(word[0], word[length - 1], length)];
  if (entry == 0) return TokenKind::Name;
  const KeywordEntry& keyword = kKeywords[entry - 1];
  if (keyword.text.size() != length) return TokenKind::Name;
  if constexpr (std::endian::native == std::endian::little) {
    if (end - word >= 8) {
      // One load and one comparison; the bytes after the name are masked off.
      uint64_t bytes;
      std::memcpy(&bytes, word, 8);
      if (length < 8) bytes &= (uint64_t{1} << (8 * length)) - 1;
      return bytes == kKeywordWords[entry - 1] ? keyword.kind : TokenKind::Name;
    }
  }
  return std::memcmp(word, keyword.text.data(), length) == 0 ? keyword.kind : TokenKind::Name;
}

TokenKind closing_of(TokenKind open) {
  switch (open) {
    case TokenKind::Lpar: return TokenKind::Rpar;
    case TokenKind::Lsqb: return TokenKind::Rsqb;
    default: return TokenKind::Rbrace;
  }
}

char bracket_char(TokenKind kind) {
  switch (kind) {
    case TokenKind::Lpar: return '(';
    case TokenKind::Lsqb: return '[';
    case TokenKind::Lbrace: return '{';
    case TokenKind::Rpar: return ')';
    case TokenKind::Rsqb: return ']';
    default: return '}';
  }
}

// Length of the UTF-8 sequence that starts with byte `b`.
uint32_t utf8_length(char b) {
  auto u = static_cast<unsigned char>(b);
  return u < 0x80 ? 1 : u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : 2;
}

// `single`, or `with_equal` (two characters) when `next` is '='.
[[gnu::always_inline]] inline void single_or_equal(char next, TokenKind single, TokenKind with_equal, TokenKind& kind,
                                                   uint32_t& length) {
  if (next == '=') {
    kind = with_equal;
    length = 2;
  } else {
    kind = single;
  }
}

// `doubled` (two characters), or `with_equal` (three) when `next` is '='.
[[gnu::always_inline]] inline void doubled_or_equal(char next, TokenKind doubled, TokenKind with_equal,
                                                    TokenKind& kind, uint32_t& length) {
  if (next == '=') {
    kind = with_equal;
    length = 3;
  } else {
    kind = doubled;
    length = 2;
  }
}

// The operator or delimiter that starts at `p` (not a bracket; any character that starts no
// token gives Unknown): its kind, and its length in bytes. `end` bounds the text.
[[gnu::always_inline]] inline uint32_t operator_at(const char* p, const char* end, TokenKind& kind) {
  // The characters after the first, read only by the operators that have longer forms.
  auto ahead = [p, end](ptrdiff_t n) { return end - p > n ? p[n] : '\0'; };
  uint32_t length = 1;
  switch (*p) {
    case ',': kind = TokenKind::Comma; break;
    case '.':
      if (ahead(1) == '.' && ahead(2) == '.') {
        kind = TokenKind::Ellipsis;
        length = 3;
      } else {
        kind = TokenKind::Dot;
      }
      break;
    case ':':
      single_or_equal(ahead(1), TokenKind::Colon, TokenKind::ColonEqual, kind, length);
      break;
    case '=':
      single_or_equal(ahead(1), TokenKind::Equal, TokenKind::EqEqual, kind, length);
      break;
    case ';': kind = TokenKind::Semi; break;
    case '+':
      single_or_equal(ahead(1), TokenKind::Plus, TokenKind::PlusEqual, kind, length);
      break;
    case '-': {
      char c1 = ahead(1);
      if (c1 == '=' || c1 == '>') {
        kind = c1 == '=' ? TokenKind::MinusEqual : TokenKind::Rarrow;
        length = 2;
      } else {
        kind = TokenKind::Minus;
      }
      break;
    }
    case '*':
      if (ahead(1) == '*') {
        doubled_or_equal(ahead(2), TokenKind::DoubleStar, TokenKind::DoubleStarEqual, kind, length);
        break;
      }
      single_or_equal(ahead(1), TokenKind::Star, TokenKind::StarEqual, kind, length);
      break;
    case '/':
      if (ahead(1) == '/') {
        doubled_or_equal(ahead(2), TokenKind::DoubleSlash, TokenKind::DoubleSlashEqual, kind, length);
        break;
      }
      single_or_equal(ahead(1), TokenKind::Slash, TokenKind::SlashEqual, kind, length);
      break;
    case '|':
      single_or_equal(ahead(1), TokenKind::Vbar, TokenKind::VbarEqual, kind, length);
      break;
    case '&':
      single_or_equal(ahead(1), TokenKind::Amper, TokenKind::AmperEqual, kind, length);
      break;
    case '^':
      single_or_equal(ahead(1), TokenKind::CircumFlex, TokenKind::CircumflexEqual, kind, length);
      break;
    case '%':
      single_or_equal(ahead(1), TokenKind::Percent, TokenKind::PercentEqual, kind, length);
      break;
    case '@':
      single_or_equal(ahead(1), TokenKind::At, TokenKind::AtEqual, kind, length);
      break;
    case '~': kind = TokenKind::Tilde; break;
    case '<': {
      char c1 = ahead(1);
      if (c1 == '<') {
        doubled_or_equal(ahead(2), TokenKind::LeftShift, TokenKind::LeftShiftEqual, kind, length);
      } else if (c1 == '>') {
        // "<>" is one token, as in CPython's tokenizer; the parser accepts it only in Barry mode.
        kind = TokenKind::NotEqual;
        length = 2;
      } else if (c1 == '=') {
        kind = TokenKind::LessEqual;
        length = 2;
      } else {
        kind = TokenKind::Less;
      }
      break;
    }
    case '>':
      if (ahead(1) == '>') {
        doubled_or_equal(ahead(2), TokenKind::RightShift, TokenKind::RightShiftEqual, kind, length);
        break;
      }
      single_or_equal(ahead(1), TokenKind::Greater, TokenKind::GreaterEqual, kind, length);
      break;
    case '!':
      single_or_equal(ahead(1), TokenKind::Exclamation, TokenKind::NotEqual, kind, length);
      break;
    default:
      // A character that starts no token ($, ?, `, control characters, ...).
      kind = TokenKind::Unknown;
      break;
  }
  return length;
}

}  // namespace

Lexer::Lexer(std::string_view text, PythonVersion target, bool parenthesized, bool last_line_unterminated,
             bool raw_carriage_returns)
    : text_(text.data()), size_(static_cast<uint32_t>(text.size())), target_(target) {
  raw_end_ =
      last_line_unterminated && target::ends_unterminated_last_line_raw(target) && !text.empty() && text.back() != '\n';
  raw_returns_ = raw_carriage_returns;
  if (target::refuses_incompatible_string_prefixes(target)) longest_prefix_ = 5;
  for (uint32_t i = size_; i > 0; --i) {
    if (text_[i - 1] == '\n') {
      lines_end_ = i;
      break;
    }
  }
  brackets_.reserve(16);
  indents_.push_back(0);
  alt_indents_.push_back(0);
  if (parenthesized) {
    brackets_.push_back(TokenKind::Lpar);
    base_brackets_ = 1;
  }
}

void Lexer::line_starts_in(uint32_t from, uint32_t to) {
  if (line_starts_ == nullptr) return;
  const char* p = text_ + from;
  const char* const end = text_ + to;
  while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
    p = static_cast<const char*>(nl) + 1;
    line_starts_at(static_cast<uint32_t>(p - text_));
  }
}

void Lexer::record_line_starts(std::vector<uint32_t>* starts) {
  finish_line_starts();
  line_starts_ = starts;
  starts_next_ = starts_end_ = starts->data() + starts->size();
}

void Lexer::grow_line_starts() {
  // Some hundred lines at a time: a small clear of memory each (the vector's capacity grows as
  // it does for appends).
  constexpr size_t kStep = 256;
  const auto used = static_cast<size_t>(starts_next_ - line_starts_->data());
  line_starts_->resize(used + kStep);
  starts_next_ = line_starts_->data() + used;
  starts_end_ = line_starts_->data() + line_starts_->size();
}

void Lexer::finish_line_starts() {
  if (line_starts_ == nullptr) return;
  line_starts_->resize(static_cast<size_t>(starts_next_ - line_starts_->data()));
  line_starts_ = nullptr;
  starts_next_ = starts_end_ = nullptr;
}

void Lexer::error(LexicalErrorKind kind, uint32_t start, uint32_t end) {
  errors_.push_back(ParseError::lexical(kind, TextRange{start, end}));
}

void Lexer::error_text(std::string text, uint32_t start, uint32_t end) {
  errors_.push_back(ParseError::lexical_text(std::move(text), TextRange{start, end}));
}

void Lexer::fstring_error(FStringErrorKind kind, bool is_template, uint32_t start, uint32_t end) {
  errors_.push_back(ParseError::fstring(kind, is_template, TextRange{start, end}));
}

void Lexer::continuation_error(LexicalErrorKind kind, uint32_t backslash, uint32_t end) {
  const uint32_t after = backslash + 1;
  const uint32_t character_end = after < size_ ? std::min(size_, after + utf8_length(text_[after])) : after;
  errors_.push_back(ParseError::lexical(kind, TextRange{backslash, end})
                        .placed_at(TextRange{after, kind == LexicalErrorKind::Eof ? after : character_end}));
}

void Lexer::number_error(std::string text, uint32_t start, uint32_t stop) {
  errors_.push_back(ParseError::lexical_text(std::move(text), TextRange{start, stop})
                        .placed_at(TextRange{stop - 1, stop - 1}));
  raised_by_tokenizer();
}

bool Lexer::stopped_at_unterminated_string(uint32_t from) {
  if (unterminated_strings_.empty() || unterminated_strings_.back() < from) return false;
  errors_.pop_back();
  return true;
}

bool Lexer::in_field_top_level() const {
  return !modes_.empty() && modes_.back().kind == ModeKind::Field &&
         brackets_.size() == modes_.back().bracket_depth;
}

[[gnu::always_inline]] inline Token Lexer::next_token() {
  for (;;) {
    if (!plain_) {
      if (pending_dedents_ > 0) {
        --pending_dedents_;
        return Token{TokenKind::Dedent, StringFlags(), TextRange{dedent_position_, dedent_position_}};
      }
      if (emitted_eof_) return Token{TokenKind::EndOfFile, StringFlags(), TextRange{size_, size_}};
      if (!modes_.empty()) {
        ModeKind kind = modes_.back().kind;
        if (kind == ModeKind::Literal) return lex_literal_mode();
        if (kind == ModeKind::FormatSpec) return lex_format_spec_mode();
      }
      if (at_line_start_) {
        if (brackets_.empty()) {
          Token token;
          if (lex_indentation(token)) return token;
          if (pending_dedents_ > 0) continue;
        } else {
          // A continuation line inside brackets: no indentation, and its line break is not
          // logical anyway.
          at_line_start_ = false;
        }
      }
      // Nothing pending and not at a line start: so until a token changes that.
      plain_ = modes_.empty();
    }
    Token token = lex_token();
    if (token.kind == TokenKind::EndOfFile && pending_dedents_ > 0) continue;
    return token;
  }
}

Token Lexer::next() { return next_token(); }

void Lexer::tokenize(TokenVector& significant, TokenVector* all) {
  if (all != nullptr || raw_returns_) {
    // Token by token (raw carriage returns take the general path: the runs below read a
    // comment to its line's end).
    for (;;) {
      Token t = next_token();
      if (all != nullptr) all->push_back(t);
      if (!is_trivia(t.kind)) significant.push_back(t);
      if (t.kind == TokenKind::EndOfFile) {
        finish_line_starts();
        return;
      }
    }
  }
  // Only the significant tokens: they are written straight into the vector, the ordinary ones
  // by `lex_plain` and the line starts by `lex_line_starts`, which pass over the trivia
  // without making tokens of it.
  sink_ = &significant;
  Token* out = significant.data() + significant.size();
  sink_end_ = out;
  for (;;) {
    if (plain_) {
      out = lex_plain(out);
      continue;
    }
    if (at_line_start_ && pending_dedents_ == 0 && !emitted_eof_ && modes_.empty() && brackets_.empty()) {
      out = lex_line_starts(out);
      continue;
    }
    Token t = next_token();
    if (is_trivia(t.kind)) continue;
    if (out == sink_end_) out = grow_sink(out);
    *out++ = t;
    if (t.kind == TokenKind::EndOfFile) break;
  }
  significant.resize(static_cast<size_t>(out - significant.data()));
  sink_ = nullptr;
  finish_line_starts();
}

Token* Lexer::grow_sink(Token* out, size_t room) {
  const auto used = static_cast<size_t>(out - sink_->data());
  // All the room there is (resizing sets nothing up), else twice as much.
  sink_->resize(std::max({sink_->capacity(), used * 2 + 1024, used + room}));
  sink_end_ = sink_->data() + sink_->size();
  return sink_->data() + used;
}

Token* Lexer::lex_line_starts(Token* out) {
  for (;;) {
    Token token;
    if (lex_indentation(token)) {
      if (out == sink_end_) out = grow_sink(out);
      *out++ = token;
      break;
    }
    if (pending_dedents_ > 0 || !blank_line_ || pos_ >= size_) break;
    // A blank or comment-only line: its comment and line break are trivia.
    if (text_[pos_] == '#') {
      const void* nl = std::memchr(text_ + pos_, '\n', size_ - pos_);
      if (nl == nullptr) {
        pos_ = size_;
        break;
      }
      pos_ = static_cast<uint32_t>(static_cast<const char*>(nl) - text_);
    }
    ++pos_;
    line_starts_at(pos_);
    at_line_start_ = true;
    blank_line_ = false;
  }
  // Dedents wait for `next_token`; otherwise the line's first token is an ordinary one.
  if (pending_dedents_ == 0) plain_ = true;
  return out;
}

// The next lines after a line break outside brackets, when they are indented by spaces alone
// (nearly always): passes over blank and comment-only lines, writes the Indent or Dedents of
// the first other line and moves `p` to its first token. False, with `p` at the start of a
// line, where `lex_line_starts` has to take over (tabs, form feeds, line continuations,
// mismatched indentation, the end of the text).
[[gnu::always_inline]] inline bool Lexer::lex_spaces_indentation(const char*& p, const char* end, Token*& out,
                                                                 Token*& out_end) {
  for (;;) {
    const char* q = skip_spaces(p, end);
    if (q == end) return false;
    const Plain plain = kPlain[static_cast<unsigned char>(*q)];
    if (plain == Plain::Newline) {
      p = q + 1;
      line_starts_at(static_cast<uint32_t>(p - text_));
      continue;
    }
    if (plain == Plain::Hash) {
      const void* nl = std::memchr(q, '\n', static_cast<size_t>(end - q));
      if (nl == nullptr) return false;
      p = static_cast<const char*>(nl) + 1;
      line_starts_at(static_cast<uint32_t>(p - text_));
      continue;
    }
    if (plain < Plain::Name) return false;
    // Spaces count the same in columns and alternative columns.
    const auto col = static_cast<uint32_t>(q - p);
    const size_t levels = indents_.size();
    const uint32_t current = indents_[levels - 1];
    if (col == current) {
      if (alt_indents_[levels - 1] != col) return false;
    } else if (col > current) {
      if (levels >= kMaxIndentLevels || col <= alt_indents_[levels - 1]) return false;
      indents_.push_back(col);
      alt_indents_.push_back(col);
      deposit(out, out_end, Token{TokenKind::Indent, StringFlags(), TextRange{static_cast<uint32_t>(p - text_),
                                                                               static_cast<uint32_t>(q - text_)}});
    } else {
      size_t level = levels - 1;
      while (level > 0 && col < indents_[level]) --level;
      if (indents_[level] != col || alt_indents_[level] != col) return false;
      const auto at = static_cast<uint32_t>(q - text_);
      for (size_t i = level; i < levels - 1; ++i) {
        deposit(out, out_end, Token{TokenKind::Dedent, StringFlags(), TextRange{at, at}});
      }
      // Dedents take no bytes: room again for a token per byte up to the last line break
      // (see lex_plain_run).
      if (out_end - out < static_cast<ptrdiff_t>(lines_end_) - (q - text_)) {
        out = grow_sink(out, lines_end_ - static_cast<size_t>(q - text_));
        out_end = sink_end_;
      }
      indents_.shrink_to(level + 1);
      alt_indents_.shrink_to(level + 1);
    }
    p = q;
    return true;
  }
}

Token* Lexer::lex_plain(Token* out) {
  return pos_ < lines_end_ ? lex_plain_run<false>(out) : lex_plain_run<true>(out);
}

template <bool kChecked>
Token* Lexer::lex_plain_run(Token* out) {
  const char* const text = text_;
  const char* const end = text_ + size_;
  const char* const lines_end = text_ + lines_end_;
  const char* p = text_ + pos_;
  Token* out_end = sink_end_;
  // Unchecked, after a step that may have passed `lines_end`: the checked loop takes over.
  auto past_lines = [&] { return !kChecked && p >= lines_end; };
  // Unchecked, the sink has room for a token per byte up to `lines_end`: every token but a
  // Dedent takes at least one byte, so only the steps that may write Dedents make room again
  // (lex_spaces_indentation does so itself).
  auto make_room = [&] {
    if constexpr (!kChecked) {
      if (out_end - out < lines_end - p) {
        out = grow_sink(out, static_cast<size_t>(lines_end - p));
        out_end = sink_end_;
      }
    }
  };
  auto emit_plain = [&](const Token& token) {
    if constexpr (kChecked) {
      deposit(out, out_end, token);
    } else {
      put(out, token);
    }
  };
  auto emit = [&](TokenKind kind, const char* from, const char* to) {
    emit_plain(Token{kind, StringFlags(), TextRange{static_cast<uint32_t>(from - text), static_cast<uint32_t>(to - text)}});
  };
  make_room();
  auto emit_token = [&](const Token& token) { deposit(out, out_end, token); };
  for (;;) {
    Plain plain;
    if constexpr (kChecked) {
      for (;;) {
        if (p == end) {
          // The end of the text: `next_token` ends the lines and blocks.
          pos_ = size_;
          plain_ = false;
          return out;
        }
        plain = kPlain[static_cast<unsigned char>(*p)];
        if (plain != Plain::Space) break;
        ++p;
      }
    } else {
      // A "\n" stands before `lines_end`: no run of spaces reaches it.
      plain = kPlain[static_cast<unsigned char>(*p)];
      if (plain == Plain::Space) {
        plain = kPlain[static_cast<unsigned char>(*++p)];
        while (plain == Plain::Space) plain = kPlain[static_cast<unsigned char>(*++p)];
      }
    }
    switch (plain) {
      case Plain::Name: {
        const char* q = skip_ascii_name_chars(p + 1, end);
        // (Unchecked, a "\n" ends the name before `lines_end`.)
        if ((!kChecked || q < end) && kNameStops[static_cast<unsigned char>(*q)]) {
          // A non-ASCII character, or a possible string prefix before a quote.
          if (static_cast<unsigned char>(*q) >= 0x80 || q - p <= longest_prefix_) break;
        }
        emit(keyword_or_name(p, static_cast<size_t>(q - p), end), p, q);
        p = q;
        continue;
      }
      case Plain::Comma: {
        emit(TokenKind::Comma, p, p + 1);
        ++p;
        continue;
      }
      case Plain::Colon:
      case Plain::Equal: {
        // (Unchecked, a "\n" follows before `lines_end`.)
        const bool equal = (!kChecked || end - p > 1) && p[1] == '=';
        const TokenKind kind = plain == Plain::Colon ? (equal ? TokenKind::ColonEqual : TokenKind::Colon)
                                                     : (equal ? TokenKind::EqEqual : TokenKind::Equal);
        emit(kind, p, p + 1 + equal);
        p += 1 + equal;
        continue;
      }
      case Plain::Dot:
        if (end - p > 1 && is_digit(p[1])) {
          pos_ = static_cast<uint32_t>(p - text);
          emit_token(lex_number(pos_));
          p = text + pos_;
          if (past_lines()) return lex_plain_run<true>(out);
          continue;
        }
        [[fallthrough]];
      case Plain::Operator: {
        TokenKind kind;
        uint32_t length = operator_at(p, end, kind);
        emit(kind, p, p + length);
        p += length;
        continue;
      }
      case Plain::Newline: {
        ++p;
        line_starts_at(static_cast<uint32_t>(p - text));
        if (brackets_.empty()) {
          // The end of a logical line (or of a blank one, after a comment at its start).
          if (!blank_line_ && base_brackets_ == 0) emit(TokenKind::Newline, p - 1, p);
          blank_line_ = false;
          if (lex_spaces_indentation(p, end, out, out_end)) {
            if (past_lines()) {
              pos_ = static_cast<uint32_t>(p - text);
              return lex_plain_run<true>(out);
            }
            continue;
          }
          at_line_start_ = true;
          plain_ = false;
          pos_ = static_cast<uint32_t>(p - text);
          out = lex_line_starts(out);
          if (!plain_) return out;
          out_end = sink_end_;
          p = text + pos_;
          if (past_lines()) return lex_plain_run<true>(out);
          make_room();
          continue;
        }
        // Inside brackets: the next line is a continuation, its indentation mere spaces.
        blank_line_ = false;
        p = skip_spaces(p, end);
        if (past_lines()) {
          pos_ = static_cast<uint32_t>(p - text);
          return lex_plain_run<true>(out);
        }
        continue;
      }
      case Plain::Hash: {
        const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
        p = nl != nullptr ? static_cast<const char*>(nl) : end;
        continue;
      }
      case Plain::Open: {
        TokenKind kind = bracket_kind(*p);
        open_bracket(kind);
        emit(kind, p, p + 1);
        ++p;
        continue;
      }
      case Plain::Close: {
        TokenKind kind = bracket_kind(*p);
        if (brackets_.size() <= base_brackets_ || closing_of(brackets_.back()) != kind) break;
        brackets_.pop_back();
        emit(kind, p, p + 1);
        ++p;
        continue;
      }
      case Plain::Digit: {
        // A run of digits that nothing continues is a decimal integer (or a lone zero).
        const char* q = p + 1;
        while ((!kChecked || q < end) && is_digit(*q)) ++q;
        if (((kChecked && q == end) || (!kAsciiNameChars[static_cast<unsigned char>(*q)] && *q != '.')) &&
            (*p != '0' || q - p == 1)) {
          emit(TokenKind::Int, p, q);
          p = q;
          continue;
        }
        pos_ = static_cast<uint32_t>(p - text);
        emit_token(lex_number(pos_));
        p = text + pos_;
        if (past_lines()) return lex_plain_run<true>(out);
        continue;
      }
      case Plain::Quote: {
        // A string on one line without escapes; the others (and triple quotes) take lex_string.
        const char quote = *p;
        if (end - p < 3 || p[1] != quote || p[2] != quote) {
          const char* q = find_string_stop(p + 1, end, quote);
          if (q < end && *q == quote) {
            ++q;
            const uint8_t bits = quote == '"' ? StringFlags::kDoubleQuote : 0;
            emit_plain(Token{TokenKind::String, StringFlags::make(bits, 0),
                             TextRange{static_cast<uint32_t>(p - text), static_cast<uint32_t>(q - text)}});
            p = q;
            continue;
          }
        }
        pos_ = static_cast<uint32_t>(p - text);
        emit_token(lex_string(pos_, 0, 0));
        p = text + pos_;
        if (past_lines()) return lex_plain_run<true>(out);
        continue;
      }
      case Plain::Slow:
      case Plain::Space: break;
      default: __builtin_unreachable();
    }
    // Anything else: the general path, which may leave the plain state.
    pos_ = static_cast<uint32_t>(p - text);
    Token token = lex_regular();
    p = text + pos_;
    // The end of the text after a line continuation: `next_token` gives the EndOfFile again,
    // after the Dedents that may come first.
    if (token.kind != TokenKind::EndOfFile && !is_trivia(token.kind)) emit_token(token);
    if (!plain_) return out;
    if (past_lines()) return lex_plain_run<true>(out);
    make_room();
  }
}

// At the start of a logical line outside brackets: measures the indentation and yields an
// Indent, or queues Dedents. Blank and comment-only lines leave the indentation alone.
bool Lexer::lex_indentation(Token& out) {
  uint32_t col = 0, alt = 0;
  // A backslash continuation inside the indentation: the column where the first one stands
  // is the line's indentation (0 when it stands at the very start, as in CPython).
  uint32_t continuation_col = 0;
  uint32_t start = pos_;
  // Spaces alone, nearly always.
  const char* const end = text_ + size_;
  const char* spaces_end = skip_spaces(text_ + pos_, end);
  if (spaces_end == end || (*spaces_end != '\t' && *spaces_end != '\f' && *spaces_end != '\\')) {
    col = alt = static_cast<uint32_t>(spaces_end - (text_ + pos_));
    pos_ = static_cast<uint32_t>(spaces_end - text_);
  }
  while (!at_end()) {
    char c = text_[pos_];
    if (c == ' ') {
      auto n = static_cast<uint32_t>(skip_spaces(text_ + pos_, text_ + size_) - (text_ + pos_));
      col += n;
      alt += n;
      pos_ += n;
      continue;
    } else if (c == '\t') {
      col = (col / 8 + 1) * 8;
      ++alt;
    } else if (c == '\f') {
      col = alt = 0;
    } else if (c == '\\') {
      if (continuation_col == 0) continuation_col = col;
      const uint32_t length = continuation_length(pos_);
      if (length == 0) break;  // reported by the regular lexing
      pos_ += length;
      line_starts_at(pos_);
      if (at_end()) {
        continuation_error(LexicalErrorKind::Eof, pos_ - 2, pos_);
        break;
      }
      continue;
    } else {
      break;
    }
    ++pos_;
  }
  at_line_start_ = false;
  char c = peek();
  if (c == '#' || c == '\n' || (at_end() && !raw_end_) || (raw_returns_ && c == '\r')) {
    // A blank line: its newline is not logical.
    blank_line_ = true;
    return false;
  }
  // 3.12 measures a last line of white space alone without a line break like any other, but
  // it holds no statement.
  blank_line_ = at_end();
  if (continuation_col != 0) col = alt = continuation_col;
  if (col == indents_.back()) {
    if (alt != alt_indents_.back()) {
      error_text("inconsistent use of tabs and spaces in indentation", start, pos_);
    }
    return false;
  }
  if (col > indents_.back()) {
    if (indents_.size() >= kMaxIndentLevels) {
      error_text("too many levels of indentation", start, pos_);
      return false;
    }
    if (alt <= alt_indents_.back()) {
      error_text("inconsistent use of tabs and spaces in indentation", start, pos_);
    }
    indents_.push_back(col);
    alt_indents_.push_back(alt);
    out = Token{TokenKind::Indent, StringFlags(), TextRange{start, pos_}};
    return true;
  }
  uint32_t dedents = 0;
  while (indents_.size() > 1 && col < indents_.back()) {
    indents_.pop_back();
    alt_indents_.pop_back();
    ++dedents;
  }
  if (col != indents_.back()) {
    // CPython: at the end of the line.
    const void* nl = std::memchr(text_ + pos_, '\n', size_ - pos_);
    const uint32_t line_end = nl ? static_cast<uint32_t>(static_cast<const char*>(nl) - text_) : size_;
    errors_.push_back(ParseError::lexical(LexicalErrorKind::IndentationMismatch, TextRange{start, pos_})
                          .placed_at(TextRange{line_end, line_end}));
  } else if (alt != alt_indents_.back()) {
    error_text("inconsistent use of tabs and spaces in indentation", start, pos_);
  }
  pending_dedents_ = dedents;
  dedent_position_ = pos_;
  return false;
}

[[gnu::always_inline]] inline Token Lexer::lex_token() {
  // Skip white space and line continuations.
  Lead lead;
  for (;;) {
    {
      const char* p = text_ + pos_;
      const char* const end = text_ + size_;
      for (;; ++p) {
        lead = p < end ? kLeads[static_cast<unsigned char>(*p)] : Lead::End;
        if (lead != Lead::Space) break;
      }
      pos_ = static_cast<uint32_t>(p - text_);
    }
    if (lead != Lead::Backslash) break;
    uint32_t start = pos_;
    if (uint32_t length = continuation_length(pos_)) {
      pos_ += length;
      line_starts_at(pos_);
      if (at_end()) {
        continuation_error(LexicalErrorKind::Eof, start, pos_);
      }
      continue;
    }
    ++pos_;
    continuation_error(at_end() ? LexicalErrorKind::Eof : LexicalErrorKind::LineContinuation, start, pos_);
  }

  uint32_t start = pos_;
  switch (lead) {
    case Lead::End: return lex_end();
    case Lead::Newline: {
      ++pos_;
      line_starts_at(pos_);
      bool logical = brackets_.empty() && !blank_line_;
      if (base_brackets_ > 0) logical = false;
      at_line_start_ = true;
      plain_ = false;
      blank_line_ = false;
      return make(logical ? TokenKind::Newline : TokenKind::NonLogicalNewline, start);
    }
    case Lead::Hash: {
      pos_ = comment_end(pos_);
      return make(TokenKind::Comment, start);
    }
    case Lead::Name: return lex_name(start);
    case Lead::Digit: return lex_number(start);
    case Lead::Dot:
      if (is_digit(peek(1))) return lex_number(start);
      return lex_operator(start);
    case Lead::Quote: return lex_string(start, 0, 0);
    default:
      if (raw_returns_ && text_[start] == '\r') return lex_after_raw_return(start);
      return lex_operator(start);
  }
}

uint32_t Lexer::continuation_length(uint32_t at) const {
  if (at + 1 < size_ && text_[at + 1] == '\n') return 2;
  // A raw carriage return after the backslash is passed over.
  if (raw_returns_ && at + 2 < size_ && text_[at + 1] == '\r' && text_[at + 2] == '\n') return 3;
  return 0;
}

uint32_t Lexer::comment_end(uint32_t from) const {
  const void* nl = std::memchr(text_ + from, '\n', size_ - from);
  const uint32_t end = nl ? static_cast<uint32_t>(static_cast<const char*>(nl) - text_) : size_;
  if (raw_returns_) {
    if (const void* cr = std::memchr(text_ + from, '\r', end - from)) {
      return static_cast<uint32_t>(static_cast<const char*>(cr) - text_);
    }
  }
  return end;
}

// A raw carriage return where a token may start: the character after it decides.
Token Lexer::lex_after_raw_return(uint32_t start) {
  pos_ = start + 1;
  if (at_end()) return make(TokenKind::Unknown, start);
  switch (kLeads[static_cast<unsigned char>(text_[pos_])]) {
    case Lead::Newline: {
      ++pos_;
      line_starts_at(pos_);
      const bool logical = brackets_.empty() && !blank_line_ && base_brackets_ == 0;
      at_line_start_ = true;
      plain_ = false;
      blank_line_ = false;
      return make(logical ? TokenKind::Newline : TokenKind::NonLogicalNewline, start);
    }
    case Lead::Digit: return lex_number(start);
    case Lead::Dot:
      if (is_digit(peek(1))) return lex_number(start);
      return lex_operator(start);
    case Lead::Quote:
      if (!string_after_raw_return_) string_after_raw_return_ = start;
      return make(TokenKind::Unknown, start);
    case Lead::Backslash:
      if (uint32_t length = continuation_length(pos_)) {
        pos_ += length;
        line_starts_at(pos_);
        if (at_end()) error(LexicalErrorKind::Eof, start, pos_);
        return lex_token();
      }
      ++pos_;
      error(LexicalErrorKind::LineContinuation, start, pos_);
      return make(TokenKind::Unknown, start);
    case Lead::Other:
      if (text_[pos_] == '!') {
        // 3.12 reads a "!" there alone, never as the start of "!=".
        ++pos_;
        return make(TokenKind::Exclamation, start);
      }
      return lex_operator(start);
    default:
      // A name, white space, a comment: no token takes the carriage return.
      return make(TokenKind::Unknown, start);
  }
}

// `lex_token` out of line, for the f-string and t-string paths that fall back to it.
Token Lexer::lex_regular() { return lex_token(); }

// The end of the text: the last line's break when it has none, the Dedents of the open
// blocks, then EndOfFile.
Token Lexer::lex_end() {
  plain_ = false;
  if (!modes_.empty()) {
    // End of text inside an f-string or t-string replacement field.
    const Mode& outer = modes_.front();
    fstring_error(FStringErrorKind::UnclosedLbrace, outer.is_template, outer.start, size_);
    stopped_at_unterminated_string(outer.start);
    modes_.clear();
    brackets_.clear();
  }
  if (brackets_.size() > base_brackets_) {
    error(LexicalErrorKind::Eof, size_, size_);
  }
  brackets_.clear();
  if (raw_end_) {
    // 3.12 ends a last line without a line break where it stands: a statement on it lacks its
    // line break, and blocks still open their Dedents.
    if ((!at_line_start_ && !blank_line_) || indents_.size() > 1) error_text("invalid syntax", size_, size_);
    emitted_eof_ = true;
    return Token{TokenKind::EndOfFile, StringFlags(), TextRange{size_, size_}};
  }
  if (!at_line_start_ && !blank_line_) {
    // The last line has no line break: CPython reads it as if it had one.
    at_line_start_ = true;
    blank_line_ = false;
    return Token{TokenKind::Newline, StringFlags(), TextRange{size_, size_}};
  }
  // Close every open block, then end.
  if (indents_.size() > 1) {
    pending_dedents_ = static_cast<uint32_t>(indents_.size() - 1);
    dedent_position_ = size_;
    indents_.shrink_to(1);
    alt_indents_.shrink_to(1);
  }
  emitted_eof_ = true;
  return Token{TokenKind::EndOfFile, StringFlags(), TextRange{size_, size_}};
}

[[gnu::always_inline]] inline Token Lexer::lex_name(uint32_t start) {
  // An identifier: ASCII letters, digits, '_' and non-ASCII identifier characters. The caller
  // saw a letter, '_' or a non-ASCII byte, so a digit cannot come first.
  const char* end = text_ + size_;
  const char* p = skip_ascii_name_chars(text_ + start, end);
  pos_ = static_cast<uint32_t>(p - text_);
  if (p < end) {
    auto c = static_cast<unsigned char>(*p);
    // A non-ASCII character, or a possible string prefix before a quote.
    if (c >= 0x80 || ((c == '"' || c == '\'') && p - (text_ + start) <= longest_prefix_)) return lex_name_rest(start);
  }
  return make(keyword_or_name(text_ + start, pos_ - start, end), start);
}

// A name that holds non-ASCII characters or stands before a quote.
Token Lexer::lex_name_rest(uint32_t start) {
  if (pos_ < size_ && static_cast<unsigned char>(text_[pos_]) >= 0x80) {
    saw_non_ascii_name_ = true;
    bool first = pos_ == start;
    while (!at_end()) {
      char c = text_[pos_];
      if (kAsciiNameChars[static_cast<unsigned char>(c)]) {
        ++pos_;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        const char* q = text_ + pos_;
        uint32_t cp = decode_utf8(q, text_ + size_);
        bool ok = first ? is_identifier_start(cp, target_) : is_identifier_continue(cp, target_);
        if (!ok) break;
        pos_ = static_cast<uint32_t>(q - text_);
      } else {
        break;
      }
      first = false;
    }
  }
  if (pos_ == start) {
    // A non-ASCII character that cannot start a name.
    pos_ += utf8_length(text_[pos_]);
    if (pos_ > size_) pos_ = size_;
    return make(TokenKind::Unknown, start);
  }
  // String prefixes: any order of b/r/u/f/t that CPython accepts, directly before a quote. No
  // accepted prefix is longer than two letters.
  if (pos_ - start <= 2 && pos_ < size_ && (text_[pos_] == '"' || text_[pos_] == '\'')) {
    bool saw_b = false, saw_r = false, saw_u = false, saw_f = false, saw_t = false;
    uint8_t bits = 0;
    bool prefix = true;
    for (uint32_t i = start; i < pos_ && prefix; ++i) {
      char lower = static_cast<char>(text_[i] | 0x20);
      if (!saw_b && !saw_u && !saw_f && !saw_t && lower == 'b') {
        saw_b = true;
        bits |= StringFlags::kBytes;
      } else if (!saw_b && !saw_u && !saw_r && !saw_f && !saw_t && lower == 'u') {
        saw_u = true;
        bits |= StringFlags::kUnicode;
      } else if (!saw_r && !saw_u && lower == 'r') {
        saw_r = true;
        bits |= StringFlags::kRaw;
      } else if (!saw_f && !saw_b && !saw_u && !saw_t && lower == 'f') {
        saw_f = true;
      } else if (!saw_t && !saw_b && !saw_u && !saw_f && lower == 't') {
        saw_t = true;
      } else {
        prefix = false;
      }
    }
    if (prefix) {
      uint32_t prefix_length = pos_ - start;
      if (saw_f || saw_t) return lex_interpolated_start(start, prefix_length, bits, saw_t);
      return lex_string(start, prefix_length, bits);
    }
  }
  if (longest_prefix_ > 2 && pos_ - start <= longest_prefix_ && pos_ < size_ && (text_[pos_] == '"' || text_[pos_] == '\'')) {
    check_string_prefix(start);
  }
  return make(keyword_or_name(text_ + start, pos_ - start, text_ + size_), start);
}

// From 3.14 a name of distinct string prefix letters (b, r, u, f, t in either case) right before a
// quote is a string prefix: one that holds letters that cannot go together is refused, at the
// prefix, naming the first such pair in the tokenizer's order.
void Lexer::check_string_prefix(uint32_t start) {
  constexpr std::string_view kLetters = "ubrft";
  unsigned seen = 0;
  for (uint32_t i = start; i < pos_; ++i) {
    const size_t k = kLetters.find(static_cast<char>(text_[i] | 0x20));
    if (k == std::string_view::npos || (seen >> k & 1u) != 0) return;
    seen |= 1u << k;
  }
  static constexpr std::string_view kPairs[] = {"ub", "ur", "uf", "ut", "bf", "bt", "ft"};
  for (std::string_view pair : kPairs) {
    const unsigned both = 1u << kLetters.find(pair[0]) | 1u << kLetters.find(pair[1]);
    if ((seen & both) == both) {
      error_text(str_cat("'", pair.substr(0, 1), "' and '", pair.substr(1), "' prefixes are incompatible"), start, pos_);
      raised_by_tokenizer();
      return;
    }
  }
}

// Digits with single underscores between them, from the cursor (which is at a digit).
bool Lexer::decimal_tail() {
  for (;;) {
    while (is_digit(peek())) ++pos_;
    if (peek() != '_') return true;
    if (!is_digit(peek(1))) {
      ++pos_;
      number_error("invalid decimal literal", pos_ - 1, pos_);
      return false;
    }
    ++pos_;
  }
}

// After a number: CPython refuses a directly following letter, except the first letter of a
// keyword that may follow a number in valid code (and, or, else, for, if, in, is, not), which
// it reads with a warning.
void Lexer::check_number_end(uint32_t number_start, const char* kind) {
  (void)number_start;
  char c = peek();
  auto word_follows = [&](std::string_view rest) {
    for (size_t i = 0; i < rest.size(); ++i) {
      if (peek(static_cast<uint32_t>(i + 1)) != rest[i]) return false;
    }
    return !is_potential_identifier_char(peek(static_cast<uint32_t>(rest.size() + 1)));
  };
  bool keyword = false;
  switch (c) {
    case 'a': keyword = word_follows("nd"); break;
    case 'e': keyword = word_follows("lse"); break;
    case 'f': keyword = word_follows("or"); break;
    case 'i': keyword = peek(1) == 'f' || peek(1) == 'n' || peek(1) == 's'; break;
    case 'o': keyword = word_follows("r"); break;
    case 'n': keyword = word_follows("ot"); break;
    default: break;
  }
  if (keyword) {
    saw_number_before_keyword_ = true;
    return;
  }
  if (static_cast<unsigned char>(c) < 0x80 && is_potential_identifier_char(c)) {
    number_error(str_cat("invalid ", kind, " literal"), pos_, pos_);
  }
}

Token Lexer::lex_number(uint32_t start) {
  char c = peek();
  if (c == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' ||
                   peek(1) == 'b' || peek(1) == 'B')) {
    char radix = static_cast<char>(peek(1) | 0x20);
    pos_ += 2;
    const uint8_t radix_bit = radix == 'x' ? kHexDigit : radix == 'o' ? kOctalDigit : kBinaryDigit;
    auto is_radix_digit = [radix_bit](char d) { return (kRadixDigits[static_cast<unsigned char>(d)] & radix_bit) != 0; };
    const char* kind = radix == 'x' ? "hexadecimal" : radix == 'o' ? "octal" : "binary";
    for (;;) {
      if (peek() == '_') ++pos_;
      if (!is_radix_digit(peek())) {
        if (radix != 'x' && is_digit(peek())) {
          error_text(str_cat("invalid digit '", peek(), "' in ", kind, " literal"), pos_, pos_ + 1);
          raised_by_tokenizer();
          ++pos_;
        } else {
          number_error(str_cat("invalid ", kind, " literal"), start, pos_);
        }
        return make(TokenKind::Int, start);
      }
      const char* q = text_ + pos_;
      const char* const end = text_ + size_;
      while (q < end && is_radix_digit(*q)) ++q;
      pos_ = static_cast<uint32_t>(q - text_);
      if (peek() != '_') break;
    }
    if (radix != 'x' && is_digit(peek())) {
      error_text(str_cat("invalid digit '", peek(), "' in ", kind, " literal"), pos_, pos_ + 1);
      raised_by_tokenizer();
      ++pos_;
      return make(TokenKind::Int, start);
    }
    check_number_end(start, kind);
    return make(TokenKind::Int, start);
  }

  bool fraction = false;
  if (c == '.') {
    fraction = true;
  } else if (c == '0') {
    // Zeros, possibly with underscores; a nonzero digit after them is an old-style octal,
    // allowed only as the integer part of a float or imaginary literal.
    bool nonzero = false;
    for (;;) {
      if (peek() == '_') {
        ++pos_;
        if (!is_digit(peek())) {
          number_error("invalid decimal literal", pos_ - 1, pos_);
          return make(TokenKind::Int, start);
        }
      }
      if (peek() != '0') break;
      ++pos_;
    }
    uint32_t zeros_end = pos_;
    if (is_digit(peek())) {
      nonzero = true;
      if (!decimal_tail()) return make(TokenKind::Int, start);
    }
    char d = peek();
    if (d == '.') {
      fraction = true;
    } else if (d != 'e' && d != 'E' && d != 'j' && d != 'J') {
      if (nonzero) {
        error_text(
            "leading zeros in decimal integer literals are not permitted; use an 0o prefix for "
            "octal integers",
            start, zeros_end);
        raised_by_tokenizer();
        return make(TokenKind::Int, start);
      }
      check_number_end(start, "decimal");
      return make(TokenKind::Int, start);
    }
  } else {
    if (!decimal_tail()) return make(TokenKind::Int, start);
    char d = peek();
    if (d == '.') {
      fraction = true;
    } else if (d != 'e' && d != 'E' && d != 'j' && d != 'J') {
      check_number_end(start, "decimal");
      return make(TokenKind::Int, start);
    }
  }

  TokenKind kind = TokenKind::Int;
  if (fraction) {
    ++pos_;  // the '.'
    kind = TokenKind::Float;
    if (is_digit(peek()) && !decimal_tail()) return make(kind, start);
  }
  if (peek() == 'e' || peek() == 'E') {
    uint32_t e_pos = pos_;
    ++pos_;
    if (peek() == '+' || peek() == '-') {
      ++pos_;
      if (!is_digit(peek())) {
        number_error("invalid decimal literal", start, pos_);
        return make(kind, start);
      }
    } else if (!is_digit(peek())) {
      // Not an exponent: the number ends before the 'e' (as in `1else`).
      pos_ = e_pos;
      check_number_end(start, "decimal");
      return make(kind, start);
    }
    kind = TokenKind::Float;
    if (!decimal_tail()) return make(kind, start);
  }
  if (peek() == 'j' || peek() == 'J') {
    ++pos_;
    check_number_end(start, "imaginary");
    return make(TokenKind::Complex, start);
  }
  check_number_end(start, "decimal");
  return make(kind, start);
}

Token Lexer::lex_string(uint32_t start, uint32_t prefix_length, uint8_t prefix_bits) {
  char quote = text_[pos_];
  uint8_t bits = prefix_bits;
  if (quote == '"') bits |= StringFlags::kDoubleQuote;
  bool triple = peek(1) == quote && peek(2) == quote;
  if (triple) bits |= StringFlags::kTriple;
  pos_ += triple ? 3 : 1;
  bool closed = false;
  if (triple) {
    // Docstrings are long: jump between quotes and backslashes (line breaks do not matter).
    // The next quote is kept while the cursor has not passed it, so every byte is searched
    // a bounded number of times however many backslashes there are.
    const char* next_quote = nullptr;
    while (!at_end()) {
      if (next_quote == nullptr || next_quote < text_ + pos_) {
        next_quote = static_cast<const char*>(std::memchr(text_ + pos_, quote, size_ - pos_));
        if (next_quote == nullptr) next_quote = text_ + size_;
      }
      uint32_t limit = static_cast<uint32_t>(next_quote - text_);
      if (const void* bs = std::memchr(text_ + pos_, '\\', limit - pos_)) {
        pos_ = static_cast<uint32_t>(static_cast<const char*>(bs) - text_) + 2;
        if (raw_returns_ && pos_ <= size_ && text_[pos_ - 1] == '\r') ++pos_;  // escapes the next one too
        if (pos_ > size_) pos_ = size_;
        continue;
      }
      pos_ = limit;
      if (at_end()) break;
      if (peek(1) == quote && peek(2) == quote) {
        pos_ += 3;
        closed = true;
        break;
      }
      ++pos_;
    }
  }
  bool escaped_line_break = false;
  while (!triple && !at_end()) {
    pos_ = static_cast<uint32_t>(find_string_stop(text_ + pos_, text_ + size_, quote) - text_);
    if (at_end()) break;
    char c = text_[pos_];
    if (c == '\\') {
      if (raw_returns_ && peek(1) == '\r') ++pos_;  // escapes the next one too
      if (peek(1) == '\n') escaped_line_break = true;
      pos_ += 2;
      if (pos_ > size_) pos_ = size_;
      continue;
    }
    if (c == quote) {
      ++pos_;
      closed = true;
      break;
    }
    break;  // a line break ends the string unterminated
  }
  // Line breaks inside: a triple-quoted string's, and an escaped one in any string.
  if (triple || escaped_line_break) {
    line_starts_in(start, pos_);
  }
  if (!closed) {
    bits |= StringFlags::kUnterminated;
    unterminated_strings_.push_back(start);
    if (modes_.empty()) {
      error(LexicalErrorKind::UnterminatedString, start, pos_);
      raised_by_tokenizer();
    } else {
      // In a replacement field the tokenizer raises it as the parser reads the string, before any
      // error of the parser in the f-string: met at the outermost one's start. A string that the
      // quote of the string the field stands in opens is that string's end to it, the field
      // left open.
      const Mode& field = modes_.back();
      if (field.flags.quote_char() == quote && field.flags.is_triple_quoted() == triple) {
        fstring_error(FStringErrorKind::UnclosedLbrace, field.is_template, start, start);
      } else {
        error(LexicalErrorKind::UnterminatedString, start, pos_);
      }
      errors_.back().met_at = modes_.front().start;
    }
  }
  return Token{TokenKind::String, StringFlags::make(bits, prefix_length), TextRange{start, pos_}};
}

Token Lexer::lex_interpolated_start(uint32_t start, uint32_t prefix_length, uint8_t prefix_bits,
                                    bool is_template) {
  char quote = text_[pos_];
  uint8_t bits = prefix_bits;
  if (quote == '"') bits |= StringFlags::kDoubleQuote;
  bool triple = peek(1) == quote && peek(2) == quote;
  if (triple) bits |= StringFlags::kTriple;
  pos_ += triple ? 3 : 1;
  StringFlags flags = StringFlags::make(bits, prefix_length);
  const uint32_t depth = modes_.empty() ? 0 : modes_.back().strings;
  if (depth >= kMaxInterpolatedStringDepth) {
    // The target's tokenizer stops here: nothing after the opener is read, so no later error
    // (nor one for the strings left open) comes before this one.
    // CPython: at the opener's last quote.
    errors_.push_back(ParseError::lexical_text(target::has_template_strings(target_)
                                                   ? "too many nested f-strings or t-strings"
                                                   : "too many nested f-strings",
                                               TextRange{start, pos_})
                          .placed_at(TextRange{pos_ - 1, pos_ - 1}));
    modes_.clear();
    brackets_.clear();
    pending_dedents_ = 0;
    emitted_eof_ = true;
    plain_ = false;
    pos_ = size_;
    return Token{TokenKind::EndOfFile, StringFlags(), TextRange{start, start}};
  }
  if (is_template && !target::has_template_strings(target_) &&
      std::none_of(modes_.begin(), modes_.end(), [](const Mode& m) { return m.is_template; })) {
    read_as_name_and_string(start, pos_ - (triple ? 3 : 1), triple);
  }
  modes_.push_back(Mode{ModeKind::Literal, is_template, flags, static_cast<uint32_t>(brackets_.size()), start,
                        depth + (!is_template || target::has_template_strings(target_))});
  plain_ = false;
  return Token{is_template ? TokenKind::TStringStart : TokenKind::FStringStart, flags,
               TextRange{start, pos_}};
}

// A t-string at `start` on a target without them, whose tokenizer reads the name and then a
// plain string from the quote at `quote`: where that string is unterminated, the error is the
// tokenizer's, at the quote, and it comes before any this t-string's own reading meets.
void Lexer::read_as_name_and_string(uint32_t start, uint32_t quote, bool triple) {
  const char q = text_[quote];
  uint32_t i = quote + (triple ? 3 : 1);
  while (i < size_) {
    const char c = text_[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == q && (!triple || (i + 2 < size_ && text_[i + 1] == q && text_[i + 2] == q))) return;
    if (c == '\n' && !triple) break;
    ++i;
  }
  const uint32_t end = std::min(i, size_);
  fstring_error(triple ? FStringErrorKind::UnterminatedTripleQuotedString : FStringErrorKind::UnterminatedString, true,
                start, end);
  errors_.back() = std::move(errors_.back()).placed_at(TextRange{quote, end});
  errors_.back().replaces_parse_error = true;
}

// The literal text of an f-string/t-string up to a replacement field or the closing quote.
Token Lexer::lex_literal_mode() {
  Mode mode = modes_.back();
  const bool triple = mode.flags.is_triple_quoted();
  const char quote = mode.flags.quote_char();
  const TokenKind middle = mode.is_template ? TokenKind::TStringMiddle : TokenKind::FStringMiddle;
  const TokenKind end_kind = mode.is_template ? TokenKind::TStringEnd : TokenKind::FStringEnd;
  uint32_t start = pos_;
  bool unterminated = false;
  while (!at_end()) {
    char c = text_[pos_];
    if (c == quote && (!triple || (peek(1) == quote && peek(2) == quote))) break;
    if (c == '\n' && !triple) {
      unterminated = true;
      break;
    }
    if (c == '\\') {
      if (!mode.flags.is_raw() && peek(1) == 'N' && peek(2) == '{') {
        // A named escape: its braces are not a field.
        pos_ += 3;
        while (!at_end() && text_[pos_] != '}' && text_[pos_] != quote && text_[pos_] != '\n') ++pos_;
        if (peek() == '}') ++pos_;
        continue;
      }
      ++pos_;
      if (raw_returns_ && peek() == '\r') ++pos_;  // the next one is escaped too
      if (at_end()) break;
      char d = text_[pos_];
      if (d != '{' && d != '}') pos_ += utf8_length(d);
      continue;
    }
    if (c == '{') {
      if (peek(1) == '{') {
        pos_ += 2;
        continue;
      }
      break;
    }
    if (c == '}') {
      if (peek(1) == '}') {
        pos_ += 2;
        continue;
      }
      fstring_error(FStringErrorKind::SingleRbrace, mode.is_template, pos_, pos_ + 1);
      ++pos_;
      continue;
    }
    ++pos_;
  }
  if (pos_ > size_) pos_ = size_;
  line_starts_in(start, pos_);
  if (pos_ > start) return make(middle, start);
  if (at_end() || unterminated) {
    fstring_error(triple ? FStringErrorKind::UnterminatedTripleQuotedString
                         : FStringErrorKind::UnterminatedString,
                  mode.is_template, mode.start, pos_);
    modes_.pop_back();
    Token t{end_kind, StringFlags::make(mode.flags.bits() | StringFlags::kUnterminated,
                                        mode.flags.prefix_length()),
            TextRange{pos_, pos_}};
    return t;
  }
  char c = text_[pos_];
  if (c == '{') {
    ++pos_;
    open_bracket(TokenKind::Lbrace);
    modes_.push_back(Mode{ModeKind::Field, mode.is_template, mode.flags,
                          static_cast<uint32_t>(brackets_.size()), start, mode.strings});
    return make(TokenKind::Lbrace, start);
  }
  // The closing quote.
  pos_ += triple ? 3 : 1;
  modes_.pop_back();
  return Token{end_kind, mode.flags, TextRange{start, pos_}};
}

// A field opens at `brace` in a format spec: three specs deep in one string, the target's
// tokenizer refuses it, at the character before the `{`. It stops there, inside the string: its
// reading after a parse error ends there too.
void Lexer::nested_field_in_spec(uint32_t brace, bool is_template) {
  uint32_t specs = 0;
  for (auto it = modes_.rbegin(); it != modes_.rend() && it->kind != ModeKind::Literal; ++it) {
    specs += it->kind == ModeKind::FormatSpec;
  }
  if (specs < 3) return;
  const uint32_t before = brace == 0 || text_[brace - 1] == '\n' ? brace : brace - 1;
  errors_.push_back(ParseError::lexical_text(str_cat(is_template ? "t-string" : "f-string", ": expressions nested too deeply"),
                                             TextRange{brace, brace + 1})
                        .placed_at(TextRange{before, before}));
}

// A field has closed: the format spec it stood in (if any) reads `{{` as an escape from here.
void Lexer::field_closed() {
  if (!modes_.empty() && modes_.back().kind == ModeKind::FormatSpec) modes_.back().braces_escape = true;
}

// A replacement field's format spec up to a nested field or the field's end.
Token Lexer::lex_format_spec_mode() {
  Mode mode = modes_.back();
  const bool triple = mode.flags.is_triple_quoted();
  const char quote = mode.flags.quote_char();
  const TokenKind middle = mode.is_template ? TokenKind::TStringMiddle : TokenKind::FStringMiddle;
  uint32_t start = pos_;
  bool at_quote = false;
  while (!at_end()) {
    char c = text_[pos_];
    if (c == quote && (!triple || (peek(1) == quote && peek(2) == quote))) {
      at_quote = true;
      break;
    }
    if (c == '\n' && !triple) break;
    if (c == '{' && mode.braces_escape && peek(1) == '{') {
      pos_ += 2;
      continue;
    }
    if (c == '{' || c == '}') break;
    if (c == '\\') {
      if (!mode.flags.is_raw() && peek(1) == 'N' && peek(2) == '{') {
        pos_ += 3;
        while (!at_end() && text_[pos_] != '}' && text_[pos_] != quote && text_[pos_] != '\n') ++pos_;
        if (peek() == '}') ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) break;
      char d = text_[pos_];
      if (d != '{' && d != '}') pos_ += utf8_length(d);
      continue;
    }
    ++pos_;
  }
  if (pos_ > size_) pos_ = size_;
  line_starts_in(start, pos_);
  if (pos_ > start) return make(middle, start);
  // A line break in a single-quoted spec (the end of the text counts as the last line's): the
  // target's tokenizer stops there with an error of its own, or 3.12 ends the spec there.
  bool at_line_break = false;
  if (!triple && !at_quote && (at_end() || text_[pos_] == '\n')) {
    if (mode.braces_escape) {
      // Once a nested field has closed in the spec, the line break ends a string left
      // unterminated: at the string's start.
      uint32_t string_start = mode.start;
      for (auto it = modes_.rbegin(); it != modes_.rend(); ++it) {
        if (it->kind == ModeKind::Literal) {
          string_start = it->start;
          break;
        }
      }
      fstring_error(FStringErrorKind::UnterminatedString, mode.is_template, string_start, pos_);
      at_line_break = true;
    } else if (!target::ends_format_spec_at_line_break(target_)) {
      fstring_error(FStringErrorKind::NewlineInFormatSpec, mode.is_template, pos_, at_end() ? pos_ : pos_ + 1);
      at_line_break = true;
    } else if (!at_end()) {
      // 3.12 reads on as in the field's expression.
      modes_.back().kind = ModeKind::Field;
      return lex_regular();
    }
  }
  if (at_quote || at_line_break || at_end()) {
    // The string ends (or the text does) inside the field: drop back to the string's literal
    // mode so that its closing quote ends it. CPython places a spec ended by the quote there. A
    // line break in the spec is the error itself: the tokenizer stops there.
    if (!at_line_break) {
      fstring_error(FStringErrorKind::UnclosedLbrace, mode.is_template, mode.start, pos_);
      if (!stopped_at_unterminated_string(modes_.front().start) && at_quote) {
        errors_.back().range = TextRange{pos_, pos_ + (triple ? 3u : 1u)};
      }
    }
    while (!modes_.empty() && modes_.back().kind != ModeKind::Literal) {
      brackets_.resize(modes_.back().bracket_depth - 1);
      modes_.pop_back();
    }
    if (at_end()) {
      modes_.clear();
      brackets_.clear();
      return lex_regular();
    }
    if (text_[pos_] == '\n') {
      // A single-quoted string broken by a line end: it is unterminated.
      modes_.pop_back();
      const TokenKind end_kind =
          mode.is_template ? TokenKind::TStringEnd : TokenKind::FStringEnd;
      return Token{end_kind, StringFlags::make(mode.flags.bits() | StringFlags::kUnterminated,
                                               mode.flags.prefix_length()),
                   TextRange{pos_, pos_}};
    }
    return lex_literal_mode();
  }
  char c = text_[pos_];
  ++pos_;
  if (c == '{') {
    nested_field_in_spec(start, mode.is_template);
    open_bracket(TokenKind::Lbrace);
    modes_.push_back(Mode{ModeKind::Field, mode.is_template, mode.flags,
                          static_cast<uint32_t>(brackets_.size()), start, mode.strings});
    return make(TokenKind::Lbrace, start);
  }
  // '}': the end of the field whose format spec this is.
  brackets_.resize(mode.bracket_depth - 1);
  modes_.pop_back();
  field_closed();
  return make(TokenKind::Rbrace, start);
}

[[gnu::always_inline]] inline Token Lexer::lex_operator(uint32_t start) {
  TokenKind kind;
  switch (text_[pos_]) {
    case '(': open_bracket(kind = TokenKind::Lpar); break;
    case '[': open_bracket(kind = TokenKind::Lsqb); break;
    case '{': open_bracket(kind = TokenKind::Lbrace); break;
    case ')':
    case ']':
    case '}': return lex_closing_bracket(start);
    case ':':
      if (in_field_top_level()) {
        modes_.back().kind = ModeKind::FormatSpec;
        kind = TokenKind::Colon;
        break;
      }
      [[fallthrough]];
    default:
      pos_ += operator_at(text_ + pos_, text_ + size_, kind);
      return make(kind, start);
  }
  ++pos_;
  return make(kind, start);
}

// A closing bracket: it ends a replacement field, or closes the innermost open bracket
// (reporting a mismatch).
Token Lexer::lex_closing_bracket(uint32_t start) {
  const char c = text_[pos_];
  TokenKind kind = c == ')' ? TokenKind::Rpar : c == ']' ? TokenKind::Rsqb : TokenKind::Rbrace;
  ++pos_;
  if (c == '}' && in_field_top_level()) {
    // The end of a replacement field.
    brackets_.pop_back();
    modes_.pop_back();
    field_closed();
    return make(kind, start);
  }
  uint32_t floor = modes_.empty() ? base_brackets_ : modes_.back().bracket_depth;
  if (brackets_.size() <= floor) {
    error_text(str_cat("unmatched '", c, "'"), start, start + 1);
    raised_by_tokenizer();
  } else if (closing_of(brackets_.back()) != kind) {
    error_text(str_cat("closing parenthesis '", c, "' does not match opening parenthesis '",
                       bracket_char(brackets_.back()), "'"),
               start, start + 1);
    raised_by_tokenizer();
    brackets_.pop_back();
  } else {
    brackets_.pop_back();
  }
  return make(kind, start);
}

bool offsets_inside_comments(std::string_view text, std::span<const uint32_t> offsets, PythonVersion target) {
  Lexer lexer(text, target);
  size_t next = 0;
  while (next < offsets.size()) {
    Token token = lexer.next();
    if (token.kind == TokenKind::EndOfFile) return false;
    if (offsets[next] < token.range.start) return false;  // between tokens or inside an earlier one
    if (token.kind != TokenKind::Comment) {
      if (offsets[next] < token.range.end) return false;
      continue;
    }
    while (next < offsets.size() && offsets[next] < token.range.end) ++next;
  }
  return true;
}

}  // namespace tulo::python
