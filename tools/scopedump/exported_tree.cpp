/*
 * Rebuilds a Python syntax tree from its text form in one forward pass and allocates the nodes in
 * an arena that is handed back with the tree. Each node is written as "(Kind start end fields...
 * )", and its fields carry no names, so their order in the text is the format. The small readers
 * take one item each (word, number, text, optional, list) and move a shared position on; node()
 * picks the kind and calls them in field order, recursing for children. Malformed input that a
 * reader detects ends the pass with an exception that gives the offset.
 */
#include "exported_tree.h"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <vector>

#include "common/str_cat.h"

namespace tulo::tools {

using namespace python;

namespace {

// Recursive descent over a view, with one character of lookahead and no backing up. The input and
// the arena are borrowed, so both must outlive the Reader. Example: "(Name 0 1 '1:x #0 )" becomes
// a Name with range 0 to 1, id "x" and the context numbered 0.
class Reader {
 public:
  Reader(std::string_view text, AstArena& arena) : text_(text), arena_(arena) {}

  Module* module() {
    Node* n = node();
    if (n == nullptr || !n->is<Module>()) fail("expected a Module");
    return &n->as<Module>();
  }

 private:
  // The offset is that of the read position, not of the start of the bad item. After a failed
  // expect() it points at the wrong character; after a failed u32() it is already past the
  // rejected word.
  [[noreturn]] void fail(std::string_view what) {
    throw std::runtime_error(str_cat("tree text: ", what, " at offset ", pos_));
  }

  // Only the space character separates items. A newline or tab would become part of a word, or
  // fail as an unexpected character.
  void skip_space() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }

  // Leaves the character unread, so callers can choose a path by it. Failing at the end of input
  // also stops the loops that wait for "]" when the text is cut short.
  char peek() {
    skip_space();
    if (pos_ >= text_.size()) fail("unexpected end");
    return text_[pos_];
  }

  void expect(char c) {
    if (peek() != c) fail(str_cat("expected '", c, "'"));
    ++pos_;
  }

  // Ends at a space and nothing else, so brackets do not end a word: "#1 )" is a number and a
  // closing bracket, while "#1)" is one word. The result is a view into the input, and it is empty
  // at the end of the input.
  std::string_view word() {
    skip_space();
    size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ' ') ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // Used for source offsets, which stand without a "#". The whole word must be digits that fit 32
  // bits, so an empty word, a sign, or "5)" is refused.
  uint32_t u32() {
    std::string_view w = word();
    uint32_t v = 0;
    auto r = std::from_chars(w.data(), w.data() + w.size(), v);
    if (r.ec != std::errc() || r.ptr != w.data() + w.size()) fail("expected a number");
    return v;
  }

  // Reads flags, enum values and counts, marked with "#" so that they can't be mistaken for
  // offsets. A minus sign is accepted: "#-1" gives -1.
  int64_t num() {
    std::string_view w = word();
    if (w.empty() || w[0] != '#') fail("expected #N");
    int64_t v = 0;
    std::from_chars(w.data() + 1, w.data() + w.size(), v);
    return v;
  }

  // Reads a quote, a byte count, a colon and that many bytes, with no closing quote: "'3:a b"
  // gives "a b". The count lets spaces, quotes and brackets stand in a text without escapes. The
  // result must live in the arena because the tree outlasts the input: the caller in main.cpp
  // drops its string before the tree is analyzed.
  std::string_view text() {
    skip_space();
    if (text_[pos_] != '\'') fail("expected a text");
    ++pos_;
    size_t colon = text_.find(':', pos_);
    uint32_t len = 0;
    std::from_chars(text_.data() + pos_, text_.data() + colon, len);
    pos_ = colon + 1;
    std::string_view raw = text_.substr(pos_, len);
    pos_ += len;
    // The file travels as latin-1: each char is one byte of the UTF-8 text.
    return arena_.memory().copy_text(raw);
  }

  // Consumes the "_" that marks an absent item, and otherwise leaves the input as it was. One
  // character is enough to decide, since a node or identifier starts with "(".
  bool null() {
    if (peek() == '_') {
      ++pos_;
      return true;
    }
    return false;
  }

  // Collects into a vector first because the length is unknown until "]" is reached, then copies
  // the pointers into the arena to live as long as the nodes. The cast doesn't test the kind, so
  // the writer must put only nodes of type T here. "[]" gives an empty list, and "_" is not
  // accepted in its place.
  template <typename T>
  NodeList<T*> list() {
    expect('[');
    std::vector<T*> items;
    while (peek() != ']') items.push_back(static_cast<T*>(node()));
    ++pos_;
    return arena_.copy_list<T*>(std::span<T* const>(items));
  }

  // Gives null for "_", and otherwise reads a node under the same unchecked cast as list().
  template <typename T>
  T* opt() {
    if (null()) return nullptr;
    return static_cast<T*>(node());
  }

  Expr* expr() { return static_cast<Expr*>(node()); }
  Expr* oexpr() { return opt<Expr>(); }
  StmtList body() { return list<Stmt>(); }

  // An identifier has a range of its own, apart from its owner's: "(Id 4 5 '1:f)". It is read here
  // and not in node() because it is a value, not a tree node. An absent one becomes a default
  // Identifier, not a null pointer.
  Identifier ident() {
    if (null()) return Identifier{};
    expect('(');
    if (word() != "Id") fail("expected Id");
    TextRange r = range();
    Identifier id{text(), r};
    expect(')');
    return id;
  }

  TextRange range() {
    uint32_t s = u32();
    uint32_t e = u32();
    return TextRange{s, e};
  }

  template <typename T>
  T* make(TextRange r) {
    return arena_.make<T>(r);
  }

  Node* node();

  std::string_view text_;
  size_t pos_ = 0;
  AstArena& arena_;
};

// Reads one node with all its children, so stack depth grows with the nesting of the tree. In each
// branch the assignments run in the order the exporter writes the fields; moving one changes the
// format and must be matched there. The kind stays usable after the children are read, as it is a
// view into the unchanged input.
Node* Reader::node() {
  expect('(');
  std::string_view kind = word();
  TextRange r = range();
  Node* result = nullptr;
  if (kind == "Module") {
    auto* n = make<Module>(r);
    n->body = body();
    result = n;
  } else if (kind == "FunctionDef") {
    auto* n = make<FunctionDef>(r);
    n->is_async = num() != 0;
    n->decorator_list = list<Decorator>();
    n->name = ident();
    n->type_params = opt<TypeParams>();
    n->parameters = opt<Parameters>();
    n->returns = oexpr();
    n->body = body();
    result = n;
  } else if (kind == "ClassDef") {
    auto* n = make<ClassDef>(r);
    n->decorator_list = list<Decorator>();
    n->name = ident();
    n->type_params = opt<TypeParams>();
    n->arguments = opt<Arguments>();
    n->body = body();
    result = n;
  } else if (kind == "Return") {
    auto* n = make<Return>(r);
    n->value = oexpr();
    result = n;
  } else if (kind == "Delete") {
    auto* n = make<Delete>(r);
    n->targets = list<Expr>();
    result = n;
  } else if (kind == "TypeAlias") {
    auto* n = make<TypeAlias>(r);
    n->name = expr();
    n->type_params = opt<TypeParams>();
    n->value = expr();
    result = n;
  } else if (kind == "Assign") {
    auto* n = make<Assign>(r);
    n->targets = list<Expr>();
    n->value = expr();
    result = n;
  } else if (kind == "AugAssign") {
    auto* n = make<AugAssign>(r);
    n->target = expr();
    // Enum fields travel as plain numbers and are cast without a range check, so the exporter's
    // numbering must follow the enumerators in ast.h. Reordering those changes what existing tree
    // texts mean.
    n->op = static_cast<Operator>(num());
    n->value = expr();
    result = n;
  } else if (kind == "AnnAssign") {
    auto* n = make<AnnAssign>(r);
    n->target = expr();
    n->annotation = expr();
    n->value = oexpr();
    n->simple = num() != 0;
    result = n;
  } else if (kind == "For") {
    auto* n = make<For>(r);
    n->is_async = num() != 0;
    n->target = expr();
    n->iter = expr();
    n->body = body();
    // A loop without an else part has "[]" here, not "_", since body() insists on a list.
    n->orelse = body();
    result = n;
  } else if (kind == "While") {
    auto* n = make<While>(r);
    n->test = expr();
    n->body = body();
    n->orelse = body();
    result = n;
  } else if (kind == "If") {
    auto* n = make<If>(r);
    n->test = expr();
    n->body = body();
    n->clauses = list<ElifElseClause>();
    result = n;
  } else if (kind == "ElifElseClause") {
    auto* n = make<ElifElseClause>(r);
    // Null when the clause has no condition, as in a plain else.
    n->test = oexpr();
    n->body = body();
    result = n;
  } else if (kind == "With") {
    auto* n = make<With>(r);
    n->is_async = num() != 0;
    n->items = list<WithItem>();
    n->body = body();
    result = n;
  } else if (kind == "WithItem") {
    auto* n = make<WithItem>(r);
    n->context_expr = expr();
    n->optional_vars = oexpr();
    result = n;
  } else if (kind == "Match") {
    auto* n = make<Match>(r);
    n->subject = expr();
    n->cases = list<MatchCase>();
    result = n;
  } else if (kind == "MatchCase") {
    auto* n = make<MatchCase>(r);
    n->pattern = static_cast<Pattern*>(node());
    n->guard = oexpr();
    n->body = body();
    result = n;
  } else if (kind == "Raise") {
    auto* n = make<Raise>(r);
    n->exc = oexpr();
    n->cause = oexpr();
    result = n;
  } else if (kind == "Try") {
    auto* n = make<Try>(r);
    n->body = body();
    n->handlers = list<ExceptHandler>();
    n->orelse = body();
    n->finalbody = body();
    n->is_star = num() != 0;
    result = n;
  } else if (kind == "ExceptHandler") {
    auto* n = make<ExceptHandler>(r);
    // A bare "except:" has "_" for the type, and a handler without "as" has "_" for the name.
    n->type = oexpr();
    n->name = ident();
    n->body = body();
    result = n;
  } else if (kind == "Assert") {
    auto* n = make<Assert>(r);
    n->test = expr();
    n->msg = oexpr();
    result = n;
  } else if (kind == "Import") {
    auto* n = make<Import>(r);
    n->names = list<Alias>();
    n->is_lazy = num() != 0;
    result = n;
  } else if (kind == "ImportFrom") {
    auto* n = make<ImportFrom>(r);
    n->module = ident();
    n->names = list<Alias>();
    // The number of leading dots: "from ..a import b" has 2, and an absolute import has 0.
    n->level = static_cast<uint32_t>(num());
    n->is_lazy = num() != 0;
    result = n;
  } else if (kind == "Alias") {
    auto* n = make<Alias>(r);
    n->name = ident();
    n->asname = ident();
    result = n;
  } else if (kind == "Global" || kind == "Nonlocal") {
    // The names are identifiers held by value, which list() can't read because it collects node
    // pointers. The two statements share one layout, so the loop runs once and the kind is tested
    // again afterwards.
    expect('[');
    std::vector<Identifier> names;
    while (peek() != ']') names.push_back(ident());
    ++pos_;
    auto list = arena_.copy_list<Identifier>(std::span<const Identifier>(names));
    if (kind == "Global") {
      auto* n = make<Global>(r);
      n->names = list;
      result = n;
    } else {
      auto* n = make<Nonlocal>(r);
      n->names = list;
      result = n;
    }
  } else if (kind == "ExprStmt") {
    auto* n = make<ExprStmt>(r);
    n->value = expr();
    result = n;
  } else if (kind == "Pass") {
    result = make<Pass>(r);
  } else if (kind == "Break") {
    result = make<Break>(r);
  } else if (kind == "Continue") {
    result = make<Continue>(r);
  } else if (kind == "Decorator") {
    auto* n = make<Decorator>(r);
    n->expression = expr();
    result = n;
  } else if (kind == "TypeParams") {
    auto* n = make<TypeParams>(r);
    n->items = list<TypeParam>();
    result = n;
  } else if (kind == "TypeVar" || kind == "ParamSpec" || kind == "TypeVarTuple") {
    // The three kinds are filled through their common base. All of them carry the same three
    // fields in the text, so one that has no bound still needs a "_" in that place.
    TypeParam* n;
    if (kind == "TypeVar") {
      n = make<TypeVar>(r);
    } else if (kind == "ParamSpec") {
      n = make<ParamSpec>(r);
    } else {
      n = make<TypeVarTuple>(r);
    }
    n->name = ident();
    n->bound = oexpr();
    n->default_value = oexpr();
    result = n;
  } else if (kind == "Parameters") {
    auto* n = make<Parameters>(r);
    // The groups come in the order of a signature: positional-only, ordinary, *args, keyword-only,
    // **kwargs.
    n->posonlyargs = list<ParameterWithDefault>();
    n->args = list<ParameterWithDefault>();
    n->vararg = opt<Parameter>();
    n->kwonlyargs = list<ParameterWithDefault>();
    n->kwarg = opt<Parameter>();
    result = n;
  } else if (kind == "ParameterWithDefault") {
    auto* n = make<ParameterWithDefault>(r);
    n->parameter = static_cast<Parameter*>(node());
    n->default_value = oexpr();
    result = n;
  } else if (kind == "Parameter") {
    auto* n = make<Parameter>(r);
    n->name = ident();
    n->annotation = oexpr();
    result = n;
  } else if (kind == "Arguments") {
    auto* n = make<Arguments>(r);
    n->args = list<Expr>();
    n->keywords = list<Keyword>();
    result = n;
  } else if (kind == "Keyword") {
    auto* n = make<Keyword>(r);
    // An argument of the form "**x" has no name, so "_" stands here and leaves a default
    // Identifier.
    n->arg = ident();
    n->value = expr();
    result = n;
  } else if (kind == "Comprehension") {
    auto* n = make<Comprehension>(r);
    n->target = expr();
    n->iter = expr();
    n->ifs = list<Expr>();
    n->is_async = num() != 0;
    result = n;
  } else if (kind == "BoolOp") {
    auto* n = make<BoolOp>(r);
    n->op = static_cast<BoolOpKind>(num());
    n->values = list<Expr>();
    result = n;
  } else if (kind == "NamedExpr") {
    auto* n = make<NamedExpr>(r);
    n->target = expr();
    n->value = expr();
    result = n;
  } else if (kind == "BinOp") {
    auto* n = make<BinOp>(r);
    n->left = expr();
    n->op = static_cast<Operator>(num());
    n->right = expr();
    result = n;
  } else if (kind == "UnaryOp") {
    auto* n = make<UnaryOp>(r);
    n->op = static_cast<UnaryOpKind>(num());
    n->operand = expr();
    result = n;
  } else if (kind == "Lambda") {
    auto* n = make<Lambda>(r);
    n->parameters = opt<Parameters>();
    n->body = expr();
    result = n;
  } else if (kind == "IfExp") {
    auto* n = make<IfExp>(r);
    n->test = expr();
    n->body = expr();
    n->orelse = expr();
    result = n;
  } else if (kind == "Dict") {
    auto* n = make<Dict>(r);
    // Items are key and value pairs without brackets of their own. A "_" key marks an unpacking:
    // {1: a, **b} is written as the number, a, "_", b, and its second item has a null key.
    expect('[');
    std::vector<DictItem> items;
    while (peek() != ']') {
      Expr* key = oexpr();
      Expr* value = expr();
      items.push_back(DictItem{key, value});
    }
    ++pos_;
    n->items = arena_.copy_list<DictItem>(std::span<const DictItem>(items));
    result = n;
  } else if (kind == "Set") {
    auto* n = make<Set>(r);
    n->elts = list<Expr>();
    result = n;
  } else if (kind == "ListComp") {
    auto* n = make<ListComp>(r);
    n->elt = expr();
    n->generators = list<Comprehension>();
    result = n;
  } else if (kind == "SetComp") {
    auto* n = make<SetComp>(r);
    n->elt = expr();
    n->generators = list<Comprehension>();
    result = n;
  } else if (kind == "DictComp") {
    auto* n = make<DictComp>(r);
    n->key = oexpr();
    n->value = expr();
    n->generators = list<Comprehension>();
    result = n;
  } else if (kind == "GeneratorExp") {
    auto* n = make<GeneratorExp>(r);
    n->elt = expr();
    n->generators = list<Comprehension>();
    n->parenthesized = num() != 0;
    result = n;
  } else if (kind == "Await") {
    auto* n = make<Await>(r);
    n->value = oexpr();
    result = n;
  } else if (kind == "Yield") {
    auto* n = make<Yield>(r);
    n->value = oexpr();
    result = n;
  } else if (kind == "YieldFrom") {
    auto* n = make<YieldFrom>(r);
    n->value = oexpr();
    result = n;
  } else if (kind == "Compare") {
    auto* n = make<Compare>(r);
    n->left = expr();
    // Operators are bare numbers, not nodes, so they need a loop of their own. The writer must
    // give as many operators as comparators: "a < b < c" has a on the left, two operators, then b
    // and c.
    expect('[');
    std::vector<CmpOp> ops;
    while (peek() != ']') ops.push_back(static_cast<CmpOp>(num()));
    ++pos_;
    n->ops = arena_.copy_list<CmpOp>(std::span<const CmpOp>(ops));
    n->comparators = list<Expr>();
    result = n;
  } else if (kind == "Call") {
    auto* n = make<Call>(r);
    n->func = expr();
    // Required even for a call without arguments, which carries an Arguments node with two empty
    // lists. ClassDef differs: it accepts "_" there.
    n->arguments = static_cast<Arguments*>(node());
    result = n;
  } else if (kind == "FString") {
    auto* n = make<FString>(r);
    // Read as plain Node, so parts of different kinds may stand side by side, whereas a TString
    // takes only TStringPart.
    n->parts = list<Node>();
    result = n;
  } else if (kind == "TString") {
    auto* n = make<TString>(r);
    n->parts = list<TStringPart>();
    result = n;
  } else if (kind == "FStringPart" || kind == "TStringPart") {
    InterpolatedPart* n;
    if (kind == "FStringPart") {
      n = make<FStringPart>(r);
    } else {
      n = make<TStringPart>(r);
    }
    n->elements = list<InterpolatedElement>();
    result = n;
  } else if (kind == "InterpolatedLiteral") {
    auto* n = make<InterpolatedLiteral>(r);
    n->value = text();
    // The format carries one text, so both fields view the same arena bytes.
    n->exact_value = n->value;
    result = n;
  } else if (kind == "Interpolation") {
    auto* n = make<Interpolation>(r);
    n->expression = expr();
    n->conversion = static_cast<Conversion>(num());
    n->format_spec = opt<FormatSpec>();
    result = n;
  } else if (kind == "FormatSpec") {
    auto* n = make<FormatSpec>(r);
    n->elements = list<InterpolatedElement>();
    result = n;
  } else if (kind == "StringLiteral") {
    auto* n = make<StringLiteral>(r);
    n->value = text();
    n->exact_value = n->value;
    result = n;
  } else if (kind == "BytesLiteral") {
    auto* n = make<BytesLiteral>(r);
    n->value = text();
    result = n;
  } else if (kind == "NumberLiteral") {
    auto* n = make<NumberLiteral>(r);
    n->number_kind = static_cast<NumberKind>(num());
    std::string_view t = text();
    if (n->number_kind == NumberKind::Int) {
      // Parses decimal digits only, so the exporter must write 0xff as "255". When the value
      // doesn't fit int_value, from_chars reports an error and leaves that field unchanged; the
      // digits are then kept as text and the flag tells users which field to read.
      auto res = std::from_chars(t.data(), t.data() + t.size(), n->int_value);
      if (res.ec != std::errc()) {
        n->is_big_int = true;
        n->int_text = t;
      }
    } else {
      // Every kind other than Int comes here. The temporary string supplies the terminating zero
      // that strtod needs and a view doesn't promise; it lives until the call is done.
      n->float_value = std::strtod(std::string(t).c_str(), nullptr);
    }
    result = n;
  } else if (kind == "BooleanLiteral") {
    auto* n = make<BooleanLiteral>(r);
    n->value = num() != 0;
    result = n;
  } else if (kind == "NoneLiteral") {
    result = make<NoneLiteral>(r);
  } else if (kind == "EllipsisLiteral") {
    result = make<EllipsisLiteral>(r);
  } else if (kind == "Attribute") {
    auto* n = make<Attribute>(r);
    n->value = expr();
    n->attr = ident();
    n->ctx = static_cast<ExprContext>(num());
    result = n;
  } else if (kind == "Subscript") {
    auto* n = make<Subscript>(r);
    n->value = expr();
    n->slice = expr();
    n->ctx = static_cast<ExprContext>(num());
    result = n;
  } else if (kind == "Starred") {
    auto* n = make<Starred>(r);
    n->value = expr();
    n->ctx = static_cast<ExprContext>(num());
    result = n;
  } else if (kind == "Name") {
    auto* n = make<Name>(r);
    // A bare text and not an "(Id ...)", because the node's own range already covers the name.
    n->id = text();
    n->ctx = static_cast<ExprContext>(num());
    result = n;
  } else if (kind == "List") {
    auto* n = make<List>(r);
    n->elts = list<Expr>();
    n->ctx = static_cast<ExprContext>(num());
    result = n;
  } else if (kind == "Tuple") {
    auto* n = make<Tuple>(r);
    n->elts = list<Expr>();
    n->ctx = static_cast<ExprContext>(num());
    n->parenthesized = num() != 0;
    result = n;
  } else if (kind == "Slice") {
    auto* n = make<Slice>(r);
    // Each bound may be missing on its own: "a[1:]" has a lower bound and null for the other two.
    n->lower = oexpr();
    n->upper = oexpr();
    n->step = oexpr();
    result = n;
  } else if (kind == "MatchValue") {
    auto* n = make<MatchValue>(r);
    n->value = expr();
    result = n;
  } else if (kind == "MatchSingleton") {
    auto* n = make<MatchSingleton>(r);
    n->value = static_cast<Singleton>(num());
    result = n;
  } else if (kind == "MatchSequence") {
    auto* n = make<MatchSequence>(r);
    n->patterns = list<Pattern>();
    result = n;
  } else if (kind == "MatchMapping") {
    auto* n = make<MatchMapping>(r);
    n->keys = list<Expr>();
    n->patterns = list<Pattern>();
    n->rest = ident();
    result = n;
  } else if (kind == "MatchClass") {
    auto* n = make<MatchClass>(r);
    n->cls = expr();
    n->arguments = static_cast<PatternArguments*>(node());
    result = n;
  } else if (kind == "PatternArguments") {
    auto* n = make<PatternArguments>(r);
    n->patterns = list<Pattern>();
    n->keywords = list<PatternKeyword>();
    result = n;
  } else if (kind == "PatternKeyword") {
    auto* n = make<PatternKeyword>(r);
    n->attr = ident();
    n->pattern = static_cast<Pattern*>(node());
    result = n;
  } else if (kind == "MatchStar") {
    auto* n = make<MatchStar>(r);
    n->name = ident();
    result = n;
  } else if (kind == "MatchAs") {
    auto* n = make<MatchAs>(r);
    // Both fields may be absent: "case _:" has neither, "case x:" has only the name, and "case P()
    // as x:" has both.
    n->pattern = opt<Pattern>();
    n->name = ident();
    result = n;
  } else if (kind == "MatchOr") {
    auto* n = make<MatchOr>(r);
    n->patterns = list<Pattern>();
    result = n;
  } else {
    // Doesn't return, so past this chain the result is set. A new node type needs a branch above
    // before its trees can be read.
    fail(str_cat("unknown kind ", kind));
  }
  // Also a check on the branch just run: if it read fewer or more fields than the text holds, the
  // next character is usually not ")" and the mismatch shows at this node.
  expect(')');
  return result;
}

}  // namespace

// The returned struct owns the arena, and the module pointer is valid only as long as that arena
// lives. The arena is on the heap, so moving the struct doesn't move it. If reading throws, the
// local struct frees the arena with the nodes built so far.
ReadTree read_exported_tree(std::string_view text) {
  ReadTree tree;
  tree.arena = std::make_unique<AstArena>();
  Reader reader(text, *tree.arena);
  tree.module = reader.module();
  return tree;
}

}  // namespace tulo::tools
