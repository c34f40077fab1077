// String, bytes, f-string and t-string literals with implicit concatenation.
#include <algorithm>
#include <optional>
#include <utility>

#include "common/str_cat.h"
#include "python/literal_decode.h"
#include "python/parser_internal.h"

namespace tulo::python::detail {

namespace {

DecodeOptions decode_options(StringFlags flags, PythonVersion target) {
  DecodeOptions o;
  o.raw = flags.is_raw();
  o.is_bytes = flags.is_bytes();
  o.target = target;
  return o;
}

bool opens_nesting(TokenKind k) {
  return k == TokenKind::Lpar || k == TokenKind::Lsqb || k == TokenKind::Lbrace ||
         k == TokenKind::FStringStart || k == TokenKind::TStringStart;
}

bool closes_nesting(TokenKind k) {
  return k == TokenKind::Rpar || k == TokenKind::Rsqb || k == TokenKind::Rbrace ||
         k == TokenKind::FStringEnd || k == TokenKind::TStringEnd;
}

// Where a field's recorded text stops short: at a `!=` of its expression (the tokens `first`
// up to `last`) outside brackets and nested strings, the first such one on 3.12, the last on
// later targets.
std::optional<uint32_t> not_equal_cut(const Parser& p, uint32_t first, uint32_t last,
                                      bool first_one) {
  std::optional<uint32_t> cut;
  int depth = 0;
  for (uint32_t i = first; i < last; ++i) {
    const Token& t = p.token_at(i);
    if (opens_nesting(t.kind)) {
      ++depth;
    } else if (closes_nesting(t.kind)) {
      --depth;
    } else if (t.kind == TokenKind::NotEqual && depth == 0) {
      cut = t.range.start;
      if (first_one) break;
    }
  }
  return cut;
}

// The source from `from` to `to` inside a field (whose tokens start at index `first`) without
// its comments, which lie between the tokens. 3.12 drops every one; later targets keep those
// inside nested f-strings and t-strings.
std::string_view without_comments(Parser& p, uint32_t from, uint32_t to, uint32_t first,
                                  bool nested_too) {
  std::string_view source = p.source().substr(from, to - from);
  if (source.find('#') == std::string_view::npos) return source;
  std::string out;
  uint32_t copied = from;  // the source before `copied` is handled
  int strings = 0;
  uint32_t gap = from;
  for (uint32_t i = first;; ++i) {
    const Token& t = p.token_at(i);
    const uint32_t gap_end = std::min(t.range.start, to);
    if (strings == 0 || nested_too) {
      for (uint32_t at = gap; at < gap_end; ++at) {
        if (p.source()[at] != '#') continue;
        out.append(p.source().substr(copied, at - copied));
        while (at < gap_end && p.source()[at] != '\n' && p.source()[at] != '\r') ++at;
        copied = at;
      }
    }
    if (t.range.start >= to) break;
    if (t.kind == TokenKind::FStringStart || t.kind == TokenKind::TStringStart) ++strings;
    if ((t.kind == TokenKind::FStringEnd || t.kind == TokenKind::TStringEnd) && strings > 0) --strings;
    gap = t.range.end;
  }
  out.append(p.source().substr(copied, to - copied));
  return p.arena().memory().copy_text(out);
}

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

// The elements of one f-string/t-string part, or of a format spec (`in_spec`), up to the
// part's end token (or the field's closing brace).
static void parse_elements(Parser& p, StringFlags flags, bool is_template, bool in_spec);

// What the target records of a field's source text: the text of `{expr=}` and a t-string
// field's expression. Both are the source from just after the `{` (the debug text through the
// `=` and the blanks after it, the expression text up to the token after the expression),
// without comments, cut short before a `!=` of the expression (on 3.12 any self-documenting
// field, on later targets a field with a format spec and no conversion); 3.12 decodes the
// escapes of the debug text in a non-raw f-string outside format specs, and the expression
// text loses its trailing blanks.
static void record_field_texts(Parser& p, Interpolation& field, StringFlags flags, bool is_template,
                               bool in_spec, uint32_t first, uint32_t last, uint32_t expression_end) {
  const bool py312 = p.target() == PythonVersion::Py312;
  const uint32_t from = field.range.start + 1;
  std::optional<uint32_t> cut;
  if (py312) {
    if (field.has_debug_text()) cut = not_equal_cut(p, first, last, true);
  } else if (field.format_spec != nullptr && field.conversion == Conversion::None) {
    cut = not_equal_cut(p, first, last, false);
  }
  if (field.has_debug_text()) {
    const uint32_t to = cut ? *cut : from + static_cast<uint32_t>(field.debug_text.size());
    std::string_view text = without_comments(p, from, to, first, py312);
    field.debug_value = text;
    field.debug_has_surrogates = false;
    if (py312 && !flags.is_raw() && !in_spec) {
      DecodeOptions o;
      o.target = p.target();
      DecodedText decoded;
      if (std::optional<ParseError> e = decode_string_body(text, 0, o, p.arena().memory(), decoded)) {
        if (!p.escape_error_) p.escape_error_ = std::move(e);
      } else {
        field.debug_value = decoded.exact;
        field.debug_has_surrogates = decoded.has_surrogates;
      }
    }
  }
  if (is_template) {
    std::string_view text = without_comments(p, from, cut ? *cut : expression_end, first, false);
    while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
    field.expression_text = text;
  }
}

static Interpolation* parse_interpolation(Parser& p, StringFlags flags, bool is_template,
                                          bool in_spec) {
  uint32_t start = p.start();
  if (p.spec_depth_ >= 3) {
    p.fail(ParseError::own_text(str_cat(is_template ? "t-string" : "f-string",
                                        ": expressions nested too deeply"),
                                p.tok().range));
  }
  // Inside the string's atom: charged like a bracket of its primary.
  const uint32_t outer = p.primary_outer_;
  Parser::DepthGuard guard(p, outer + p.costs().interpolation);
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
  std::string_view debug_text;
  if (p.at(TokenKind::Equal)) {
    p.advance();
    // The source from just after `{` up to the next token (the `=` and white space after it).
    uint32_t from = start + 1;
    uint32_t to = p.tok().range.start;
    debug_text = p.source().substr(from, to - from);
  }
  Conversion conversion = Conversion::None;
  // 3.12 and 3.13 judge the conversion character once the whole field has parsed.
  std::optional<ParseError> bad_conversion;
  if (p.at(TokenKind::Exclamation)) {
    const Token& bang = p.advance();
    if (!p.at(TokenKind::Name) || p.tok().range.start != bang.range.end) {
      p.fail(ParseError::fstring(FStringErrorKind::ConversionFlagNotImmediatelyAfterExclamation,
                                 is_template, p.tok().range));
    }
    std::string_view flag = p.token_text(p.tok());
    if (flag == "s") {
      conversion = Conversion::Str;
    } else if (flag == "r") {
      conversion = Conversion::Repr;
    } else if (flag == "a") {
      conversion = Conversion::Ascii;
    } else {
      bad_conversion =
          ParseError::fstring(FStringErrorKind::InvalidConversionFlag, is_template, p.tok().range);
      if (p.target() >= PythonVersion::Py314) p.fail(std::move(*bad_conversion));
    }
    p.advance();
  }
  FormatSpec* spec = nullptr;
  if (p.at(TokenKind::Colon)) {
    uint32_t spec_start = p.advance().range.end;
    size_t mark = p.element_scratch_.size();
    ++p.spec_depth_;
    parse_elements(p, flags, is_template, true);
    --p.spec_depth_;
    // The spec ends where its last piece does (at the field's `}`, except where 3.12 ends a
    // single-quoted spec at a line break).
    spec = p.make<FormatSpec>(TextRange{spec_start, std::max(spec_start, p.prev_end())});
    spec->elements = p.list_from(p.element_scratch_, mark);
  }
  if (!p.at(TokenKind::Rbrace)) {
    if (p.at(TokenKind::Unknown)) p.fail_unexpected();
    p.fail(ParseError::fstring(FStringErrorKind::UnclosedLbrace, is_template, p.tok().range));
  }
  p.advance();
  if (bad_conversion) p.fail(std::move(*bad_conversion));
  // The target keeps no text for `{expr=}` two format specs deep (one inside a field of
  // another field's format spec): its syntax tree then lacks a constant's value, which fails
  // the compile.
  if (!debug_text.empty() && p.spec_depth_ >= 2 &&
      (!is_template || p.target() >= PythonVersion::Py314)) {
    p.fail(ParseError::own_text("field 'value' is required for Constant", p.range_from(start)));
  }
  auto* field = p.make<Interpolation>(p.range_from(start));
  field->expression = expression;
  field->conversion = conversion;
  field->debug_text = debug_text;
  field->format_spec = spec;
  record_field_texts(p, *field, flags, is_template, in_spec, first, last, expression_end);
  return field;
}

static void parse_elements(Parser& p, StringFlags flags, bool is_template, bool in_spec) {
  const TokenKind middle = is_template ? TokenKind::TStringMiddle : TokenKind::FStringMiddle;
  for (;;) {
    if (p.at(middle)) {
      const Token& t = p.advance();
      DecodeOptions o = decode_options(flags, p.target());
      o.doubled_braces = !in_spec;
      // 3.12 decodes escapes in the format spec even of a raw f-string.
      if (in_spec && p.target() == PythonVersion::Py312) o.raw = false;
      DecodedText text;
      if (std::optional<ParseError> e =
              decode_string_body(p.token_text(t), t.range.start, o, p.arena().memory(), text)) {
        // A format spec's text decodes as it is read; the string's own text at its end.
        if (in_spec) p.fail(std::move(*e));
        if (!p.escape_error_) p.escape_error_ = std::move(e);
      }
      auto* lit = p.make<InterpolatedLiteral>(t.range);
      lit->value = text.value;
      lit->exact_value = text.exact;
      lit->has_surrogates = text.has_surrogates;
      p.element_scratch_.push_back(lit);
    } else if (p.at(TokenKind::Lbrace)) {
      p.element_scratch_.push_back(parse_interpolation(p, flags, is_template, in_spec));
    } else {
      return;
    }
  }
}

Expr* Parser::parse_strings() {
  uint32_t start = this->start();
  size_t mark = node_scratch_.size();
  bool any_bytes = false, any_text = false, any_f = false, any_t = false;
  for (;;) {
    const Token& t = tok();
    if (t.kind == TokenKind::String) {
      advance();
      StringFlags flags = t.flags;
      uint32_t body_start = t.range.start + flags.opener_length();
      uint32_t body_end = t.range.end - (flags.is_unterminated() ? 0 : flags.quote_length());
      if (body_end < body_start) body_end = body_start;
      DecodedText text;
      if (std::optional<ParseError> e =
              decode_string_body(text_.substr(body_start, body_end - body_start), body_start,
                                 decode_options(flags, target()), arena_.memory(), text)) {
        fail(std::move(*e));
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
      (is_template ? any_t : any_f) = true;
      advance();
      size_t emark = element_scratch_.size();
      uint32_t outer_spec_depth = spec_depth_;
      spec_depth_ = 0;
      // The escape error of an enclosing string waits for that one's end.
      struct EscapeErrorScope {
        std::optional<ParseError>& slot;
        std::optional<ParseError> outer;
        explicit EscapeErrorScope(std::optional<ParseError>& s)
            : slot(s), outer(std::exchange(s, std::nullopt)) {}
        ~EscapeErrorScope() { slot = std::move(outer); }
      } escape_scope(escape_error_);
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
    fail(ParseError::own_text("cannot mix bytes and nonbytes literals", range));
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
