#include "python/parser.h"

#include <algorithm>
#include <span>

#include "common/str_cat.h"
#include "python/lexer.h"
#include "python/parser_internal.h"
#include "python/unicode.h"
#include "source/source.h"
#include "target/changes.h"

namespace tulo::python {

std::optional<ParseOptions> ParseOptions::from_word(uint32_t word) {
  uint32_t mode = word & 0xFF;
  uint32_t major = (word >> 8) & 0xFF;
  uint32_t minor = (word >> 16) & 0xFF;
  if (mode > 1 || major != 3 || minor < 12 || minor > 15 || (word >> 24) != 0) return std::nullopt;
  return ParseOptions{static_cast<ParseMode>(mode), static_cast<PythonVersion>(minor - 12)};
}

namespace {

// The room of the last token vector a parse result gave up on this thread: the next parse
// lexes into it, in memory already mapped and likely cached, instead of asking for room of a
// token per source byte again.
struct SpareTokens {
  TokenVector tokens;
  ~SpareTokens() { gone = true; }
  static thread_local bool gone;  // past the thread's end: nothing is kept any more
};
thread_local bool SpareTokens::gone = false;
thread_local SpareTokens spare_tokens;

// The spare room (empty when there is none), for a parse to fill.
TokenVector take_spare_tokens() {
  if (SpareTokens::gone) return TokenVector();
  TokenVector tokens = std::move(spare_tokens.tokens);
  spare_tokens.tokens = TokenVector();
  tokens.clear();
  return tokens;
}

// Whether CPython's tokenizer reads the rest of the text after this parse error: after every
// one but an unexpected indentation or unindent (its last token is the Indent or the Dedent)
// and the parser's own nesting limit (a recursion error, not a syntax error).
bool tokenizer_reads_on(const ParseError& error) {
  return !error.ends_reading && error.kind != ParseErrorKind::TooDeeplyNested;
}

// The spans of the t-strings that a target without them reads as the name `t` and then a plain
// string (none on the others): inside them its tokenizer raises nothing but that string's own
// error, which the lexer records as the tokenizer's.
std::vector<TextRange> plain_string_spans(std::span<const Token> tokens, PythonVersion target, uint32_t size) {
  std::vector<TextRange> spans;
  if (target::has_template_strings(target)) return spans;
  uint32_t depth = 0;
  uint32_t start = 0;
  for (const Token& t : tokens) {
    if (t.kind == TokenKind::TStringStart && depth++ == 0) start = t.range.start;
    if (t.kind == TokenKind::TStringEnd && depth > 0 && --depth == 0) spans.push_back(TextRange{start, t.range.end});
  }
  if (depth > 0) spans.push_back(TextRange{start, size});
  return spans;
}

// The error CPython reports in the place of a parse error met at `at`, where its tokenizer,
// reading on to the end of the text, raises one: the first lexical error after `at`, or
// character it refuses from `at` on (one the parse error met is refused before the parser
// sees it), if it is one the tokenizer raises outside f-strings and t-strings. Any
// other error first ends the reading (an unindent to no outer level, a stray backslash, an
// error inside an f-string), and so does the end of the text. `$`, `?` and `` ` `` it hands
// the parser as operators; what 3.12 makes of a carriage return read as a character is left
// to the parse error.
std::optional<ParseError> tokenizer_error_after(uint32_t at, std::span<const ParseError> lexical,
                                                std::span<const Token> tokens, std::string_view text,
                                                PythonVersion target) {
  const std::vector<TextRange> plain = plain_string_spans(tokens, target, static_cast<uint32_t>(text.size()));
  auto unseen = [&plain](uint32_t offset) {
    return std::any_of(plain.begin(), plain.end(), [offset](TextRange r) { return r.start <= offset && offset < r.end; });
  };
  const ParseError* first = nullptr;
  for (const ParseError& e : lexical) {
    if (e.met_at > at && (first == nullptr || e.met_at < first->met_at) && (e.replaces_parse_error || !unseen(e.met_at))) {
      first = &e;
    }
  }
  uint32_t strings = 0;  // f-strings and t-strings open
  for (const Token& t : tokens) {
    if (first != nullptr && t.range.start >= first->met_at) break;
    if (!plain.empty() && unseen(t.range.start)) continue;
    if (t.kind == TokenKind::FStringStart || t.kind == TokenKind::TStringStart) {
      ++strings;
    } else if (t.kind == TokenKind::FStringEnd || t.kind == TokenKind::TStringEnd) {
      --strings;
    } else if (t.kind == TokenKind::Unknown && t.range.start >= at) {
      const std::string_view spelled = text.substr(t.range.start, t.range.length());
      if (spelled == "$" || spelled == "?" || spelled == "`") continue;
      if (strings != 0 || spelled.starts_with('\r')) return std::nullopt;
      return ParseError::unexpected_token(spelled, t.range);
    }
  }
  if (first == nullptr || !first->replaces_parse_error) return std::nullopt;
  return *first;
}

}  // namespace

void ParseResult::release_tokens() {
  if (SpareTokens::gone || tokens.capacity() <= spare_tokens.tokens.capacity()) {
    TokenVector().swap(tokens);
    return;
  }
  spare_tokens.tokens = std::move(tokens);
  tokens = TokenVector();
}

ParseResult parse(std::string_view text, ParseOptions options) {
  ParseResult result;
  result.arena = std::make_unique<AstArena>();
  if (text.size() >= UINT32_MAX) {
    result.module = result.arena->make<Module>(TextRange{});
    result.errors.push_back(ParseError::own_text(
        "source text of 4 GiB or more cannot be compiled", TextRange{0, 0}));
    return result;
  }
  detail::Parser parser(text, options, *result.arena, result.tokens);
  if (options.mode == ParseMode::Module) {
    result.module = parser.parse_module();
  } else {
    result.expression = parser.parse_expression_mode();
  }
  result.errors = std::move(parser.lexical_errors());
  if (parser.error() && tokenizer_reads_on(*parser.error())) {
    const uint32_t at = parser.error()->met_at;
    if (std::optional<ParseError> later = tokenizer_error_after(at, result.errors, parser.significant_tokens(), text, options.target)) {
      // Met where the parse ended: it stands among the errors where the parse error did.
      parser.error() = std::move(*later);
      parser.error()->met_at = at;
    }
  }
  if (parser.constant_name_error()) result.errors.push_back(std::move(*parser.constant_name_error()));
  if (parser.error()) {
    // The other lexical errors after the parse error are never read.
    uint32_t at = parser.error()->met_at;
    std::erase_if(result.errors, [at](const ParseError& e) { return e.met_at > at; });
    result.errors.push_back(std::move(*parser.error()));
  }
  std::stable_sort(result.errors.begin(), result.errors.end(),
                   [](const ParseError& a, const ParseError& b) { return a.met_at < b.met_at; });
  if (!result.errors.empty() && options.mode == ParseMode::ParenthesizedExpression) {
    result.expression = nullptr;
  }
  result.unsupported = std::move(parser.unsupported());
  result.deepest_brackets = parser.deepest_brackets();
  result.string_after_raw_return = parser.string_after_raw_return();
  result.line_starts = std::move(parser.line_starts());
  if (!options.keep_trivia) result.tokens = std::move(parser.significant_tokens());
  std::stable_sort(result.unsupported.begin(), result.unsupported.end(),
                   [](const UnsupportedSyntaxError& a, const UnsupportedSyntaxError& b) {
                     return a.range.start < b.range.start;
                   });
  return result;
}

namespace detail {

namespace {

bool is_compound_keyword(TokenKind k) {
  switch (k) {
    case TokenKind::If:
    case TokenKind::While:
    case TokenKind::For:
    case TokenKind::Try:
    case TokenKind::With:
    case TokenKind::Def:
    case TokenKind::Class:
    case TokenKind::Async:
    case TokenKind::At:
      return true;
    default:
      return false;
  }
}

bool is_ascii(std::string_view s) { return source::is_ascii(s); }

}  // namespace

Parser::Parser(std::string_view text, ParseOptions options, AstArena& arena,
               TokenVector& all_tokens)
    : scratch_(claim_scratch()), text_(text), options_(options), arena_(arena), next_id_(arena.take_ids()) {
  tokens_ = take_spare_tokens();
  costs_ = options.target == PythonVersion::Py315 ? &kDepthCosts315 : &kDepthCosts;
  depth_limit_ = kDepthFloor + costs_->limit;
  expression_path_ = costs_->expression_path;
  // Tokenize everything first; the parser reads the significant tokens. The full stream is
  // kept only when asked for.
  // Room for a token per byte: the lexer's loop writes tokens without looking for room.
  tokens_.reserve(text.size() + 16);
  Lexer lexer(text, options.target, options.mode == ParseMode::ParenthesizedExpression,
              options.last_line_unterminated, options.raw_carriage_returns);
  if (options.keep_trivia) all_tokens.reserve(text.size() / 4 + 16);
  if (options.line_starts) {
    // Lines of the standard library average under 40 bytes.
    line_starts_.reserve(text.size() / 32 + 2);
    line_starts_.push_back(0);
    lexer.record_line_starts(&line_starts_);
  }
  lexer.tokenize(tokens_, options.keep_trivia ? &all_tokens : nullptr);
  lexical_errors_ = lexer.take_errors();
  cur_ = tokens_.data();
  last_ = tokens_.data() + tokens_.size() - 1;
  remembered_pos_ = last_ + 1;
  non_ascii_names_ = lexer.saw_non_ascii_name();
  warns_ = lexer.saw_number_before_keyword();
  deepest_brackets_ = lexer.deepest_brackets();
  string_after_raw_return_ = lexer.string_after_raw_return();
}

Parser::Scratch& Parser::claim_scratch() {
  thread_local Scratch shared;
  Scratch& scratch = shared.in_use ? own_scratch_ : shared;
  scratch.exprs.clear();
  scratch.stmts.clear();
  scratch.nodes.clear();
  scratch.patterns.clear();
  scratch.items.clear();
  scratch.cmps.clear();
  scratch.elements.clear();
  scratch.text.clear();
  scratch.in_use = true;
  return scratch;
}

void Parser::fail_expected_token(TokenKind k) {
  fail_if_unreadable();
  fail(ParseError::expected_token(token_kind_display(k), kind(), tok().range).placed_at(here()));
}

TextRange Parser::here() const {
  const Token& t = tok();
  const auto size = static_cast<uint32_t>(text_.size());
  switch (t.kind) {
    case TokenKind::Newline: {
      // A line that ends in a comment: CPython's line break starts at its `#` (only blanks,
      // line continuations and that comment stand between the last token and the break).
      const uint32_t after = cur_ == tokens_.data() ? 0 : (cur_ - 1)->range.end;
      const size_t hash = text_.substr(after, t.range.start - after).find('#');
      return hash == std::string_view::npos ? t.range : TextRange{after + static_cast<uint32_t>(hash), t.range.end};
    }
    case TokenKind::Dedent:
      // On the dedented line: at the column of its indentation's last character (column 0,
      // its start, where it has none). The Dedents at the end of the text stand at its last
      // line break (at the end where none ends it).
      return t.range.start == size ? last_line_break() : column_before(t.range.start);
    case TokenKind::EndOfFile: {
      // After the Dedents that close the blocks open at the end, where they stand; else
      // CPython gives its last line, at column 0.
      if (cur_ != tokens_.data() && (cur_ - 1)->kind == TokenKind::Dedent) return last_line_break();
      const uint32_t last = last_line_break().start;
      const uint32_t line = last == 0 ? 0 : static_cast<uint32_t>(text_.rfind('\n', last - 1) + 1);
      return TextRange{line, line};
    }
    default:
      return t.range;
  }
}

void Parser::fail(ParseErrorKind kind, TextRange range) { fail(ParseError::make(kind, range)); }

void Parser::fail(ParseError error) {
  error_ = std::move(error);
  throw Abort{};
}

void Parser::fail_unexpected() {
  const Token& t = tok();
  switch (t.kind) {
    case TokenKind::Unknown:
      fail(ParseError::unexpected_token(token_text(t), t.range));
    case TokenKind::Indent:
      fail_unexpected_indent();
    case TokenKind::EndOfFile:
      fail(ParseError::lexical(LexicalErrorKind::Eof, t.range));
    default:
      fail(ParseError::own_text(str_cat("invalid syntax: unexpected ", token_kind_display(t.kind)), t.range)
               .placed_at(here()));
  }
}

void Parser::fail_if_unreadable() {
  // A character no token takes is refused as itself; an indentation where something else was
  // expected is CPython's unexpected indent (its parser stops at the Indent).
  if (kind() == TokenKind::Unknown || kind() == TokenKind::Indent) fail_unexpected();
}

void Parser::fail_unexpected_indent() {
  // CPython: at the column of the indentation's last character.
  const TextRange indentation = tok().range;
  fail(ParseError::make(ParseErrorKind::UnexpectedIndentation, indentation)
           .placed_at(column_before(indentation.end))
           .ending_reading());
}

void Parser::fail_expected_block() {
  const Token& t = tok();
  // At the end of the text CPython points at the last line break, as at a Dedent there.
  const TextRange where = t.kind == TokenKind::EndOfFile ? last_line_break() : here();
  fail(ParseError::own_text("expected an indented block", t.range).placed_at(where));
}

void Parser::fail_missing_colon_after_key(TextRange key) {
  fail_if_unreadable();
  const std::string_view colon = token_kind_display(TokenKind::Colon);
  if (target::names_missing_comma_after_dict_key(target()) && expression_starts_here()) {
    fail(ParseError::expected_token(colon, kind(), tok().range).placed_at(TextRange{key.start, key.start}));
  }
  // CPython: at the key's last character; for a key over several lines on its first line, at
  // the column of that character (in bytes, as far as the line goes).
  uint32_t last = key.end - 1;
  while (last > key.start && (static_cast<unsigned char>(text_[last]) & 0xC0) == 0x80) --last;
  const auto line_of = [this](uint32_t offset) {
    return offset == 0 ? 0 : static_cast<uint32_t>(text_.rfind('\n', offset - 1) + 1);
  };
  const uint32_t first_line = line_of(key.start);
  const uint32_t last_line = line_of(last);
  TextRange where{last, key.end};
  if (first_line != last_line) {
    const auto first_line_end = static_cast<uint32_t>(text_.find('\n', first_line));
    const uint32_t at = std::min(first_line + (last - last_line), first_line_end);
    where = TextRange{at, at};
  }
  fail(ParseError::expected_token(colon, kind(), tok().range).placed_at(where));
}

TextRange Parser::last_line_break() const {
  const auto size = static_cast<uint32_t>(text_.size());
  const uint32_t at = text_.ends_with('\n') ? size - 1 : size;
  return TextRange{at, at};
}

TextRange Parser::column_before(uint32_t offset) const {
  if (offset == 0 || text_[offset - 1] == '\n') return TextRange{offset, offset};
  return TextRange{offset - 1, offset};
}

void Parser::place_missing_expression(TextRange where, TokenKind closer) {
  // Only where the expression failed at its first token, the one after `where`, and that token
  // ends the item: a comma or the closer. Before any other, CPython reports the token.
  if (!error_ || error_->kind != ParseErrorKind::ExpectedExpression) return;
  const Token& next = token_after(where.end);
  const bool item_ends = next.kind == TokenKind::Comma || next.kind == closer;
  if (item_ends && next.range.start == error_->met_at) error_ = std::move(*error_).placed_at(where);
}

const Token& Parser::token_after(uint32_t offset) const {
  auto it = std::lower_bound(tokens_.begin(), tokens_.end(), offset,
                             [](const Token& t, uint32_t at) { return t.range.start < at; });
  return it != tokens_.end() ? *it : *last_;
}

const Token& Parser::closing_bracket() const {
  uint32_t depth = 0;
  for (const Token* t = cur_; t != last_; ++t) {
    switch (t->kind) {
      case TokenKind::Lpar:
      case TokenKind::Lsqb:
      case TokenKind::Lbrace:
        ++depth;
        break;
      case TokenKind::Rpar:
      case TokenKind::Rsqb:
      case TokenKind::Rbrace:
        if (depth == 0) return *t;
        --depth;
        break;
      default:
        break;
    }
  }
  return *cur_;
}

void Parser::fail_expected(std::string_view what) {
  fail_if_unreadable();
  fail(ParseError::expected_token(what, kind(), tok().range).placed_at(here()));
}

void Parser::report_unsupported(UnsupportedSyntaxKind kind, TextRange range) {
  if (is_unsupported_on(kind, options_.target)) {
    unsupported_.push_back(UnsupportedSyntaxError{kind, range, options_.target});
  }
}

void Parser::enter(uint32_t cost, TextRange where) {
  check_stack();
  depth_ += cost;
  if (depth_ > depth_limit_) {
    fail(ParseError{"too deeply nested: the source exceeds the parser's nesting limit", where,
                    ParseErrorKind::TooDeeplyNested, 0});
  }
}

void Parser::fail_too_deep() {
  fail(ParseError{"too deeply nested: the source exceeds the parser's nesting limit",
                  TextRange{start(), tok().range.end}, ParseErrorKind::TooDeeplyNested, 0});
}

void Parser::set_lead(uint32_t above_statement) {
  lead_pos_ = cur_;
  lead_depth_ = statement_depth_ + above_statement;
  lead_opens_paren_ = above_statement == kLeadFirst;
}

void Parser::restore(const Snapshot& s) {
  cur_ = s.pos;
  prev_end_ = s.prev_end;
  unsupported_.resize(s.unsupported);
  depth_ = s.depth;
  spec_depth_ = s.spec_depth;
  error_.reset();
}

std::string_view Parser::normalized_name_text(const Token& t) {
  std::string_view raw = token_text(t);
  if (is_ascii(raw)) return raw;
  std::string normalized;
  if (!nfkc_normalize(raw, target(), normalized)) return raw;
  // From 3.13 a name cannot stand for a constant that is a keyword: the release fails the
  // compile with a ValueError when the parser reaches it.
  if (at_least(target(), PythonVersion::Py313) &&
      (normalized == "None" || normalized == "True" || normalized == "False") &&
      (!constant_name_error_ || t.range.start < constant_name_error_->met_at)) {
    constant_name_error_ =
        ParseError::own_text("identifier field can't represent '" + normalized + "' constant", t.range);
  }
  return arena_.memory().copy_text(normalized);
}

Identifier Parser::identifier(const Token& t) { return Identifier{name_text(t), t.range}; }

Identifier Parser::expect_identifier() {
  if (kind() != TokenKind::Name) fail_expected("name");
  return identifier(advance());
}

// ---------------------------------------------------------------------------------------------
// Module and blocks.

Module* Parser::parse_module() {
  size_t mark = stmt_scratch_.size();
  try {
    while (!at(TokenKind::EndOfFile)) parse_statement(stmt_scratch_);
  } catch (const Abort&) {
  }
  Module* module = make<Module>(TextRange{0, static_cast<uint32_t>(text_.size())});
  module->body = list_from(stmt_scratch_, mark);
  module->own_declarations = own_declarations_;
  module->all_declarations = all_declarations_;
  module->set_displays = list_from(set_displays_, 0);
  module->looks_up_character_names = named_escapes_;
  module->normalizes_names = non_ascii_names_;
  module->warns = warns_;
  module->inversions = list_from(inversions_, 0);
  module->exits_inside_finally = exits_inside_finally_;
  module->imports_dotted_names = dotted_names_;
  return module;
}

Expr* Parser::parse_expression_mode() {
  try {
    // Line breaks inside the snippet are not logical: skip them as brackets would.
    Expr* e = nullptr;
    while (at(TokenKind::Newline) || at(TokenKind::Indent) || at(TokenKind::Dedent)) advance();
    if (at(TokenKind::Yield)) {
      e = parse_yield_expression();
    } else {
      e = parse_star_expressions();
    }
    while (at(TokenKind::Newline) || at(TokenKind::Indent) || at(TokenKind::Dedent)) advance();
    if (!at(TokenKind::EndOfFile)) fail_here(ParseErrorKind::UnexpectedExpressionToken);
    return e;
  } catch (const Abort&) {
    return nullptr;
  }
}

StmtList Parser::parse_block(uint32_t cost) {
  DepthGuard guard(*this, at(TokenKind::Newline) ? cost : cost - kInlineBlockSaving);
  size_t mark = stmt_scratch_.size();
  if (eat(TokenKind::Newline)) {
    if (!at(TokenKind::Indent)) fail_expected_block();
    advance();
    while (!at(TokenKind::Dedent) && !at(TokenKind::EndOfFile)) parse_statement(stmt_scratch_);
    eat(TokenKind::Dedent);
  } else {
    parse_simple_statements(stmt_scratch_);
  }
  return list_from(stmt_scratch_, mark);
}

void Parser::parse_statement(std::vector<Stmt*>& out) {
  switch (kind()) {
    case TokenKind::Indent: fail_unexpected_indent();
    case TokenKind::If:
    case TokenKind::While:
    case TokenKind::For:
    case TokenKind::Try:
    case TokenKind::With:
    case TokenKind::Def:
    case TokenKind::Class:
    case TokenKind::Async:
    case TokenKind::At:
      out.push_back(parse_compound_statement());
      return;
    case TokenKind::Name:
      if (token_text(tok()) == "match" && looks_like_match_statement()) {
        out.push_back(parse_match());
        return;
      }
      break;
    default:
      break;
  }
  parse_simple_statements(out);
}

void Parser::parse_simple_statements(std::vector<Stmt*>& out) {
  // The statements after a `;` sit deeper in CPython's parser.
  std::optional<DepthGuard> after_semicolon;
  for (;;) {
    if (is_compound_keyword(kind())) fail_here(ParseErrorKind::CompoundStatementOnSameLine);
    const NodeMark mark = node_mark();
    Stmt* s = parse_simple_statement();
    // Every node made counts (the statement's own is among them).
    PlainCount own{0};
    own.add(*this, mark);
    s->plain_nodes = own.plain_nodes();
    out.push_back(s);
    if (eat(TokenKind::Semi)) {
      if (eat(TokenKind::Newline) || at(TokenKind::EndOfFile)) return;
      if (!after_semicolon) after_semicolon.emplace(*this, kSemicolonCost);
      continue;
    }
    if (eat(TokenKind::Newline) || at(TokenKind::EndOfFile)) return;
    if (at(TokenKind::Unknown)) fail_unexpected();
    if (is_compound_keyword(kind())) fail_here(ParseErrorKind::CompoundStatementOnSameLine);
    fail_here(ParseErrorKind::SimpleStatementsOnSameLine);
  }
}

Stmt* Parser::parse_compound_statement() {
  uint32_t start = this->start();
  switch (kind()) {
    case TokenKind::If: return parse_if();
    case TokenKind::While: return parse_while();
    case TokenKind::For: return parse_for(start, false);
    case TokenKind::Try: return parse_try();
    case TokenKind::With: return parse_with(start, false);
    case TokenKind::Def: return parse_function_def(start, NodeList<Decorator*>(), false);
    case TokenKind::Class: return parse_class_def(start, NodeList<Decorator*>());
    case TokenKind::At: return parse_decorated();
    case TokenKind::Async: {
      advance();
      switch (kind()) {
        case TokenKind::Def: return parse_function_def(start, NodeList<Decorator*>(), true);
        case TokenKind::For: return parse_for(start, true);
        case TokenKind::With: return parse_with(start, true);
        default: fail(ParseError::expected_after_async(kind(), tok().range).placed_at(here()));
      }
    }
    default:
      fail_unexpected();
  }
}

Stmt* Parser::parse_simple_statement() {
  uint32_t start = this->start();
  // A statement that starts with one of these keywords reaches this deep in CPython's parser
  // whatever follows (it tries each statement as an assignment first).
  switch (kind()) {
    case TokenKind::Import:
    case TokenKind::From:
      check_reach(costs().import_floor);
      break;
    case TokenKind::Raise:
    case TokenKind::Pass:
    case TokenKind::Break:
    case TokenKind::Continue:
    case TokenKind::Global:
    case TokenKind::Nonlocal:
    case TokenKind::Del:
    case TokenKind::Assert:
      check_reach(kKeywordStatementFloor);
      break;
    default:
      break;
  }
  switch (kind()) {
    case TokenKind::Return:
      exits_inside_finally_ |= finally_depth_ != 0;
      return parse_return();
    case TokenKind::Import: return parse_import(start, false);
    case TokenKind::From: return parse_from_import(start, false);
    case TokenKind::Raise: return parse_raise();
    case TokenKind::Pass: advance(); return make<Pass>(range_from(start));
    case TokenKind::Break:
    case TokenKind::Continue: {
      exits_inside_finally_ |= finally_depth_ != 0;
      const bool is_break = at(TokenKind::Break);
      advance();
      if (is_break) return make<Break>(range_from(start));
      return make<Continue>(range_from(start));
    }
    case TokenKind::Del: return parse_del();
    case TokenKind::Assert: return parse_assert();
    case TokenKind::Global: return parse_global_nonlocal(true);
    case TokenKind::Nonlocal: return parse_global_nonlocal(false);
    case TokenKind::Name: {
      std::string_view word = token_text(tok());
      if (word == "type" && peek_kind() == TokenKind::Name) return parse_type_alias();
      if (word == "lazy" && (peek_kind() == TokenKind::Import || peek_kind() == TokenKind::From)) {
        advance();
        Stmt* s = peek_kind(0) == TokenKind::Import ? parse_import(start, true)
                                                    : parse_from_import(start, true);
        report_unsupported(UnsupportedSyntaxKind::LazyImport, s->range);
        return s;
      }
      break;
    }
    default:
      break;
  }
  return parse_expression_statement();
}

namespace {

std::optional<Operator> augmented_operator(TokenKind k) {
  switch (k) {
    case TokenKind::PlusEqual: return Operator::Add;
    case TokenKind::MinusEqual: return Operator::Sub;
    case TokenKind::StarEqual: return Operator::Mult;
    case TokenKind::AtEqual: return Operator::MatMult;
    case TokenKind::SlashEqual: return Operator::Div;
    case TokenKind::PercentEqual: return Operator::Mod;
    case TokenKind::AmperEqual: return Operator::BitAnd;
    case TokenKind::VbarEqual: return Operator::BitOr;
    case TokenKind::CircumflexEqual: return Operator::BitXor;
    case TokenKind::LeftShiftEqual: return Operator::LShift;
    case TokenKind::RightShiftEqual: return Operator::RShift;
    case TokenKind::DoubleStarEqual: return Operator::Pow;
    case TokenKind::DoubleSlashEqual: return Operator::FloorDiv;
    default: return std::nullopt;
  }
}

}  // namespace

Stmt* Parser::parse_expression_statement() {
  uint32_t start = this->start();
  statement_depth_ = depth_;
  if (at(TokenKind::Yield)) {
    DepthGuard guard(*this, kYieldStatementCost);
    Expr* value = parse_yield_expression();
    auto* s = make<ExprStmt>(range_from(start));
    s->value = value;
    return s;
  }
  if (!expression_starts_here()) {
    if (at(TokenKind::Unknown) || at(TokenKind::Indent) || at(TokenKind::EndOfFile)) {
      fail_unexpected();
    }
    fail_here(ParseErrorKind::ExpectedExpression);
  }
  Expr* first;
  {
    DepthGuard guard(*this, kStatementCost);
    set_lead(kLeadFirst);
    lead_tuple_ = true;
    first = parse_star_expressions();
    lead_pos_ = nullptr;
  }
  // The value after `=` or an augmented operator.
  auto parse_value = [this](bool lead) -> Expr* {
    DepthGuard guard(*this, kAssignValueCost);
    if (at(TokenKind::Yield)) {
      DepthGuard yield_guard(*this, 1);
      return parse_yield_expression();
    }
    if (lead) {
      set_lead(kLeadValue);
      lead_tuple_ = true;
    }
    Expr* value = parse_star_expressions();
    lead_pos_ = nullptr;
    return value;
  };
  if (at(TokenKind::Equal)) {
    size_t mark = expr_scratch_.size();
    Expr* value = first;
    while (at(TokenKind::Equal)) {
      if (value->is<Yield>() || value->is<YieldFrom>()) fail(ParseErrorKind::InvalidAssignmentTarget, value->range);
      set_store_context(value, TargetKind::Assign);
      expr_scratch_.push_back(value);
      advance();
      value = parse_value(true);
    }
    auto* s = make<Assign>(range_from(start));
    s->targets = list_from(expr_scratch_, mark);
    s->value = value;
    return s;
  }
  if (std::optional<Operator> op = augmented_operator(kind())) {
    set_store_context(first, TargetKind::Augmented);
    advance();
    Expr* value = parse_value(false);
    auto* s = make<AugAssign>(range_from(start));
    s->target = first;
    s->op = *op;
    s->value = value;
    return s;
  }
  if (at(TokenKind::Colon)) {
    set_store_context(first, TargetKind::Annotated);
    advance();
    // CPython's grammar reads a target that opens with a parenthesised name, attribute or
    // subscript as that group alone, which a `:` must follow: `(a).b: int` is refused once its
    // annotation is read, before the value. Syntax the target lacks inside it fails first.
    const bool illegal_target = leads_with_parenthesized_target(first) && !lacks_syntax_within(first->range);
    Expr* annotation;
    {
      DepthGuard guard(*this, kAnnotationCost);
      const Token& annotation_start = tok();
      try {
        annotation = parse_expression();
      } catch (const Abort&) {
        if (illegal_target && reads_shorter_annotation(annotation_start)) fail_illegal_annotation_target(first);
        throw;
      }
    }
    if (illegal_target) fail_illegal_annotation_target(first);
    Expr* value = nullptr;
    if (eat(TokenKind::Equal)) {
      DepthGuard guard(*this, kAnnotatedValueCost - kAssignValueCost);
      value = parse_value(false);
    }
    auto* s = make<AnnAssign>(range_from(start));
    s->target = first;
    s->annotation = annotation;
    s->value = value;
    s->simple = first->is<Name>() && !starts_parenthesized(first) && first->range.start == start;
    return s;
  }
  auto* s = make<ExprStmt>(range_from(start));
  s->value = first;
  return s;
}

bool Parser::lacks_syntax_within(TextRange range) const {
  for (auto it = unsupported_.rbegin(); it != unsupported_.rend() && it->range.start >= range.start; ++it) {
    if (it->range.start < range.end) return true;
  }
  return false;
}

void Parser::fail_illegal_annotation_target(const Expr* target) {
  fail(ParseError::own_text("illegal target for annotation", target->range));
}

namespace {

int bracket_step(TokenKind kind) {
  switch (kind) {
    case TokenKind::Lpar:
    case TokenKind::Lsqb:
    case TokenKind::Lbrace:
    case TokenKind::FStringStart:
    case TokenKind::TStringStart:
      return 1;
    case TokenKind::Rpar:
    case TokenKind::Rsqb:
    case TokenKind::Rbrace:
    case TokenKind::FStringEnd:
    case TokenKind::TStringEnd:
      return -1;
    default:
      return 0;
  }
}

// Whether the expression read from `t` has a whole operand before `end`: its first one, after
// its unary operators and the parameters of lambdas around it, is a name or a literal, or stands
// in brackets (or is a string with fields) that close before `end`.
bool operand_ends_before(const Token* t, const Token* end) {
  while (t < end) {
    if (t->kind == TokenKind::Minus || t->kind == TokenKind::Plus || t->kind == TokenKind::Tilde ||
        t->kind == TokenKind::Not || t->kind == TokenKind::Await) {
      ++t;
    } else if (t->kind == TokenKind::Lambda) {
      while (t < end && t->kind != TokenKind::Colon) ++t;
      if (t < end) ++t;
    } else {
      break;
    }
  }
  if (t >= end) return false;
  switch (t->kind) {
    case TokenKind::Name:
    case TokenKind::Int:
    case TokenKind::Float:
    case TokenKind::Complex:
    case TokenKind::String:
    case TokenKind::True:
    case TokenKind::False:
    case TokenKind::None:
    case TokenKind::Ellipsis:
      return true;
    default:
      break;
  }
  if (bracket_step(t->kind) <= 0) return false;
  for (int depth = 0; t < end; ++t) {
    depth += bracket_step(t->kind);
    if (depth == 0) return true;
  }
  return false;
}

}  // namespace

// CPython reads the longest annotation that parses, so where the annotation breaks off after an
// operand it refuses the target instead: `(a).b: 1 +`, `(a).b: x.`, `(a).b: x[1 +]`. Not where
// the annotation has no whole operand before the error (`(a).b: -`, `(a).b: (x +)`), nor where
// its grammar names the error: one other than a missing operand or name (two operands with no
// comma between them, a lexical error), a missing dict value or keyword value, a bare starred
// argument, and from 3.14 a conditional expression whose `else` lacks a whole operand.
bool Parser::reads_shorter_annotation(const Token& start) const {
  const ParseError& error = *error_;
  const Token& failed = token_after(error.met_at);
  if (&failed - &start < 2) return false;
  // Brackets left open at the end of the text are what CPython's tokenizer reports.
  for (const ParseError& e : lexical_errors_) {
    if (e.kind == ParseErrorKind::Lexical && e.detail == static_cast<uint8_t>(LexicalErrorKind::Eof)) return false;
  }
  const TokenKind before = (&failed - 1)->kind;
  const TokenKind before_that = (&failed - 2)->kind;
  if (before == TokenKind::Colon || before == TokenKind::Equal ||
      (before == TokenKind::Star && (before_that == TokenKind::Lpar || before_that == TokenKind::Comma))) {
    return false;
  }
  const bool missing = error.kind == ParseErrorKind::ExpectedExpression ||
                       (before == TokenKind::Dot && error.kind == ParseErrorKind::ExpectedToken);
  if (!missing || !operand_ends_before(&start, &failed)) return false;
  if (target::refuses_missing_else_expression(target())) {
    const Token* last_else = nullptr;
    int depth = 0;
    for (const Token* t = &start; t < &failed; ++t) {
      depth += bracket_step(t->kind);
      if (depth == 0 && t->kind == TokenKind::Else) last_else = t;
    }
    if (last_else != nullptr && !operand_ends_before(last_else + 1, &failed)) return false;
  }
  return true;
}

Stmt* Parser::parse_return() {
  uint32_t start = this->start();
  advance();
  DepthGuard guard(*this, kReturnCost);
  Expr* value = nullptr;
  if (expression_starts_here()) {
    value = parse_star_expressions();
  } else {
    DepthGuard floor(*this, 1);
  }
  auto* s = make<Return>(range_from(start));
  s->value = value;
  return s;
}

Stmt* Parser::parse_raise() {
  uint32_t start = this->start();
  advance();
  Expr* exc = nullptr;
  Expr* cause = nullptr;
  if (expression_starts_here()) {
    exc = parse_expression();
    if (eat(TokenKind::From)) {
      DepthGuard guard(*this, costs().raise_cause);
      cause = parse_expression();
    }
  }
  auto* s = make<Raise>(range_from(start));
  s->exc = exc;
  s->cause = cause;
  return s;
}

Stmt* Parser::parse_del() {
  uint32_t start = this->start();
  advance();
  if (!expression_starts_here()) fail_here(ParseErrorKind::EmptyDeleteTargets);
  size_t mark = expr_scratch_.size();
  statement_depth_ = depth_;
  for (uint32_t lead = kLeadDelete;; lead = kLeadDeleteLater) {
    set_lead(lead);
    Expr* target = parse_bitwise_or();
    lead_pos_ = nullptr;
    set_store_context(target, TargetKind::Delete);
    expr_scratch_.push_back(target);
    if (!eat(TokenKind::Comma)) break;
    if (!expression_starts_here()) break;
  }
  if (!at(TokenKind::Semi) && !at(TokenKind::Newline) && !at(TokenKind::EndOfFile)) {
    fail_here(ParseErrorKind::InvalidDeleteTarget);
  }
  auto* s = make<Delete>(range_from(start));
  s->targets = list_from(expr_scratch_, mark);
  return s;
}

Stmt* Parser::parse_assert() {
  uint32_t start = this->start();
  advance();
  Expr* test = parse_expression();
  Expr* msg = nullptr;
  if (eat(TokenKind::Comma)) {
    DepthGuard guard(*this, 1);
    msg = parse_expression();
  }
  auto* s = make<Assert>(range_from(start));
  s->test = test;
  s->msg = msg;
  return s;
}

Stmt* Parser::parse_global_nonlocal(bool is_global) {
  uint32_t start = this->start();
  advance();
  const uint8_t declaration = is_global ? kDeclaresGlobal : kDeclaresNonlocal;
  own_declarations_ |= declaration;
  all_declarations_ |= declaration;
  if (!at(TokenKind::Name)) {
    fail_here(is_global ? ParseErrorKind::EmptyGlobalNames : ParseErrorKind::EmptyNonlocalNames);
  }
  std::vector<Identifier> names;
  for (;;) {
    names.push_back(expect_identifier());
    if (!eat(TokenKind::Comma)) break;
  }
  NodeList<Identifier> list = arena_.copy_list(std::span<const Identifier>(names));
  if (is_global) {
    auto* s = make<Global>(range_from(start));
    s->names = list;
    return s;
  }
  auto* s = make<Nonlocal>(range_from(start));
  s->names = list;
  return s;
}

// `a.b.c`: the components NFKC-normalised and joined with dots.
Identifier Parser::parse_dotted_name() {
  uint32_t start = this->start();
  Identifier first = expect_identifier();
  if (!at(TokenKind::Dot)) return first;
  dotted_names_ = true;
  std::string joined(first.text);
  while (eat(TokenKind::Dot)) {
    joined.push_back('.');
    joined.append(expect_identifier().text);
  }
  return Identifier{arena_.memory().copy_text(joined), range_from(start)};
}

Alias* Parser::parse_dotted_alias() {
  uint32_t start = this->start();
  Identifier name = parse_dotted_name();
  Identifier asname;
  if (eat(TokenKind::As)) asname = expect_identifier();
  auto* alias = make<Alias>(range_from(start));
  alias->name = name;
  alias->asname = asname;
  return alias;
}

Alias* Parser::parse_import_name() {
  uint32_t start = this->start();
  Identifier name = expect_identifier();
  Identifier asname;
  if (eat(TokenKind::As)) asname = expect_identifier();
  auto* alias = make<Alias>(range_from(start));
  alias->name = name;
  alias->asname = asname;
  return alias;
}

Stmt* Parser::parse_import(uint32_t start, bool is_lazy) {
  expect(TokenKind::Import);
  if (!at(TokenKind::Name)) fail_here(ParseErrorKind::ExpectedImportNames);
  size_t mark = node_scratch_.size();
  for (;;) {
    node_scratch_.push_back(parse_dotted_alias());
    if (!eat(TokenKind::Comma)) break;
  }
  auto* s = make<Import>(range_from(start));
  s->names = node_list_from<Alias>(mark);
  s->is_lazy = is_lazy;
  return s;
}

Stmt* Parser::parse_from_import(uint32_t start, bool is_lazy) {
  expect(TokenKind::From);
  uint32_t level = 0;
  for (;;) {
    if (eat(TokenKind::Dot)) {
      level += 1;
    } else if (eat(TokenKind::Ellipsis)) {
      level += 3;
    } else {
      break;
    }
  }
  Identifier module;
  if (at(TokenKind::Name) || level == 0) {
    const uint32_t dots_end = level > 0 ? cur_[-1].range.end : 0;
    module = parse_dotted_name();
    // 3.15 warns of `from . lazy import ...`: the same as `from .lazy import ...`, where
    // `lazy from . import ...` may have been meant.
    if (level > 0 && module.range.start != dots_end && module.text == "lazy" &&
        target::warns_of_lazy_module_apart_from_dots(target())) {
      warns_ = true;
    }
  }
  expect(TokenKind::Import);
  size_t mark = node_scratch_.size();
  if (at(TokenKind::Star)) {
    const Token& star = advance();
    auto* alias = make<Alias>(star.range);
    alias->name = Identifier{token_text(star), star.range};
    node_scratch_.push_back(alias);
  } else if (eat(TokenKind::Lpar)) {
    if (!at(TokenKind::Name)) fail_here(ParseErrorKind::ExpectedImportNames);
    for (;;) {
      node_scratch_.push_back(parse_import_name());
      if (!eat(TokenKind::Comma)) break;
      if (at(TokenKind::Rpar)) break;
    }
    expect(TokenKind::Rpar);
  } else {
    if (!at(TokenKind::Name)) fail_here(ParseErrorKind::ExpectedImportNames);
    for (;;) {
      node_scratch_.push_back(parse_import_name());
      if (!eat(TokenKind::Comma)) break;
      if (!at(TokenKind::Name)) {
        fail(ParseError::own_text("trailing comma not allowed without surrounding parentheses",
                                  tok().range));
      }
    }
  }
  auto* s = make<ImportFrom>(range_from(start));
  s->module = module;
  s->names = node_list_from<Alias>(mark);
  // 3.15 refuses a lazy `__future__` import while parsing.
  if (is_lazy && level == 0 && module.text == "__future__" && target::checks_lazy_imports(target())) {
    fail(ParseError::own_text("lazy from __future__ import is not allowed", TextRange{start, start + 4}));
  }
  if (level == 0 && module.text == "__future__") {
    for (const Alias* alias : s->names) {
      if (alias->name.text == "barry_as_FLUFL") barry_as_bdfl_ = true;
    }
  }
  s->level = level;
  s->is_lazy = is_lazy;
  return s;
}

Stmt* Parser::parse_type_alias() {
  uint32_t start = this->start();
  advance();  // the soft keyword `type`
  Identifier name = expect_identifier();
  auto* name_expr = make<Name>(name.range);
  name_expr->id = name.text;
  name_expr->ctx = ExprContext::Store;
  TypeParams* params = at(TokenKind::Lsqb) ? parse_type_params() : nullptr;
  expect(TokenKind::Equal);
  Expr* value = parse_expression();
  auto* s = make<TypeAlias>(range_from(start));
  s->name = name_expr;
  s->type_params = params;
  s->value = value;
  return s;
}

TypeParams* Parser::parse_type_params(bool of_function) {
  uint32_t start = this->start();
  DepthGuard guard(*this, kTypeParamCost);
  const TextRange open = expect(TokenKind::Lsqb).range;
  if (at(TokenKind::Rsqb)) {
    const bool at_open = of_function && !target::refuses_empty_type_parameters_at_close(target());
    fail(ParseError::make(ParseErrorKind::EmptyTypeParams, TextRange{start, tok().range.end})
             .placed_at(at_open ? open : tok().range));
  }
  size_t mark = node_scratch_.size();
  for (;;) {
    uint32_t pstart = this->start();
    DepthGuard later(*this, node_scratch_.size() != mark ? kTypeParamLaterCost : 0);
    TypeParam* param;
    if (eat(TokenKind::Star)) {
      Identifier name = expect_identifier();
      if (at(TokenKind::Colon)) {
        fail(ParseError::own_text("cannot use bound with TypeVarTuple", tok().range));
      }
      auto* p = make<TypeVarTuple>(TextRange{});
      p->name = name;
      if (eat(TokenKind::Equal)) {
        uint32_t dstart = this->start();
        // A star expression: a `*` element's operand lies shallower than an expression.
        DepthGuard star_guard(*this, at(TokenKind::Star) ? kTypeVarTupleDefaultCost - costs().star_saving
                                                         : kTypeVarTupleDefaultCost);
        p->default_value = parse_star_expression();
        report_unsupported(UnsupportedSyntaxKind::TypeParameterDefault, range_from(dstart));
      }
      param = p;
    } else if (eat(TokenKind::DoubleStar)) {
      Identifier name = expect_identifier();
      if (at(TokenKind::Colon)) {
        fail(ParseError::own_text("cannot use bound with ParamSpec", tok().range));
      }
      auto* p = make<ParamSpec>(TextRange{});
      p->name = name;
      if (eat(TokenKind::Equal)) {
        uint32_t dstart = this->start();
        p->default_value = parse_expression();
        report_unsupported(UnsupportedSyntaxKind::TypeParameterDefault, range_from(dstart));
      }
      param = p;
    } else {
      Identifier name = expect_identifier();
      auto* p = make<TypeVar>(TextRange{});
      p->name = name;
      if (eat(TokenKind::Colon)) p->bound = parse_expression();
      if (eat(TokenKind::Equal)) {
        uint32_t dstart = this->start();
        p->default_value = parse_expression();
        report_unsupported(UnsupportedSyntaxKind::TypeParameterDefault, range_from(dstart));
      }
      param = p;
    }
    param->range = range_from(pstart);
    node_scratch_.push_back(param);
    if (!eat(TokenKind::Comma)) break;
    if (at(TokenKind::Rsqb)) break;
  }
  expect(TokenKind::Rsqb);
  auto* params = make<TypeParams>(range_from(start));
  params->items = node_list_from<TypeParam>(mark);
  return params;
}

Stmt* Parser::parse_decorated() {
  uint32_t start = this->start();
  size_t mark = node_scratch_.size();
  while (at(TokenKind::At)) {
    uint32_t dstart = this->start();
    advance();
    Expr* e;
    {
      DepthGuard guard(*this, kDecoratorCost);
      e = parse_named_expression();
    }
    auto* d = make<Decorator>(range_from(dstart));
    d->expression = e;
    node_scratch_.push_back(d);
    expect(TokenKind::Newline);
  }
  NodeList<Decorator*> decorators = node_list_from<Decorator>(mark);
  switch (kind()) {
    case TokenKind::Def: return parse_function_def(start, decorators, false);
    case TokenKind::Class: return parse_class_def(start, decorators);
    case TokenKind::Async:
      advance();
      if (!at(TokenKind::Def)) fail_expected("`def`");
      return parse_function_def(start, decorators, true);
    case TokenKind::Dedent:
      // CPython's "unexpected unindent": its tokenizer reads no further.
      fail(ParseError::expected_token("`def` or `class`", kind(), tok().range).placed_at(here()).ending_reading());
    default:
      fail_expected("`def` or `class`");
  }
}

Stmt* Parser::parse_function_def(uint32_t start, NodeList<Decorator*> decorators, bool is_async) {
  expect(TokenKind::Def);
  Identifier name = expect_identifier();
  TypeParams* type_params = at(TokenKind::Lsqb) ? parse_type_params(true) : nullptr;
  Parameters* parameters;
  expect(TokenKind::Lpar);
  parameters = parse_parameters(TokenKind::Rpar, false);
  expect(TokenKind::Rpar);
  Expr* returns = nullptr;
  if (eat(TokenKind::Rarrow)) {
    DepthGuard guard(*this, kHeaderCost);
    returns = parse_expression();
  }
  expect(TokenKind::Colon);
  uint8_t declarations = 0;
  StmtList body = parse_definition_body(declarations);
  auto* s = make<FunctionDef>(range_from(start));
  s->is_async = is_async;
  s->own_declarations = declarations;
  s->decorator_list = decorators;
  s->name = name;
  s->type_params = type_params;
  s->parameters = parameters;
  s->returns = returns;
  s->body = body;
  return s;
}

StmtList Parser::parse_definition_body(uint8_t& declarations) {
  // The enclosing body's declarations come back however the block ends (a failed parse
  // unwinds through here).
  struct Restore {
    uint8_t& own;
    uint8_t outer;
    ~Restore() { own = outer; }
  } restore{own_declarations_, own_declarations_};
  own_declarations_ = 0;
  StmtList body = parse_block(kDefBlockCost);
  declarations = own_declarations_;
  return body;
}

Stmt* Parser::parse_class_def(uint32_t start, NodeList<Decorator*> decorators) {
  expect(TokenKind::Class);
  Identifier name = expect_identifier();
  TypeParams* type_params = at(TokenKind::Lsqb) ? parse_type_params() : nullptr;
  Arguments* arguments = nullptr;
  if (at(TokenKind::Lpar)) {
    primary_outer_ = kClassArgumentsCost;
    arguments = parse_call_arguments(start, nullptr, nullptr);
  }
  expect(TokenKind::Colon);
  uint8_t declarations = 0;
  StmtList body = parse_definition_body(declarations);
  auto* s = make<ClassDef>(range_from(start));
  s->own_declarations = declarations;
  s->decorator_list = decorators;
  s->name = name;
  s->type_params = type_params;
  s->arguments = arguments;
  s->body = body;
  return s;
}

StmtList Parser::parse_else_block() {
  advance();  // `else` or `finally`
  expect(TokenKind::Colon);
  return parse_block(kDefBlockCost);
}

Stmt* Parser::parse_if() {
  uint32_t start = this->start();
  advance();
  PlainCount own;
  NodeMark own_mark = node_mark();
  Expr* test = parse_named_expression();
  own.add(*this, own_mark);
  expect(TokenKind::Colon);
  StmtList body = parse_block(kBlockCost);
  size_t mark = node_scratch_.size();
  // Each `elif` nests one level deeper in CPython's parser: charge the budget accordingly.
  uint32_t charged = 0;
  struct Release {
    Parser& p;
    uint32_t& n;
    ~Release() { p.depth_ -= n; }
  } release{*this, charged};
  while (at(TokenKind::Elif)) {
    enter(1, tok().range);
    ++charged;
    uint32_t cstart = this->start();
    advance();
    own_mark = node_mark();
    Expr* ctest = parse_named_expression();
    own.add(*this, own_mark);
    expect(TokenKind::Colon);
    StmtList cbody = parse_block(kBlockCost);
    auto* clause = make<ElifElseClause>(range_from(cstart));
    clause->test = ctest;
    clause->body = cbody;
    node_scratch_.push_back(clause);
  }
  if (at(TokenKind::Else)) {
    uint32_t cstart = this->start();
    StmtList cbody = parse_else_block();
    auto* clause = make<ElifElseClause>(range_from(cstart));
    clause->body = cbody;
    node_scratch_.push_back(clause);
  }
  auto* s = make<If>(range_from(start));
  s->test = test;
  s->body = body;
  s->clauses = node_list_from<ElifElseClause>(mark);
  s->plain_nodes = own.plain_nodes();
  return s;
}

Stmt* Parser::parse_while() {
  uint32_t start = this->start();
  advance();
  PlainCount own;
  const NodeMark own_mark = node_mark();
  Expr* test = parse_named_expression();
  own.add(*this, own_mark);
  expect(TokenKind::Colon);
  StmtList body = parse_block(kBlockCost);
  StmtList orelse = at(TokenKind::Else) ? parse_else_block() : StmtList();
  auto* s = make<While>(range_from(start));
  s->test = test;
  s->body = body;
  s->orelse = orelse;
  s->plain_nodes = own.plain_nodes();
  return s;
}

Stmt* Parser::parse_for(uint32_t start, bool is_async) {
  expect(TokenKind::For);
  PlainCount own;
  const NodeMark own_mark = node_mark();
  Expr* target = parse_star_targets(kForTargetCost);
  set_store_context(target, TargetKind::For);
  expect(TokenKind::In);
  Expr* iter;
  {
    DepthGuard guard(*this, kHeaderCost);
    iter = parse_star_expressions();
  }
  own.add(*this, own_mark);
  expect(TokenKind::Colon);
  StmtList body = parse_block(kBlockCost);
  StmtList orelse = at(TokenKind::Else) ? parse_else_block() : StmtList();
  auto* s = make<For>(range_from(start));
  s->is_async = is_async;
  s->target = target;
  s->iter = iter;
  s->body = body;
  s->orelse = orelse;
  s->plain_nodes = own.plain_nodes();
  return s;
}

WithItem* Parser::parse_with_item(bool in_parentheses, bool later) {
  uint32_t start = this->start();
  // The items after the first lie deeper.
  DepthGuard item_guard(*this, later ? kWithLaterItemCost : 0);
  Expr* context;
  {
    DepthGuard guard(*this, kHeaderCost);
    const Remembered here{cur_, depth_};
    context = parse_expression();
    if (in_parentheses) remembered_.push_back(here);
  }
  Expr* vars = nullptr;
  if (eat(TokenKind::As)) {
    vars = parse_star_target(kWithTargetCost);
    set_store_context(vars, TargetKind::With);
    // A target that the line ends after is whole: the header lacks its `:`, which the
    // statement's rule reports.
    if (!at(TokenKind::Comma) && !at(TokenKind::Colon) && !at(TokenKind::Newline) &&
        !(in_parentheses && at(TokenKind::Rpar))) {
      fail(ParseErrorKind::InvalidAssignmentTarget, TextRange{vars->range.start, tok().range.end});
    }
  }
  auto* item = make<WithItem>(range_from(start));
  item->context_expr = context;
  item->optional_vars = vars;
  return item;
}

Stmt* Parser::parse_with(uint32_t start, bool is_async) {
  expect(TokenKind::With);
  size_t mark = node_scratch_.size();
  PlainCount own;
  const NodeMark own_mark = node_mark();
  bool done = false;
  if (at(TokenKind::Lpar)) {
    // `with (a as b, c):` lists items in parentheses; `with (a, b) as c:` is a tuple. Try the
    // first reading, fall back to the second.
    Snapshot snap = snapshot();
    remembered_.clear();
    try {
      advance();
      for (;;) {
        node_scratch_.push_back(parse_with_item(true, node_scratch_.size() != mark));
        if (!eat(TokenKind::Comma)) break;
        if (at(TokenKind::Rpar)) break;
      }
      expect(TokenKind::Rpar);
      // Items in parentheses that the line ends after are the header without its `:`, on
      // either reading.
      if (!at(TokenKind::Colon) && !at(TokenKind::Newline)) throw Abort{};
      done = true;
    } catch (const Abort&) {
      // Past the parser's limit CPython stops at once: no other reading is tried.
      if (error_ && error_->kind == ParseErrorKind::TooDeeplyNested) throw;
      restore(snap);
      node_scratch_.resize(mark);
      // The items read are read again as elements of the parenthesized expression, which
      // CPython takes from its memory of the first reading: no deeper.
      remember_next_ = 0;
      if (!remembered_.empty()) remembered_pos_ = remembered_.front().pos;
    }
  }
  if (!done) {
    for (;;) {
      node_scratch_.push_back(parse_with_item(false, node_scratch_.size() != mark));
      forget_remembered();
      if (!eat(TokenKind::Comma)) break;
    }
  }
  forget_remembered();
  // Nodes of a reading given up count too.
  own.add(*this, own_mark);
  expect(TokenKind::Colon);
  NodeList<WithItem*> items = node_list_from<WithItem>(mark);
  StmtList body = parse_block(kBlockCost);
  auto* s = make<With>(range_from(start));
  s->is_async = is_async;
  s->items = items;
  s->body = body;
  s->plain_nodes = own.plain_nodes();
  return s;
}

Stmt* Parser::parse_try() {
  uint32_t start = this->start();
  advance();
  expect(TokenKind::Colon);
  StmtList body = parse_block(kBlockCost);
  size_t mark = node_scratch_.size();
  bool any_star = false;
  bool any_plain = false;
  while (at(TokenKind::Except)) {
    uint32_t hstart = this->start();
    advance();
    bool star = eat(TokenKind::Star);
    (star ? any_star : any_plain) = true;
    if (any_star && any_plain) {
      fail(ParseError::own_text("cannot have both 'except' and 'except*' on the same 'try'",
                                TextRange{hstart, prev_end()}));
    }
    Expr* type = nullptr;
    Identifier name;
    if (at(TokenKind::Colon)) {
      if (star) fail(ParseError::own_text("expected one or more exception types", tok().range));
    } else {
      uint32_t tstart = this->start();
      DepthGuard type_guard(*this, kExceptTypeCost);
      type = parse_expression();
      if (at(TokenKind::Comma)) {
        // `except A, B:` (a tuple without parentheses).
        size_t emark = expr_scratch_.size();
        expr_scratch_.push_back(type);
        while (eat(TokenKind::Comma)) {
          if (at(TokenKind::Colon)) break;
          DepthGuard later(*this, kExceptLaterTypeCost);
          expr_scratch_.push_back(parse_expression());
        }
        auto* tuple = make<Tuple>(range_from(tstart));
        tuple->elts = list_from(expr_scratch_, emark);
        tuple->ctx = ExprContext::Load;
        type = tuple;
        if (at(TokenKind::As)) {
          fail(ParseError::own_text(
              "multiple exception types must be parenthesized when using 'as'", tuple->range));
        }
        report_unsupported(UnsupportedSyntaxKind::UnparenthesizedExceptionTypes, tuple->range);
      }
      if (eat(TokenKind::As)) name = expect_identifier();
      type_guard.release();
    }
    expect(TokenKind::Colon);
    StmtList hbody = parse_block(kExceptBlockCost);
    auto* handler = make<ExceptHandler>(range_from(hstart));
    handler->type = type;
    handler->name = name;
    handler->body = hbody;
    node_scratch_.push_back(handler);
  }
  NodeList<ExceptHandler*> handlers = node_list_from<ExceptHandler>(mark);
  StmtList orelse;
  if (at(TokenKind::Else)) {
    if (handlers.empty()) fail_expected("`except` or `finally`");
    orelse = parse_else_block();
  }
  StmtList finalbody;
  if (at(TokenKind::Finally)) {
    ++finally_depth_;
    struct Leave {
      uint32_t& depth;
      ~Leave() { --depth; }
    } leave{finally_depth_};
    finalbody = parse_else_block();
  }
  if (handlers.empty() && finalbody.empty()) fail_expected("`except` or `finally`");
  auto* s = make<Try>(range_from(start));
  s->body = body;
  s->handlers = handlers;
  s->orelse = orelse;
  s->finalbody = finalbody;
  s->is_star = any_star;
  return s;
}

bool Parser::looks_like_match_statement() {
  // `match` is a soft keyword: a match statement when `match <subject>:` ends its line.
  Snapshot snap = snapshot();
  bool result = false;
  try {
    advance();
    if (expression_starts_here()) {
      Expr* subject = parse_match_subject();
      if (subject->is<Starred>()) throw Abort{};
      result = at(TokenKind::Colon) && peek_kind() == TokenKind::Newline;
    }
  } catch (const Abort&) {
    // Past the parser's limit CPython stops at once, in the match statement it tries.
    if (error_ && error_->kind == ParseErrorKind::TooDeeplyNested) throw;
    result = false;
  }
  restore(snap);
  return result;
}

// The subject, after `match`: one expression, or a tuple of elements that may be starred.
Expr* Parser::parse_match_subject() {
  uint32_t start = this->start();
  DepthGuard subject_guard(*this, kMatchSubjectCost);
  // The elements after the first lie deeper, the second less than those after it; a `*`
  // element's operand lies shallower than an element of its own.
  auto element = [this](uint32_t cost) {
    DepthGuard guard(*this, display_element_cost(cost));
    return parse_star_named_expression();
  };
  Expr* subject = element(0);
  if (!at(TokenKind::Comma)) return subject;
  size_t mark = expr_scratch_.size();
  expr_scratch_.push_back(subject);
  while (eat(TokenKind::Comma)) {
    if (at(TokenKind::Colon)) break;
    expr_scratch_.push_back(
        element(expr_scratch_.size() - mark == 1 ? kSubjectSecondCost : kSubjectLaterCost));
  }
  auto* tuple = make<Tuple>(range_from(start));
  tuple->elts = list_from(expr_scratch_, mark);
  tuple->ctx = ExprContext::Load;
  return tuple;
}

Stmt* Parser::parse_match() {
  uint32_t start = this->start();
  advance();
  Expr* subject = parse_match_subject();
  expect(TokenKind::Colon);
  expect(TokenKind::Newline);
  if (!at(TokenKind::Indent)) fail_expected_block();
  advance();
  DepthGuard guard(*this, kCaseListCost);
  size_t mark = node_scratch_.size();
  while (!at(TokenKind::Dedent) && !at(TokenKind::EndOfFile)) {
    if (!at_name("case")) fail_expected("`case`");
    uint32_t cstart = this->start();
    advance();
    Pattern* pattern = parse_patterns();
    Expr* guard_expr = nullptr;
    if (eat(TokenKind::If)) {
      DepthGuard guard_cost(*this, kCaseGuardCost);
      guard_expr = parse_named_expression();
    }
    expect(TokenKind::Colon);
    StmtList body = parse_block(kBlockCost);
    auto* c = make<MatchCase>(range_from(cstart));
    c->pattern = pattern;
    c->guard = guard_expr;
    c->body = body;
    node_scratch_.push_back(c);
  }
  eat(TokenKind::Dedent);
  if (node_scratch_.size() == mark) fail_expected("`case`");
  auto* s = make<Match>(range_from(start));
  s->subject = subject;
  s->cases = node_list_from<MatchCase>(mark);
  return s;
}

}  // namespace detail
}  // namespace tulo::python
