// The tokenizer: turns decoded Python source into tokens, one at a time, the way CPython's
// tokenizer of 3.12 and later sees it (f-strings and t-strings split into their pieces).
//
// It never stops: a character that starts no token gives an `Unknown` token, a string without
// its closing quote a `String` (or f-string/t-string) token flagged unterminated, and the end an
// `EndOfFile` token after the closing `Newline` and `Dedent`s. Problems are recorded as lexical
// errors (in source order) beside the tokens.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/python_version.h"
#include "python/parse_error.h"
#include "python/token.h"

namespace tulo::python {

class Lexer {
 public:
  // `target` selects the Unicode database of identifier characters. `parenthesized`: lex the
  // text as if it stood inside parentheses (line breaks are not logical, no indentation).
  // `last_line_unterminated`: the text's last line has no line break even in the interpreter
  // (its codec removed it), which 3.12's tokenizer reads without the implicit one: no line
  // break and no closing Dedents at the end, and a last line of white space alone indents.
  // `raw_carriage_returns`: the text's "\r"s are characters, not line breaks, as 3.12 reads
  // those a codec decoded: one ends a comment; where a token may start, the token of the
  // character after it starts at it (a "\n" after it makes a line break of both, what starts
  // no token there is an error), and one at a line's start after its indentation leaves the
  // line's indentation alone and its line break not logical; in a string a backslash before it
  // escapes the character after it too.
  Lexer(std::string_view text, PythonVersion target, bool parenthesized = false, bool last_line_unterminated = false,
        bool raw_carriage_returns = false);

  Token next();
  // Lexes to the end of the text: every token but comments and non-logical line breaks goes
  // to `significant`, every token to `all` when given.
  void tokenize(TokenVector& significant, TokenVector* all);
  // From now on, appends to `starts` the offset after every "\n" the lexer moves past, in
  // order: once `tokenize` has lexed to the end, `starts` holds the start of every line but
  // the first. (The text must have no "\r", unless its "\r"s are characters: those are line
  // breaks to LineIndex, not to the lexer.)
  void record_line_starts(std::vector<uint32_t>* starts);

  const std::vector<ParseError>& errors() const { return errors_; }
  std::vector<ParseError> take_errors() { return std::move(errors_); }
  // Whether a name token so far held a non-ASCII byte (names are ASCII in nearly every file,
  // which spares the parser a scan of each one for its normalization).
  bool saw_non_ascii_name() const { return saw_non_ascii_name_; }
  // Whether a number so far was followed directly by a keyword (`1if`, `0x1for`), which
  // CPython's tokenizer reads with a warning.
  bool saw_number_before_keyword() const { return saw_number_before_keyword_; }
  // The most brackets open at once so far (the fields of f-strings and t-strings count as
  // brackets, as their tokens do; parenthesized mode's own bracket does not).
  uint32_t deepest_brackets() const { return deepest_brackets_; }
  // With raw carriage returns: where the first string so far starts at a carriage return (its
  // token is made an error here; 3.12's parser fails on it with a SystemError).
  std::optional<uint32_t> string_after_raw_return() const { return string_after_raw_return_; }

  // Nesting limits of CPython's tokenizer. (Its bracket-depth limit is checked before parsing,
  // see bracket_depth.h: the parser itself only bounds its recursion.)
  static constexpr uint32_t kMaxIndentLevels = 100;
  // f-strings and t-strings nested in one another: CPython refuses the 150th.
  static constexpr uint32_t kMaxInterpolatedStringDepth = 149;

 private:
  // What the characters at the cursor mean inside f-strings and t-strings.
  enum class ModeKind : uint8_t {
    Literal,     // the literal text of an f-string/t-string part
    Field,       // a replacement field's expression (ordinary tokens)
    FormatSpec,  // a replacement field's format spec
  };
  struct Mode {
    ModeKind kind;
    bool is_template;
    StringFlags flags;
    // Literal: bracket depth outside the string. Field/FormatSpec: bracket depth just after
    // the field's `{`.
    uint32_t bracket_depth;
    uint32_t start;  // where the string (Literal) or the field's `{` starts
    // The strings open here that count towards the target's nesting limit, this one's own
    // included: f-strings, and t-strings from 3.14 (earlier targets have none).
    uint32_t strings;
    // FormatSpec: a field nested in the spec has closed, which clears the target's "reading a
    // format spec" flag: from there on a `{{` in the spec is an escaped brace.
    bool braces_escape = false;
  };

  // The vector `tokenize` writes the significant tokens into, up to `sink_end_` (its end).
  TokenVector* sink_ = nullptr;
  Token* sink_end_ = nullptr;
  // Makes room at `out` (for at least `room` tokens); returns where `out` has moved.
  [[gnu::noinline]] Token* grow_sink(Token* out, size_t room = 1);
  // Lexes ordinary tokens into the sink from `out` while `plain_` holds, with the cursor in a
  // local; returns where the next token goes.
  Token* lex_plain(Token* out);
  // `lex_plain`'s loop. Unchecked, it runs only before `lines_end_`: a token there ends at the
  // latest at the "\n" before it, so only the steps that may pass it look where the cursor is.
  template <bool kChecked>
  Token* lex_plain_run(Token* out);
  bool lex_spaces_indentation(const char*& p, const char* end, Token*& out, Token*& out_end);
  // Writes `token` at `out` (making room first when `out` is at `out_end`).
  [[gnu::always_inline]] void deposit(Token*& out, Token*& out_end, const Token& token) {
    if (out == out_end) {
      out = grow_sink(out);
      out_end = sink_end_;
    }
    put(out, token);
  }
  // Writes `token` at `out`, where there is room.
  [[gnu::always_inline]] static void put(Token*& out, const Token& token) {
    if constexpr (std::endian::native == std::endian::little) {
      // The kind and the flags in one store (a single one when the flags are none).
      static_assert(offsetof(Token, kind) == 0 && offsetof(Token, flags) == 1);
      const auto head = static_cast<uint16_t>(static_cast<uint8_t>(token.kind) | (token.flags.bits() << 8));
      std::memcpy(static_cast<void*>(out), &head, sizeof head);
      out->range = token.range;
      ++out;
    } else {
      *out++ = token;
    }
  }
  // At the start of a logical line: its indentation, skipping the blank and comment-only lines
  // before it (their tokens are all trivia). Writes an Indent to `out`.
  Token* lex_line_starts(Token* out);

  Token make(TokenKind kind, uint32_t start) const {
    return Token{kind, StringFlags(), TextRange{start, pos_}};
  }
  // `next` and the tokens outside f-string/t-string literal text, inlined into `tokenize`'s
  // loop; `lex_regular` is `lex_token` out of line.
  Token next_token();
  Token lex_token();
  Token lex_regular();
  Token lex_end();
  Token lex_after_raw_return(uint32_t start);
  // Where a comment that starts at `from` ends: at its line's break, or at a raw "\r".
  uint32_t comment_end(uint32_t from) const;
  // The length of the line continuation whose backslash stands at `at` (a raw "\r" between it
  // and the line break is passed over), or 0 where none is.
  uint32_t continuation_length(uint32_t at) const;
  Token lex_after_line_start(bool& produced);
  Token lex_name(uint32_t start);
  Token lex_name_rest(uint32_t start);
  // A name before a quote that no string prefix takes (from 3.14, see the definition).
  void check_string_prefix(uint32_t start);
  Token lex_number(uint32_t start);
  Token lex_string(uint32_t start, uint32_t prefix_length, uint8_t prefix_bits);
  Token lex_interpolated_start(uint32_t start, uint32_t prefix_length, uint8_t prefix_bits,
                               bool is_template);
  Token lex_literal_mode();
  Token lex_format_spec_mode();
  void field_closed();
  void nested_field_in_spec(uint32_t brace, bool is_template);
  void read_as_name_and_string(uint32_t start, uint32_t quote, bool triple);
  Token lex_operator(uint32_t start);
  Token lex_closing_bracket(uint32_t start);
  bool lex_indentation(Token& out);
  void check_number_end(uint32_t number_start, const char* kind);
  bool decimal_tail();

  // A line starts at `offset`, after a "\n" just moved past.
  void line_starts_at(uint32_t offset) {
    if (starts_next_ == starts_end_) [[unlikely]] {
      if (line_starts_ == nullptr) return;
      grow_line_starts();
    }
    *starts_next_++ = offset;
  }
  [[gnu::noinline]] void grow_line_starts();
  // Cuts the recorded starts' vector to the starts written.
  void finish_line_starts();
  // Records the lines that start after the "\n"s of [from, to), text just moved past.
  void line_starts_in(uint32_t from, uint32_t to);

  void error(LexicalErrorKind kind, uint32_t start, uint32_t end);
  void error_text(std::string text, uint32_t start, uint32_t end);
  // The last error is one the target's tokenizer raises where it reads it (see
  // ParseError::replaces_parse_error): so it counts outside f-strings and t-strings.
  void raised_by_tokenizer() { errors_.back().replaces_parse_error = modes_.empty(); }
  void fstring_error(FStringErrorKind kind, bool is_template, uint32_t start, uint32_t end);
  // The errors CPython's tokenizer reports at its reading position rather than at what it read.
  // After a backslash that starts no line continuation: at the character after it.
  void continuation_error(LexicalErrorKind kind, uint32_t backslash, uint32_t end);
  // A number broken by the character at `stop`: at the character before it, as an empty range.
  void number_error(std::string text, uint32_t start, uint32_t stop);
  // Whether the target's tokenizer stopped at a string lexed after `from` (the outermost
  // f-string's start) that its line left unterminated, before the last error, a replacement
  // field left open: that error is dropped then, the string's stands.
  bool stopped_at_unterminated_string(uint32_t from);

  char peek(uint32_t ahead = 0) const {
    return pos_ + ahead < size_ ? text_[pos_ + ahead] : '\0';
  }
  bool at_end() const { return pos_ >= size_; }
  bool in_field_top_level() const;

  const char* text_;
  uint32_t size_;
  // The offset after the text's last "\n" (0 when it has none).
  uint32_t lines_end_ = 0;
  PythonVersion target_;
  uint32_t pos_ = 0;

  bool at_line_start_ = true;
  bool emitted_eof_ = false;
  // The current line holds only white space and comments: its line break is not logical.
  bool blank_line_ = false;
  bool saw_non_ascii_name_ = false;
  bool saw_number_before_keyword_ = false;
  // The next token is an ordinary one: no Dedents pending, the end not reached, no f-string
  // or t-string open and not at a line start. Set when `next_token` has found so, cleared
  // where a token makes any of these hold again.
  bool plain_ = false;
  uint32_t pending_dedents_ = 0;
  uint32_t dedent_position_ = 0;

  // A stack of at most kMaxIndentLevels columns, held in place.
  class IndentStack {
   public:
    size_t size() const { return size_; }
    uint32_t operator[](size_t i) const { return columns_[i]; }
    uint32_t back() const { return columns_[size_ - 1]; }
    void push_back(uint32_t column) { columns_[size_++] = column; }
    void pop_back() { --size_; }
    // Keeps the first `n` columns.
    void shrink_to(size_t n) { size_ = n; }

   private:
    uint32_t columns_[kMaxIndentLevels];
    size_t size_ = 0;
  };
  // Indentation columns (tabs to multiples of 8) and alternative columns (tabs as 1) of the
  // open blocks, for the tab-consistency check.
  IndentStack indents_;
  IndentStack alt_indents_;
  // Open brackets: the kind of each, innermost last.
  std::vector<TokenKind> brackets_;
  uint32_t deepest_brackets_ = 0;
  [[gnu::always_inline]] void open_bracket(TokenKind kind) {
    brackets_.push_back(kind);
    const auto depth = static_cast<uint32_t>(brackets_.size()) - base_brackets_;
    if (depth > deepest_brackets_) deepest_brackets_ = depth;
  }
  // Brackets that the text itself does not close (the virtual one of parenthesized mode).
  uint32_t base_brackets_ = 0;
  // 3.12 reading a last line that has no line break (see the constructor).
  bool raw_end_ = false;
  // 3.12 reading carriage returns as characters (see the constructor).
  bool raw_returns_ = false;
  // The longest name before a quote that is read as a possible string prefix: 2 letters, or 5
  // where the tokenizer refuses incompatible ones.
  uint32_t longest_prefix_ = 2;
  std::optional<uint32_t> string_after_raw_return_;
  std::vector<Mode> modes_;
  std::vector<uint32_t>* line_starts_ = nullptr;
  // The next start's place in `*line_starts_`, which is kept as long as its capacity so that
  // each start is one store (finish_line_starts cuts it), and the vector's end.
  uint32_t* starts_next_ = nullptr;
  uint32_t* starts_end_ = nullptr;

  std::vector<ParseError> errors_;
  // Where each string its line left unterminated starts, in order.
  std::vector<uint32_t> unterminated_strings_;
};

// Whether every offset (ascending) lies inside a comment token of the text.
bool offsets_inside_comments(std::string_view text, std::span<const uint32_t> offsets, PythonVersion target);

}  // namespace tulo::python
