// The recursive-descent parser behind `parse` (python/parser.h). Internal to src/python.
//
// It reads the significant tokens (trivia removed) of the whole text, builds the tree in the
// module's arena and stops at the first error: the error is recorded and `Abort` unwinds to
// the entry point (or to a speculative parse, which then restores its state). Recursion is
// bounded by a budget that mirrors CPython's parser stack limit, so hostile nesting gives an
// error, never a stack overflow; left-associative chains are parsed iteratively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/stack_guard.h"
#include "python/ast.h"
#include "python/literal_decode.h"
#include "python/parse_error.h"
#include "python/parser.h"
#include "python/token.h"
#include "python/unsupported_syntax.h"

namespace tulo::python::detail {

struct Abort {};

// The recursion budget counts from here rather than from 0: some charges lie below the level
// they are made at (the operand of a `*` that starts a statement lies shallower than the
// statement's expression, a `case` clause's patterns above the clause), and must stay in range.
inline constexpr uint32_t kDepthFloor = 32;

struct DepthCosts;
struct LiteralReach;

class Parser {
 public:
  // With options.keep_trivia, every token is also appended to `all_tokens`.
  Parser(std::string_view text, ParseOptions options, AstArena& arena,
         TokenVector& all_tokens);
  ~Parser() {
    arena_.give_back_ids(next_id_);
    scratch_.in_use = false;
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Module* parse_module();
  Expr* parse_expression_mode();

  std::optional<ParseError>& error() { return error_; }
  std::vector<ParseError>& lexical_errors() { return lexical_errors_; }
  // The first name whose NFKC form is None, True or False, which 3.13 and later refuse.
  std::optional<ParseError>& constant_name_error() { return constant_name_error_; }
  std::vector<UnsupportedSyntaxError>& unsupported() { return unsupported_; }
  // The significant tokens, for the result once parsing is over.
  TokenVector& significant_tokens() { return tokens_; }
  std::vector<uint32_t>& line_starts() { return line_starts_; }
  uint32_t deepest_brackets() const { return deepest_brackets_; }
  std::optional<uint32_t> string_after_raw_return() const { return string_after_raw_return_; }

  // ---- Shared with the string, pattern and expression parts (parser_*.cpp) ----

  // Tokens.
  const Token& tok() const { return *cur_; }
  // The index of the current token, and the token at an index (at most the current one).
  uint32_t token_index() const { return static_cast<uint32_t>(cur_ - tokens_.data()); }
  const Token& token_at(uint32_t index) const { return tokens_[index]; }
  const Token& peek_token(uint32_t ahead) const {
    return ahead <= static_cast<size_t>(last_ - cur_) ? cur_[ahead] : *last_;
  }
  TokenKind kind() const { return cur_->kind; }
  TokenKind peek_kind(uint32_t ahead = 1) const { return peek_token(ahead).kind; }
  bool at(TokenKind k) const { return kind() == k; }
  bool at_name(std::string_view text) const {
    return kind() == TokenKind::Name && token_text(tok()) == text;
  }
  // (Every token lies inside the text: no bounds to check.)
  std::string_view token_text(const Token& t) const {
    return std::string_view(text_.data() + t.range.start, t.range.length());
  }
  uint32_t start() const { return tok().range.start; }
  // End of the last consumed token that is not a line break, indent or dedent.
  uint32_t prev_end() const { return prev_end_; }
  TextRange range_from(uint32_t start) const { return TextRange{start, prev_end_}; }
  // The current token, a name, as a loaded Name expression.
  [[gnu::always_inline]] Name* name_atom() {
    const Token& t = advance();
    auto* name = make<Name>(t.range);
    name->id = name_text(t);
    name->ctx = ExprContext::Load;
    return name;
  }
  // Inlined everywhere: a call per token costs more than the few instructions it saves.
  [[gnu::always_inline]] const Token& advance() {
    const Token& t = *cur_;
    if (t.kind != TokenKind::EndOfFile) {
      if (t.kind != TokenKind::Newline && t.kind != TokenKind::Indent &&
          t.kind != TokenKind::Dedent) {
        prev_end_ = t.range.end;
      }
      ++cur_;
    }
    return t;
  }
  [[gnu::always_inline]] bool eat(TokenKind k) {
    if (kind() != k) return false;
    advance();
    return true;
  }
  [[gnu::always_inline]] const Token& expect(TokenKind k) {
    if (kind() != k) fail_expected_token(k);
    return advance();
  }

  // Errors.
  [[noreturn]] void fail(ParseErrorKind kind, TextRange range);
  [[noreturn]] void fail(ParseError error);
  [[noreturn]] void fail_here(ParseErrorKind kind) { fail(ParseError::make(kind, tok().range).placed_at(here())); }
  // Where CPython places an error found at the current token: its range, but where CPython's
  // tokenizer gives the token another place (see the definition).
  TextRange here() const;
  // The text's last line break (its end where none ends it), as an empty range.
  TextRange last_line_break() const;
  [[noreturn]] void fail_unexpected();
  // At an Indent token where no block opens.
  [[noreturn]] void fail_unexpected_indent();
  // Before reporting what was expected: fails as fail_unexpected at a token that is no token of
  // the grammar (an unknown character, an Indent).
  void fail_if_unreadable();
  // A dict's key (after its first item) that no `:` follows.
  [[noreturn]] void fail_missing_colon_after_key(TextRange key);
  // After a block's header and line break, where no Indent follows.
  [[noreturn]] void fail_expected_block();
  // Call arguments out of order.
  [[noreturn]] void fail_unpacking_after_keyword_unpacking(TextRange starred);
  void fail_double_star_generator_(TextRange stars, const Expr* value);
  [[noreturn]] void fail_positional_after_keywords(ParseErrorKind kind, TextRange argument);
  [[noreturn]] void fail_expected(std::string_view what);
  [[noreturn]] void fail_expected_token(TokenKind k);
  void report_unsupported(UnsupportedSyntaxKind kind, TextRange range);
  // Where CPython reports an error at the column of a line's first token, which it counts from
  // 0 as its tokenizer's reading position there: the character before the token (a token at
  // the very start of its line, column 0, stays where it is).
  TextRange column_before(uint32_t offset) const;
  // An expression expected after the token at `where` (a dict key's `:`, a default's `=`, a
  // keyword argument's `name=`): where a comma or `closer` stands there instead (the closing
  // bracket; `)` for a lambda's default, in whatever brackets), CPython places the error at
  // `where`.
  [[gnu::always_inline]] Expr* parse_expression_after(TextRange where, TokenKind closer) {
    try {
      return parse_expression();
    } catch (const Abort&) {
      place_missing_expression(where, closer);
      throw;
    }
  }
  void place_missing_expression(TextRange where, TokenKind closer);
  // The first token that starts at or after an offset (the last, the end of the text, where none).
  const Token& token_after(uint32_t offset) const;
  // The token that closes the innermost bracket open at the current token (the current token
  // where none does before the end of the text).
  const Token& closing_bracket() const;

  // Recursion budget (CPython's parser stack limit, in its own units).
  class DepthGuard {
   public:
    [[gnu::always_inline]] DepthGuard(Parser& parser, uint32_t cost) : parser_(parser), cost_(cost) {
      check_stack();
      parser.depth_ += cost;
      if (parser.depth_ > parser.depth_limit_) parser.fail_too_deep();
    }
    ~DepthGuard() { parser_.depth_ -= cost_; }
    // Gives the charge back before the guard's end.
    void release() {
      parser_.depth_ -= cost_;
      cost_ = 0;
    }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    Parser& parser_;
    uint32_t cost_;
  };
  void enter(uint32_t cost, TextRange where);
  // CPython's parser going `cost` deeper here and coming straight back (a rule it tries in
  // vain, or the rules down to a literal): refused where that passes the limit.
  void check_reach(uint32_t cost) {
    if (depth_ + cost > depth_limit_) fail_too_deep();
  }
  [[noreturn]] void fail_too_deep();
  // The costs of the current target (see DepthCosts below).
  const struct DepthCosts& costs() const { return *costs_; }
  // The charge on entering a bracket of the primary being parsed: the path from the enclosing
  // expression down to its primary, or, for a primary that leads a statement (which CPython
  // reaches first through the shorter path of assignment targets), what is left to reach
  // `lead_depth_`.
  uint32_t primary_outer_ = 0;
  uint32_t expression_path_;  // costs().expression_path
  const Token* lead_pos_ = nullptr;  // the token of a statement-leading primary
  uint32_t lead_depth_ = 0;
  bool lead_tuple_ = false;  // the next star_expressions leads a statement: so do its elements
  bool lead_opens_paren_ = false;  // the lead is the statement's start
  void set_lead(uint32_t above_statement);
  uint32_t statement_depth_ = 0;

  // Node construction.
  template <typename T>
  T* make(TextRange range) {
    if constexpr (checked_by_validation(T::kKind)) ++checked_nodes_;
    return arena_.make_numbered<T>(range, next_id_++);
  }
  // The nodes validation looks at below an expression (see Stmt::plain_nodes): those made
  // here, names `__debug__` (name_text) and calls with several keywords. Every kind the
  // code checks (checked_by_code_walk) look at must be counted.
  static constexpr bool checked_by_validation(NodeKind kind) {
    return kind == NodeKind::NamedExpr || opens_unit_or_depends_on_place(kind);
  }
  uint32_t checked_nodes_ = 0;
  // The nodes made for a statement's own expressions, counted piece by piece from marks taken
  // before each (see Stmt::plain_nodes).
  struct NodeMark {
    uint32_t made;
    uint32_t checked;
  };
  NodeMark node_mark() const { return NodeMark{next_id_, checked_nodes_}; }
  struct PlainCount {
    uint32_t nodes = 1;  // the statement
    bool checked = false;
    void add(const Parser& p, NodeMark since) {
      nodes += p.next_id_ - since.made;
      checked = checked || p.checked_nodes_ != since.checked;
    }
    uint32_t plain_nodes() const { return checked ? 0 : nodes; }
  };
  template <typename T>
  NodeList<T> list_from(std::vector<T>& scratch, size_t mark) {
    NodeList<T> list = arena_.copy_list(std::span<const T>(scratch.data() + mark, scratch.size() - mark));
    scratch.resize(mark);
    return list;
  }
  // A list of record nodes (aliases, clauses, keywords, ...) gathered in `node_scratch_`.
  template <typename T>
  NodeList<T*> node_list_from(size_t mark) {
    NodeList<T*> list = node_list_between<T>(mark, node_scratch_.size());
    node_scratch_.resize(mark);
    return list;
  }
  // The records from `begin` to `end` of `node_scratch_`, left in place.
  template <typename T>
  NodeList<T*> node_list_between(size_t begin, size_t end) {
    size_t n = end - begin;
    if (n == 0) return NodeList<T*>();
    // Every slot is written: the memory is not zeroed first.
    T** data = static_cast<T**>(arena_.memory().allocate(sizeof(T*) * n, alignof(T*)));
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<T*>(node_scratch_[begin + i]);
    return NodeList<T*>(data, static_cast<uint32_t>(n));
  }
  AstArena& arena() { return arena_; }
  std::string_view source() const { return text_; }
  PythonVersion target() const { return options_.target; }
  Identifier identifier(const Token& t);
  // A name token's text, NFKC-normalized when it holds non-ASCII characters.
  std::string_view name_text(const Token& t) {
    std::string_view text = non_ascii_names_ ? normalized_name_text(t) : token_text(t);
    if (text.size() == 9 && text == "__debug__") ++checked_nodes_;
    return text;
  }
  std::string_view normalized_name_text(const Token& t);
  Identifier expect_identifier();

  // Expressions (parser_expression.cpp).
  Expr* parse_expression();             // expression: conditional, lambda
  Expr* parse_named_expression();       // expression or NAME := expression
  inline Expr* parse_disjunction();  // defined in parser_expression.cpp, its only user
  Expr* parse_bitwise_or();
  Expr* parse_star_expression();        // '*' bitwise_or | expression
  Expr* parse_star_named_expression();  // '*' bitwise_or | named_expression
  Expr* parse_star_expressions();       // tuple of star_expression without parentheses
  Expr* parse_expressions();            // tuple of expression without parentheses
  Expr* parse_yield_expression();
  Expr* parse_primary(bool allow_await);
  // `reach`: how much deeper a literal is read than a name (none in patterns).
  Expr* parse_atom(const LiteralReach* reach = nullptr);
  Expr* parse_lambda();
  Parameters* parse_parameters(TokenKind closer, bool is_lambda);
  Arguments* parse_call_arguments(uint32_t open_start, Expr* func_for_genexp, Expr** genexp_out);
  Expr* parse_slices();
  NodeList<Comprehension*> parse_comprehension_clauses(uint32_t iter_cost, uint32_t if_cost);
  // `for`, comprehension and `with` targets; `outer` charges the path down to a target's
  // primary holding a bracket.
  Expr* parse_star_targets(uint32_t outer);
  Expr* parse_star_target(uint32_t outer);
  // Inline: every statement and list asks.
  bool expression_starts_here() const {
    switch (kind()) {
      case TokenKind::Name:
      case TokenKind::Int:
      case TokenKind::Float:
      case TokenKind::Complex:
      case TokenKind::String:
      case TokenKind::FStringStart:
      case TokenKind::TStringStart:
      case TokenKind::Lpar:
      case TokenKind::Lsqb:
      case TokenKind::Lbrace:
      case TokenKind::Minus:
      case TokenKind::Plus:
      case TokenKind::Tilde:
      case TokenKind::Not:
      case TokenKind::Lambda:
      case TokenKind::Await:
      case TokenKind::True:
      case TokenKind::False:
      case TokenKind::None:
      case TokenKind::Ellipsis:
      case TokenKind::Star:
        return true;
      default:
        return false;
    }
  }

  // Targets.
  enum class TargetKind : uint8_t { Assign, Delete, For, With, Augmented, Annotated };
  void set_store_context(Expr* target, TargetKind kind);
  bool starts_parenthesized(const Expr* e) const;
  // Whether an attribute or subscript target's chain of trailers starts from a group in
  // parentheses that holds a name, an attribute or a subscript: `(a).b`, `((a.b))[0]`, `(a)(b).c`
  // (not `((a).b)`, `(f()).b`, `f((a).b).c`).
  bool leads_with_parenthesized_target(const Expr* target) const;
  // Whether syntax the target lacks was read within the range (where CPython's parser fails).
  bool lacks_syntax_within(TextRange range) const;
  [[noreturn]] void fail_illegal_annotation_target(const Expr* target);
  // After the annotation that starts at `start` failed: whether CPython reads a shorter one.
  bool reads_shorter_annotation(const Token& start) const;
  bool is_bitwise_level(const Expr* e) const;

  // Strings (parser_string.cpp).
  Expr* parse_strings(const LiteralReach* reach = nullptr);

  // Patterns (parser_pattern.cpp).
  Pattern* parse_patterns();
  Pattern* parse_pattern();

  // Statements (parser.cpp).
  StmtList parse_block(uint32_t cost);

  // Scratch stacks shared by every list being built (each user pops what it pushed). They are
  // kept per thread, their storage reused from module to module, and emptied for each parse
  // (an error leaves what it interrupted on them).
  struct Scratch {
    std::vector<Expr*> exprs;
    std::vector<Stmt*> stmts;
    std::vector<Node*> nodes;
    std::vector<Pattern*> patterns;
    std::vector<DictItem> items;
    std::vector<CmpOp> cmps;
    std::vector<InterpolatedElement*> elements;
    std::string text;
    bool in_use = false;
  };

 private:
  Scratch own_scratch_;  // used only if the thread's is taken (a parse within a parse)
  Scratch& scratch_;
  Scratch& claim_scratch();

 public:
  std::vector<Expr*>& expr_scratch_ = scratch_.exprs;
  std::vector<Stmt*>& stmt_scratch_ = scratch_.stmts;
  std::vector<Node*>& node_scratch_ = scratch_.nodes;
  std::vector<Pattern*>& pattern_scratch_ = scratch_.patterns;
  std::vector<DictItem>& item_scratch_ = scratch_.items;
  std::vector<CmpOp>& cmp_scratch_ = scratch_.cmps;
  std::vector<InterpolatedElement*>& element_scratch_ = scratch_.elements;
  std::string& text_scratch_ = scratch_.text;
  // Format specs open around the current replacement field, within one f-string/t-string.
  uint32_t spec_depth_ = 0;
  // What the target remembers of the source of the fields of the innermost f-string or
  // t-string while reading it; the text of `{expr=}` and a t-string field's expression text come
  // from it (parser_string.cpp).
  struct FieldTextState {
    uint32_t start = 0;           // where the remembered text starts: just after a `{`
    std::optional<uint32_t> end;  // where it stops: at a `}`, `!` or `:`, once one is seen
    bool in_spec = false;         // the target's "reading a format spec" flag
    bool debug = false;           // an `=` token was read in the current field
    bool after_text = false;      // literal text was the last thing read
    bool after_brace = false;     // ... ending in an escaped `{{`
  };
  FieldTextState field_text_;
  // The first escape that does not decode in the innermost f-string's or t-string's own
  // literal text (outside format specs): reported at that string's end, after the errors of
  // its fields.
  std::optional<ParseError> escape_error_;

  // The expressions a reading given up read whole (the items of a `with` statement in
  // parentheses, read again as a parenthesized expression), with the depth it read them at:
  // CPython remembers them, and another reading that comes to one goes no deeper into it.
  // `remembered_pos_` is the next one's token, past the last token when none is left.
  struct Remembered {
    const Token* pos;
    uint32_t depth;
  };
  std::vector<Remembered> remembered_;
  size_t remember_next_ = 0;
  const Token* remembered_pos_;
  Expr* remembered_expression();
  void forget_remembered() {
    remembered_.clear();
    remembered_pos_ = last_ + 1;
  }

  // decode_string_body, noting a `\N{...}` escape decoded (Module::looks_up_character_names)
  // and an escape CPython warns of (Module::warns).
  std::optional<ParseError> decode_body(std::string_view body, uint32_t body_offset, const DecodeOptions& options,
                                        DecodedText& out) {
    std::optional<ParseError> error = decode_string_body(body, body_offset, options, arena_.memory(), out);
    named_escapes_ |= out.named_escape;
    warns_ |= out.invalid_escape;
    return error;
  }

  // Speculative parsing: snapshot, then restore on failure.
  struct Snapshot {
    const Token* pos;
    uint32_t prev_end;
    size_t unsupported;
    uint32_t depth;
    uint32_t spec_depth;
  };
  Snapshot snapshot() const {
    return Snapshot{cur_, prev_end_, unsupported_.size(), depth_, spec_depth_};
  }
  void restore(const Snapshot& s);

 private:
  // Expression levels (parser_expression.cpp).
  Expr* parse_conjunction_();
  Expr* parse_inversion_();
  Expr* parse_comparison_();
  Expr* parse_binary_(int min_level);
  Expr* parse_factor_();
  Expr* parse_power_();
  [[gnu::noinline]] Expr* conditional_rest_(uint32_t start, Expr* body);
  // Each level continued from its first operand, already parsed from `start`.
  Expr* disjunction_rest_(uint32_t start, Expr* first);
  Expr* conjunction_rest_(uint32_t start, Expr* first);
  Expr* comparison_rest_(uint32_t start, Expr* left);
  Expr* binary_rest_(uint32_t start, Expr* left, int min_level);
  Expr* power_rest_(uint32_t start, Expr* base);
  Expr* parse_brace_display_();
  Expr* parse_double_star_operand_();
  void fail_double_star_element_(TextRange stars, const Expr* value);
  // The charge of a display's element that costs `cost`, less for one starting with `star`.
  uint32_t display_element_cost(uint32_t cost, TokenKind star = TokenKind::Star) const;

  // Statements.
  void parse_statement(std::vector<Stmt*>& out);
  void parse_simple_statements(std::vector<Stmt*>& out);
  Stmt* parse_simple_statement();
  Stmt* parse_compound_statement();
  Stmt* parse_expression_statement();
  Stmt* parse_function_def(uint32_t start, NodeList<Decorator*> decorators, bool is_async);
  Stmt* parse_class_def(uint32_t start, NodeList<Decorator*> decorators);
  Stmt* parse_decorated();
  Stmt* parse_if();
  Stmt* parse_while();
  Stmt* parse_for(uint32_t start, bool is_async);
  Stmt* parse_with(uint32_t start, bool is_async);
  Stmt* parse_try();
  Stmt* parse_match();
  Stmt* parse_import(uint32_t start, bool is_lazy);
  Stmt* parse_from_import(uint32_t start, bool is_lazy);
  Stmt* parse_type_alias();
  Stmt* parse_return();
  Stmt* parse_raise();
  Stmt* parse_del();
  Stmt* parse_assert();
  Stmt* parse_global_nonlocal(bool is_global);
  TypeParams* parse_type_params(bool of_function = false);
  StmtList parse_else_block();
  bool looks_like_match_statement();
  Expr* parse_match_subject();
  WithItem* parse_with_item(bool in_parentheses, bool later);
  Alias* parse_dotted_alias();
  Identifier parse_dotted_name();
  Alias* parse_import_name();
  void check_not_equal_spelling();

  std::string_view text_;
  ParseOptions options_;
  AstArena& arena_;
  uint32_t next_id_;  // the arena's numbering, held while parsing (see AstArena::take_ids)
  TokenVector tokens_;  // significant tokens only, ending with EndOfFile
  std::vector<uint32_t> line_starts_;  // with options_.line_starts
  const Token* cur_ = nullptr;   // the current token
  const Token* last_ = nullptr;  // the EndOfFile token
  uint32_t prev_end_ = 0;
  uint32_t depth_ = kDepthFloor;
  // The `global` and `nonlocal` statements met in the body being parsed (outside the
  // definitions nested in it), and in the whole module (see Module::own_declarations).
  uint8_t own_declarations_ = 0;
  uint8_t all_declarations_ = 0;
  // The set displays made so far (see Module::set_displays).
  std::vector<Set*> set_displays_;
  // A definition's body, with the declarations met in it.
  StmtList parse_definition_body(uint8_t& declarations);
  bool barry_as_bdfl_ = false;  // a `from __future__ import barry_as_FLUFL` was parsed
  bool non_ascii_names_ = false;  // some name token holds a non-ASCII byte
  bool named_escapes_ = false;    // a string's `\N{...}` escape was decoded
  bool warns_ = false;            // CPython's tokenizer or parser warned (Module::warns)
  std::vector<UnaryOp*> inversions_;  // Module::inversions
  // `return`, `break` or `continue` read inside a `finally` body (Module::exits_inside_finally),
  // and the `finally` bodies being read.
  bool exits_inside_finally_ = false;
  bool dotted_names_ = false;  // Module::imports_dotted_names
  uint32_t finally_depth_ = 0;
  uint32_t deepest_brackets_ = 0;  // the lexer's
  std::optional<uint32_t> string_after_raw_return_;  // the lexer's
  uint32_t depth_limit_;
  const DepthCosts* costs_;

  std::optional<ParseError> error_;
  std::vector<ParseError> lexical_errors_;
  std::optional<ParseError> constant_name_error_;  // kept across backtracking, as lexical errors are
  std::vector<UnsupportedSyntaxError> unsupported_;
};

// Costs in the recursion budget, per nesting of each construct (calibrated on CPython's
// parser: its stack limit is reached at the same nesting). The unit is one `not`; a bare
// expression statement costs 1.
inline constexpr uint32_t kUnaryCost = 1;
inline constexpr uint32_t kPowerCost = 2;
inline constexpr uint32_t kLambdaCost = 2;
// The operands after the first of `and` and `or`, and each comparator of a comparison, lie
// deeper than the first operand: each is read by a rule of its own (the operator with its
// operand) inside the loop that gathers them.
inline constexpr uint32_t kBoolOperandCost = 2;
inline constexpr uint32_t kComparatorCost = 3;
// An atom that is no name, True, False or None is read after a look-ahead for strings, a rule
// of its own: one deeper than a name. An element tried where none stands (after a trailing
// comma, in empty brackets, a missing slice bound) goes as deep before it fails.
inline constexpr uint32_t kLookaheadReach = 1;
// A replacement field inside a format spec, above the field whose spec holds it.
inline constexpr uint32_t kSpecFieldCost = 4;
// A t-string's fields lie one shallower than an f-string's.
inline constexpr uint32_t kTemplateFieldSaving = 1;
// The elements after the first of a subscript's tuple (`x[a, b]`), a slice's step, and the
// operand of `*` as a subscript's first element.
inline constexpr uint32_t kSubscriptLaterCost = 3;
inline constexpr uint32_t kSliceStepCost = 1;
inline constexpr uint32_t kSubscriptStarCost = 2;

// How much deeper than a name a literal is read: a number or `...` past the look-ahead for
// strings; each part of a string through the rules of implicit concatenation, an f-string's
// or t-string's further into its text (its fields are charged on their own).
struct LiteralReach {
  uint32_t number, string, fstring, tstring;
};
inline constexpr LiteralReach kLiteralReach{
    .number = kLookaheadReach, .string = 4, .fstring = 7, .tstring = 6};
// A literal that leads a statement (or stands right after `=`) was first read on the shorter
// path of assignment targets; the expression's own path finds it remembered, past the
// look-ahead.
inline constexpr LiteralReach kLeadingLiteralReach{
    .number = kLookaheadReach, .string = kLookaheadReach, .fstring = kLookaheadReach,
    .tstring = kLookaheadReach};

// Costs that differ between targets: statement contexts, blocks, and what each kind of bracket
// adds to the elements inside it (first element, later ones). The operand of a `*` element (or
// of `**` in a dict) is read straight at the level of `|`, shallower than an element of its
// own: by `star_saving` in a tuple without brackets, by `star_named_saving` in a display, save
// the first element of a tuple, set or dict, which have costs of their own.
struct DepthCosts {
  uint32_t limit;
  uint32_t conditional;       // per `else` branch of a conditional expression
  uint32_t expression_path;   // expression down to a primary holding a bracket
  uint32_t paren, paren_later, paren_rest, paren_star;
  uint32_t list, list_later;
  uint32_t brace, brace_later, dict_later, set_star, dict_star;
  uint32_t star_saving, star_named_saving;
  bool dict_star_tries_element;  // a set's element is tried at a dict's first `**`
  uint32_t call, call_later, call_keyword, call_star, call_genexp_iter, call_genexp_if;
  uint32_t subscript;
  uint32_t comp_iter, comp_if;
  uint32_t interpolation;
  uint32_t raise_cause;       // after `raise ... from`
  uint32_t import_floor;      // how deep `import` and `from ... import` reach
  uint32_t case_saving;       // a `case` clause's patterns above the clause
  uint32_t clause_target;     // a comprehension clause's target above its iterable
};
inline constexpr DepthCosts kDepthCosts{
    .limit = 5970, .conditional = 1, .expression_path = 19,
    .paren = 9, .paren_later = 11, .paren_rest = 12, .paren_star = 3,
    .list = 10, .list_later = 11,
    .brace = 10, .brace_later = 11, .dict_later = 11, .set_star = 4, .dict_star = 4,
    .star_saving = 5, .star_named_saving = 6, .dict_star_tries_element = false,
    .call = 5, .call_later = 9, .call_keyword = 8, .call_star = 8, .call_genexp_iter = 6,
    .call_genexp_if = 8,
    .subscript = 5, .comp_iter = 8, .comp_if = 10, .interpolation = 14, .raise_cause = 1,
    .import_floor = 2, .case_saving = 22, .clause_target = 3};
inline constexpr DepthCosts kDepthCosts315{
    .limit = 5969, .conditional = 2, .expression_path = 20,
    .paren = 7, .paren_later = 12, .paren_rest = 13, .paren_star = 8,
    .list = 8, .list_later = 12,
    .brace = 7, .brace_later = 12, .dict_later = 11, .set_star = 1, .dict_star = 6,
    .star_saving = 6, .star_named_saving = 7, .dict_star_tries_element = true,
    .call = 5, .call_later = 9, .call_keyword = 8, .call_star = 6, .call_genexp_iter = 5,
    .call_genexp_if = 7,
    .subscript = 5, .comp_iter = 7, .comp_if = 9, .interpolation = 14, .raise_cause = 0,
    .import_floor = 1, .case_saving = 23, .clause_target = 4};

// Statement contexts, blocks (an inline block costs 3 less) and function headers.
inline constexpr uint32_t kStatementCost = 1;      // an expression statement's expression
inline constexpr uint32_t kAssignValueCost = 3;    // after `=` (and an augmented operator)
inline constexpr uint32_t kAnnotationCost = 0;
inline constexpr uint32_t kAnnotatedValueCost = 4;
inline constexpr uint32_t kYieldStatementCost = 3;
inline constexpr uint32_t kReturnCost = 2;
inline constexpr uint32_t kTupleLaterCost = 2;     // elements after the first of a bare tuple
inline constexpr uint32_t kSemicolonCost = 2;      // statements after a `;`
inline constexpr uint32_t kDecoratorCost = 3;
inline constexpr uint32_t kDefaultCost = 6;
inline constexpr uint32_t kAfterSlashSaving = 1;  // between `/` and `*`
inline constexpr uint32_t kParamAnnotationCost = 7;
inline constexpr uint32_t kStarAnnotationSaving = 1;  // a `*args` annotation
inline constexpr uint32_t kClassArgumentsCost = 1;
inline constexpr uint32_t kHeaderCost = 1;         // `for` iterable, `with` item
inline constexpr uint32_t kWithLaterItemCost = 1;  // `with` items after the first
// Targets of `for`, comprehension clauses (DepthCosts::clause_target) and `with` items: the
// path down to a primary holding a bracket, and the elements after the first and `*` elements,
// which lie deeper.
inline constexpr uint32_t kForTargetCost = 1;
inline constexpr uint32_t kWithTargetCost = 2;
inline constexpr uint32_t kTargetElementCost = 2;
inline constexpr uint32_t kMatchSubjectCost = 2;
// A `match` subject's elements: the second, those after it.
inline constexpr uint32_t kSubjectSecondCost = 2, kSubjectLaterCost = 3;
inline constexpr uint32_t kExceptTypeCost = 1;  // an `except` clause's type
inline constexpr uint32_t kExceptLaterTypeCost = 3;  // after an unparenthesized first type
inline constexpr uint32_t kYieldFromSaving = 2;  // `yield from`'s operand above `yield`'s
// Type parameters: the path to a bound, constraints or default; the later parameters, and a
// `*` parameter's default (a star expression), lie deeper.
inline constexpr uint32_t kTypeParamCost = 5;
inline constexpr uint32_t kTypeParamLaterCost = 1;
inline constexpr uint32_t kTypeVarTupleDefaultCost = 1;
inline constexpr uint32_t kWalrusCost = 1;
inline constexpr uint32_t kParenYieldCost = 10;  // `(yield ...)`
inline constexpr uint32_t kCaseGuardCost = 1;
inline constexpr uint32_t kClassArgumentSaving = 3;
inline constexpr uint32_t kKeywordStatementFloor = 2;  // pass, raise, del, ... reach this deep
inline constexpr uint32_t kBlockCost = 6;          // if, while, for, with, try
inline constexpr uint32_t kDefBlockCost = 7;       // def, class, else, finally
inline constexpr uint32_t kExceptBlockCost = 8;
inline constexpr uint32_t kCaseListCost = 2;
inline constexpr uint32_t kInlineBlockSaving = 3;
// Depth of a statement-leading bracket's contents above the statement: first expression,
// value after `=`, later elements of a bare tuple, `del` target.
inline constexpr uint32_t kLeadFirst = 1;
inline constexpr uint32_t kLeadValue = 4;
inline constexpr uint32_t kLeadTupleLater = 6;
inline constexpr uint32_t kLeadDelete = 2;
inline constexpr uint32_t kLeadDeleteLater = 3;
inline constexpr uint32_t kLeadInParen = 2;  // first element of a statement-leading `(`
inline constexpr uint32_t kLeadStarFirst = 6;  // the operand of a leading tuple's `*` element
inline constexpr uint32_t kLeadStarLater = 8;  // ... of a later element

}  // namespace tulo::python::detail
