// String, bytes, f-string and t-string literals with implicit concatenation.
#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/str_cat.h"
#include "python/literal_decode.h"
#include "python/parser_internal.h"
#include "target/changes.h"

namespace tulo::python::detail {

namespace {

DecodeOptions decode_options(StringFlags flags, PythonVersion target) {
  DecodeOptions o;
  o.raw = flags.is_raw();
  o.is_bytes = flags.is_bytes();
  o.target = target;
  return o;
}

// The source from `from` to `to` as the target keeps it for a field, without what it takes
// for comments. 3.12 drops each `#` up to the end of its line wherever the text holds one.
// Later targets look for a `#` outside quotes, a backslash escaping the character after it;
// where there is one, they drop each `#` outside quotes up to the end of its line, now
// telling quotes apart by the quote characters alone (a backslash escapes nothing).
std::string_view without_comments(Parser& p, uint32_t from, uint32_t to) {
  std::string_view source = p.source().substr(from, to - from);
  if (source.find('#') == std::string_view::npos) return source;
  const bool quotes = !target::drops_comments_ignoring_quotes(p.target());
  if (quotes) {
    bool found = false;
    char quote = 0;
    for (size_t i = 0; i < source.size() && !found; ++i) {
      const char c = source[i];
      if (c == '\\') {
        ++i;
      } else if (c == '"' || c == '\'') {
        if (quote == 0) {
          quote = c;
        } else if (c == quote) {
          quote = 0;
        }
      } else {
        found = c == '#' && quote == 0;
      }
    }
    if (!found) return source;
  }
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (quotes && (c == '"' || c == '\'')) {
      if (quote == 0) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '#' && quote == 0) {
      while (i + 1 < source.size() && source[i + 1] != '\n') ++i;
      continue;
    }
    out += c;
  }
  return p.arena().memory().copy_text(out);
}

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

// Where the piece of literal text starting at `from` of a string's literal text `body` ends:
// the target reads literal text in pieces that end after a doubled brace (outside format specs)
// and after a `\N{...}` escape (outside raw strings). The pieces decode on their own, and one
// that decodes to nothing (`\<newline>`) takes no part in the string's constant.
static size_t literal_piece_end(std::string_view body, size_t from, bool raw, bool in_spec) {
  size_t i = from;
  while (i < body.size()) {
    const char c = body[i];
    if (c == '\\') {
      if (!raw && i + 2 < body.size() && body[i + 1] == 'N' && body[i + 2] == '{') {
        const size_t close = body.find('}', i + 3);
        return close == std::string_view::npos ? body.size() : close + 1;
      }
      // The backslash; the character after it is read as usual unless it is one itself.
      i += i + 1 < body.size() && body[i + 1] != '{' && body[i + 1] != '}' ? 2 : 1;
      continue;
    }
    if (!in_spec && (c == '{' || c == '}') && i + 1 < body.size() && body[i + 1] == c) {
      return i + 2;
    }
    ++i;
  }
  return body.size();
}

// The elements of one f-string/t-string part, or of a format spec (`in_spec`), up to the
// part's end token (or the field's closing brace).
static void parse_elements(Parser& p, StringFlags flags, bool is_template, bool in_spec);

// ---- The source text the target keeps for a field ----
//
// While it reads an f-string or t-string, the target remembers a stretch of its source for the
// fields: it starts just after a `{` and stops at a `}`, `!` or `:`. Only the characters it
// tracks move it: the brackets, `!` (of `!=` too) and `:` (of `:=` too) of a field at the
// string's top level, and those of a field one format spec deep while that field has read its
// `=` or the format spec flag is set; 3.12 also tracks those one bracket deep in a top-level
// field, and counts any `=` token of the field (a keyword argument's too). A tracked `{`
// starts the text anew; a `}` or `!` ends it there; a `:` ends it there on 3.12 too, on later
// targets only where nothing has yet. (3.12.14 took this from the 3.12.9 fix for `{a!=b=}`,
// whose `!` ended the text for good: 3.12.7 let only the first of the three end it.) Literal
// text right before a field (unless it ends in a `\N{...}` escape) starts the text anew at that
// field's `{` and clears the format spec flag; the `:` that opens a format spec sets it; the
// end of a field clears it, and from 3.13 so does the end of a format spec. The text of
// `{expr=}` is the stretch kept at its conversion's `!`, else at its format spec's `:`, else at
// its `}`, as written in the source (escapes undecoded); a field two format specs deep tracks
// none of those and so has none.

namespace {

struct KeptText {
  uint32_t start;
  uint32_t end;
};

// Whether the target tracks a character at bracket level `cursor` (counted from the string's
// top level) in a field `field_depth` format specs deep.
bool tracks(const Parser& p, uint32_t cursor, uint32_t field_depth) {
  if (cursor == 0) return true;
  const Parser::FieldTextState& s = p.field_text_;
  return cursor == 1 && (s.debug || s.in_spec) &&
         (target::tracks_field_text_at_any_depth(p.target()) || field_depth == 1);
}

// A `{`, `}`, `!` or `:` at `at`. Returns the text kept at that character where it is tracked
// (for a `}`, `!` or `:`).
std::optional<KeptText> track(Parser& p, char c, uint32_t at, uint32_t cursor,
                              uint32_t field_depth) {
  if (!tracks(p, cursor, field_depth)) return std::nullopt;
  Parser::FieldTextState& s = p.field_text_;
  if (c == '{') {
    s.start = at + 1;
    s.end.reset();
    return std::nullopt;
  }
  const bool first_only = c == ':' && !target::tracks_field_text_at_any_depth(p.target());
  if (!s.end || !first_only) s.end = at;
  return KeptText{s.start, *s.end};
}

// The tracked characters and `=` tokens of a field's expression (tokens `first` up to `last`);
// nested strings keep texts of their own.
void track_expression(Parser& p, uint32_t first, uint32_t last, uint32_t field_depth) {
  uint32_t level = field_depth;  // the bracket level of the expression's top level
  int strings = 0;
  for (uint32_t i = first; i < last; ++i) {
    const Token& t = p.token_at(i);
    if (t.kind == TokenKind::FStringStart || t.kind == TokenKind::TStringStart) {
      ++strings;
      continue;
    }
    if (t.kind == TokenKind::FStringEnd || t.kind == TokenKind::TStringEnd) {
      if (strings > 0) --strings;
      continue;
    }
    if (strings > 0) continue;
    switch (t.kind) {
      case TokenKind::Lpar:
      case TokenKind::Lsqb: ++level; break;
      case TokenKind::Rpar:
      case TokenKind::Rsqb: --level; break;
      case TokenKind::Lbrace:
        track(p, '{', t.range.start, level + 1, field_depth);
        ++level;
        break;
      case TokenKind::Rbrace:
        --level;
        track(p, '}', t.range.start, level + 1, field_depth);
        break;
      case TokenKind::NotEqual: track(p, '!', t.range.start, level, field_depth); break;
      case TokenKind::Colon:
      case TokenKind::ColonEqual: track(p, ':', t.range.start, level, field_depth); break;
      case TokenKind::Equal:
        // 3.12 counts an `=` at any depth (a keyword argument's too), later targets only
        // the field's own.
        if (target::counts_debug_equals_at_any_depth(p.target())) p.field_text_.debug = true;
        break;
      default: break;
    }
  }
}

}  // namespace

// The texts of a field: the text of `{expr=}` is `kept`, without comments (3.12 drops those of
// nested f-strings too). A t-string field's expression text is the kept text without comments,
// less the blanks and `=` signs at its end: so `t"{x=\<newline>}"` keeps `x=\` (the line
// continuation is no blank).
static void record_field_texts(Parser& p, Interpolation& field, bool is_template,
                               std::optional<KeptText> kept, uint32_t expression_end) {
  if (field.has_debug_text() && kept) {
    field.debug_value = without_comments(p, kept->start, kept->end);
  }
  if (is_template) {
    // Fields inside format specs show no text; theirs is only kept for completeness.
    const uint32_t from = kept ? kept->start : field.range.start + 1;
    const uint32_t to = kept ? kept->end : expression_end;
    std::string_view text = without_comments(p, from, std::max(from, to));
    while (!text.empty() && (is_white_space(text.back()) || text.back() == '=')) {
      text.remove_suffix(1);
    }
    field.expression_text = text;
  }
}

static Interpolation* parse_interpolation(Parser& p, StringFlags flags, bool is_template) {
  uint32_t start = p.start();
  if (p.spec_depth_ >= 3) {
    // The lexer has reported it where the target's tokenizer does: the parse stops there too.
    // CPython: at the character before the field's `{`.
    const uint32_t before = p.column_before(start).start;
    p.fail(ParseError::own_text(str_cat(is_template ? "t-string" : "f-string", ": expressions nested too deeply"),
                                p.tok().range)
               .placed_at(TextRange{before, before}));
  }
  // Inside the string's atom: charged like a bracket of its primary; a field in a format spec
  // above the field holding the spec.
  const uint32_t outer = p.primary_outer_;
  const uint32_t field_cost =
      p.spec_depth_ > 0 ? kSpecFieldCost
                        : outer + p.costs().interpolation - (is_template ? kTemplateFieldSaving : 0);
  Parser::DepthGuard guard(p, field_cost);
  const uint32_t depth = p.spec_depth_;
  Parser::FieldTextState& kept = p.field_text_;
  if (kept.after_text) {
    // The target starts it where the literal text ends, which is at the `{` (just after it:
    // the `{` is tracked where it counts) or, after an escaped `{{`, at that escape's second
    // brace: that one shows where the `{` goes untracked (one format spec deep).
    kept.start = kept.after_brace ? start - 1 : p.tok().range.end;
    kept.end.reset();
    kept.in_spec = false;
    kept.after_text = false;
  }
  track(p, '{', start, depth, depth);
  p.expect(TokenKind::Lbrace);
  if (p.at(TokenKind::Rbrace)) {
    p.fail(ParseError::own_text(str_cat(is_template ? "t-string" : "f-string",
                                        ": valid expression required before '}'"),
                                p.tok().range));
  }
  if (p.at(TokenKind::Lambda)) {
    p.fail(ParseError::fstring(FStringErrorKind::LambdaWithoutParentheses, is_template,
                               p.tok().range));
  }
  const uint32_t first = p.token_index();
  Expr* expression =
      p.at(TokenKind::Yield) ? p.parse_yield_expression() : p.parse_star_expressions();
  p.primary_outer_ = outer;
  const uint32_t last = p.token_index();
  const uint32_t expression_end = p.start();
  track_expression(p, first, last, depth);
  std::string_view debug_text;
  if (p.at(TokenKind::Equal)) {
    p.advance();
    kept.debug = true;
    // The source from just after `{` up to the next token (the `=` and white space after it).
    // A raw carriage return that 3.12 takes into a `}` or `!` after it counts too, not one
    // before a `:`.
    uint32_t from = start + 1;
    const TextRange next = p.tok().range;
    uint32_t to = p.at(TokenKind::Colon) ? next.start : std::max(next.start, next.end - 1);
    debug_text = p.source().substr(from, to - from);
  }
  Conversion conversion = Conversion::None;
  // 3.12 and 3.13 judge the conversion character once the whole field has parsed.
  std::optional<ParseError> bad_conversion;
  std::optional<KeptText> at_conversion, at_spec, at_close;
  if (p.at(TokenKind::Exclamation)) {
    at_conversion = track(p, '!', p.start(), depth, depth);
    const Token& bang = p.advance();
    if (!p.at(TokenKind::Name) || p.tok().range.start != bang.range.end) {
      // A non-ASCII character that starts no name is the tokenizer's error, met first.
      if (p.at(TokenKind::Unknown) && static_cast<unsigned char>(p.token_text(p.tok())[0]) >= 0x80) {
        p.fail_unexpected();
      }
      ParseError late = ParseError::fstring(FStringErrorKind::ConversionFlagNotImmediatelyAfterExclamation,
                                            is_template, p.tok().range);
      if (p.at(TokenKind::Name)) {
        // A name after white space is read as a name still (one that stands for a constant
        // fails first); the error goes from the `!` to its end.
        p.name_text(p.tok());
        p.fail(std::move(late).placed_at(TextRange{bang.range.start, p.tok().range.end}));
      }
      p.fail(std::move(late));
    }
    // The conversion is read as a name, in its NFKC form: `!ｒ` is `!r`.
    std::string_view flag = p.name_text(p.tok());
    if (flag == "s") {
      conversion = Conversion::Str;
    } else if (flag == "r") {
      conversion = Conversion::Repr;
    } else if (flag == "a") {
      conversion = Conversion::Ascii;
    } else {
      bad_conversion =
          ParseError::fstring(FStringErrorKind::InvalidConversionFlag, is_template, p.tok().range);
      if (target::refuses_bad_conversions_while_parsing(p.target())) p.fail(std::move(*bad_conversion));
    }
    p.advance();
  }
  FormatSpec* spec = nullptr;
  if (p.at(TokenKind::Colon)) {
    at_spec = track(p, ':', p.start(), depth, depth);
    uint32_t spec_start = p.advance().range.end;
    size_t mark = p.element_scratch_.size();
    kept.in_spec = true;
    ++p.spec_depth_;
    parse_elements(p, flags, is_template, true);
    --p.spec_depth_;
    if (!target::tracks_field_text_at_any_depth(p.target())) kept.in_spec = false;
    kept.after_text = false;
    // The spec ends where its last piece does (at the field's `}`, except where 3.12 ends a
    // single-quoted spec at a line break).
    spec = p.make<FormatSpec>(TextRange{spec_start, std::max(spec_start, p.prev_end())});
    spec->elements = p.list_from(p.element_scratch_, mark);
  }
  if (!p.at(TokenKind::Rbrace)) {
    if (p.at(TokenKind::Unknown)) p.fail_unexpected();
    p.fail(ParseError::fstring(FStringErrorKind::UnclosedLbrace, is_template, p.tok().range));
  }
  at_close = track(p, '}', p.start(), depth, depth);
  kept.in_spec = false;
  kept.debug = false;
  p.advance();
  if (bad_conversion) p.fail(std::move(*bad_conversion));
  const std::optional<KeptText> shown =
      conversion != Conversion::None ? at_conversion : spec != nullptr ? at_spec : at_close;
  // Where the target keeps no text for `{expr=}` (two format specs deep), its syntax tree
  // lacks a constant's value, which fails the compile.
  if (!debug_text.empty() && !shown && (!is_template || target::has_template_strings(p.target()))) {
    p.fail(ParseError::own_text("field 'value' is required for Constant", p.range_from(start)));
  }
  auto* field = p.make<Interpolation>(p.range_from(start));
  field->expression = expression;
  field->conversion = conversion;
  field->debug_text = debug_text;
  field->format_spec = spec;
  record_field_texts(p, *field, is_template, shown, expression_end);
  return field;
}

static void parse_elements(Parser& p, StringFlags flags, bool is_template, bool in_spec) {
  const TokenKind middle = is_template ? TokenKind::TStringMiddle : TokenKind::FStringMiddle;
  // In a format spec, once a field nested in it has closed, a `{{` is an escaped brace (the
  // target's format spec flag is cleared there; see the lexer).
  bool escapes = !in_spec;
  for (;;) {
    if (p.at(middle)) {
      const Token& t = p.advance();
      DecodeOptions o = decode_options(flags, p.target());
      o.doubled_braces = escapes;
      // 3.12 decodes escapes in the format spec even of a raw f-string.
      if (in_spec && target::decodes_escapes_in_raw_specs(p.target())) o.raw = false;
      // One piece per piece of literal text the target reads (see literal_piece_end), each
      // decoded on its own.
      const std::string_view body = p.token_text(t);
      for (size_t from = 0; from < body.size();) {
        const size_t to = literal_piece_end(body, from, flags.is_raw(), !escapes);
        const uint32_t start = t.range.start + static_cast<uint32_t>(from);
        DecodedText text;
        if (std::optional<ParseError> e = p.decode_body(body.substr(from, to - from), start, o, text)) {
          // A format spec's text decodes as it is read; the string's own text at its end.
          if (in_spec) p.fail(std::move(*e));
          if (!p.escape_error_) p.escape_error_ = std::move(e);
        }
        auto* lit = p.make<InterpolatedLiteral>(
            TextRange{start, t.range.start + static_cast<uint32_t>(to)});
        lit->value = text.value;
        lit->exact_value = text.exact;
        lit->has_surrogates = text.has_surrogates;
        p.element_scratch_.push_back(lit);
        from = to;
      }
      // The target hands on literal text at the end of a `\N{...}` escape, so a field right
      // after one does not follow literal text; where the format spec ends there, 3.12 reads
      // one more piece of literal text, an empty one.
      p.field_text_.after_text = flags.is_raw() || body.back() != '}';
      p.field_text_.after_brace = body.back() == '{';
      if (!p.field_text_.after_text && in_spec && target::keeps_empty_text_in_format_specs(p.target()) &&
          p.at(TokenKind::Rbrace)) {
        auto* lit = p.make<InterpolatedLiteral>(TextRange{t.range.end, t.range.end});
        lit->value = lit->exact_value = p.source().substr(t.range.end, 0);
        p.element_scratch_.push_back(lit);
      }
    } else if (p.at(TokenKind::Lbrace)) {
      p.element_scratch_.push_back(parse_interpolation(p, flags, is_template));
      escapes = true;
    } else {
      return;
    }
  }
}

namespace {

// A string or bytes literal of one token (nearly every one): its part and its literal, made as
// the general path makes them, without gathering parts.
Expr* parse_single_string(Parser& p) {
  const uint32_t start = p.start();
  const Token& t = p.advance();
  const StringFlags flags = t.flags;
  uint32_t body_start = t.range.start + flags.opener_length();
  uint32_t body_end = t.range.end - (flags.is_unterminated() ? 0 : flags.quote_length());
  if (body_end < body_start) body_end = body_start;
  const std::string_view body = p.source().substr(body_start, body_end - body_start);
  DecodedText text;
  if (!flags.is_bytes() && (flags.is_raw() || std::memchr(body.data(), '\\', body.size()) == nullptr)) {
    // Text with nothing to decode is its own value (as decode_string_body would find).
    text.value = text.exact = body;
  } else if (std::optional<ParseError> e = p.decode_body(body, body_start, decode_options(flags, p.target()), text)) {
    // CPython places an error of a literal's text at the whole literal.
    p.fail(std::move(*e).placed_at(t.range));
  }
  auto one = [&p](auto* part) {
    using Part = std::remove_pointer_t<decltype(part)>;
    auto** data = static_cast<Part**>(p.arena().memory().allocate(sizeof(Part*), alignof(Part*)));
    data[0] = part;
    return NodeList<Part*>(data, 1);
  };
  if (flags.is_bytes()) {
    auto* part = p.make<BytesPart>(t.range);
    part->flags = flags;
    part->value = text.value;
    auto* e = p.make<BytesLiteral>(p.range_from(start));
    e->parts = one(part);
    e->value = part->value;
    return e;
  }
  auto* part = p.make<StringPart>(t.range);
  part->flags = flags;
  part->value = text.value;
  part->exact_value = text.exact;
  part->has_surrogates = text.has_surrogates;
  auto* e = p.make<StringLiteral>(p.range_from(start));
  e->parts = one(part);
  e->value = part->value;
  e->exact_value = part->exact_value;
  e->has_surrogates = part->has_surrogates;
  if (e->value.data() == nullptr) e->value = e->exact_value = p.source().substr(start, 0);
  return e;
}

}  // namespace

Expr* Parser::parse_strings(const LiteralReach* reach) {
  if (tok().kind == TokenKind::String) {
    if (reach != nullptr) check_reach(reach->string);
    const TokenKind next = peek_kind();
    if (next != TokenKind::String && next != TokenKind::FStringStart && next != TokenKind::TStringStart) {
      return parse_single_string(*this);
    }
  }
  uint32_t start = this->start();
  size_t mark = node_scratch_.size();
  bool any_bytes = false, any_text = false, any_f = false, any_t = false;
  for (;;) {
    const Token& t = tok();
    if (t.kind == TokenKind::String) {
      if (reach != nullptr) check_reach(reach->string);
      advance();
      StringFlags flags = t.flags;
      uint32_t body_start = t.range.start + flags.opener_length();
      uint32_t body_end = t.range.end - (flags.is_unterminated() ? 0 : flags.quote_length());
      if (body_end < body_start) body_end = body_start;
      DecodedText text;
      if (std::optional<ParseError> e = decode_body(text_.substr(body_start, body_end - body_start), body_start,
                                                    decode_options(flags, target()), text)) {
        fail(std::move(*e).placed_at(t.range));
      }
      if (flags.is_bytes()) {
        any_bytes = true;
        auto* part = make<BytesPart>(t.range);
        part->flags = flags;
        part->value = text.value;
        node_scratch_.push_back(part);
      } else {
        any_text = true;
        auto* part = make<StringPart>(t.range);
        part->flags = flags;
        part->value = text.value;
        part->exact_value = text.exact;
        part->has_surrogates = text.has_surrogates;
        node_scratch_.push_back(part);
      }
    } else if (t.kind == TokenKind::FStringStart || t.kind == TokenKind::TStringStart) {
      bool is_template = t.kind == TokenKind::TStringStart;
      if (reach != nullptr) check_reach(is_template ? reach->tstring : reach->fstring);
      (is_template ? any_t : any_f) = true;
      advance();
      size_t emark = element_scratch_.size();
      uint32_t outer_spec_depth = spec_depth_;
      spec_depth_ = 0;
      // This string has texts of its own; the escape error and the field texts of an
      // enclosing string wait for it to end.
      struct StringScope {
        Parser& p;
        std::optional<ParseError> escape_error;
        FieldTextState field_text;
        explicit StringScope(Parser& parser)
            : p(parser),
              escape_error(std::exchange(parser.escape_error_, std::nullopt)),
              field_text(std::exchange(parser.field_text_, FieldTextState{})) {}
        ~StringScope() {
          p.escape_error_ = std::move(escape_error);
          p.field_text_ = field_text;
        }
      } string_scope(*this);
      parse_elements(*this, t.flags, is_template, false);
      spec_depth_ = outer_spec_depth;
      TokenKind end_kind = is_template ? TokenKind::TStringEnd : TokenKind::FStringEnd;
      if (!at(end_kind)) {
        if (at(TokenKind::Unknown)) fail_unexpected();
        fail(ParseError::fstring(FStringErrorKind::UnclosedLbrace, is_template, tok().range));
      }
      const Token& end = advance();
      if (escape_error_) {
        ParseError e = std::move(*escape_error_);
        e.range = end.range;
        e.met_at = end.range.start;
        fail(std::move(e));
      }
      InterpolatedPart* part;
      if (is_template) {
        part = make<TStringPart>(range_from(t.range.start));
        report_unsupported(UnsupportedSyntaxKind::TemplateStrings, part->range);
      } else {
        part = make<FStringPart>(range_from(t.range.start));
      }
      part->flags = t.flags;
      part->elements = list_from(element_scratch_, emark);
      node_scratch_.push_back(part);
    } else {
      break;
    }
  }
  TextRange range = range_from(start);
  if (any_t && (any_bytes || any_text || any_f)) {
    fail(ParseError::own_text("cannot mix t-string literals with string or bytes literals", range));
  }
  if (any_bytes && (any_text || any_f)) {
    // CPython: at the token after the literals.
    fail(ParseError::own_text("cannot mix bytes and nonbytes literals", range).placed_at(tok().range));
  }
  if (any_t) {
    auto* e = make<TString>(range);
    e->parts = node_list_from<TStringPart>(mark);
    return e;
  }
  if (any_f) {
    auto* e = make<FString>(range);
    e->parts = node_list_from<Node>(mark);
    return e;
  }
  if (any_bytes) {
    auto* e = make<BytesLiteral>(range);
    e->parts = node_list_from<BytesPart>(mark);
    if (e->parts.size() == 1) {
      e->value = e->parts[0]->value;
    } else {
      std::string joined;
      for (BytesPart* part : e->parts) joined.append(part->value);
      e->value = arena_.memory().copy_text(joined);
    }
    return e;
  }
  auto* e = make<StringLiteral>(range);
  e->parts = node_list_from<StringPart>(mark);
  if (e->parts.size() == 1) {
    e->value = e->parts[0]->value;
    e->exact_value = e->parts[0]->exact_value;
    e->has_surrogates = e->parts[0]->has_surrogates;
  } else {
    std::string joined;
    std::string joined_exact;
    bool surrogates = false;
    for (StringPart* part : e->parts) {
      joined.append(part->value);
      joined_exact.append(part->exact_value);
      surrogates |= part->has_surrogates;
    }
    e->value = arena_.memory().copy_text(joined);
    e->exact_value = surrogates ? arena_.memory().copy_text(joined_exact) : e->value;
    e->has_surrogates = surrogates;
  }
  if (e->value.data() == nullptr) e->value = e->exact_value = text_.substr(start, 0);
  return e;
}

}  // namespace tulo::python::detail
