// The syntax tree of a Python module.
//
// Shape
//   Every node (statement, expression, pattern and every helper record such as a parameter, a
//   keyword argument, an `elif` clause or a string part) derives from `Node`, which holds the
//   node's kind, a module-wide id (`node_id`) and its byte range in the decoded source text.
//   The concrete type follows from `kind`; `node.as<Call>()` / `node.is<Call>()` convert and
//   test.
//   Children are plain pointers (null when an optional child is absent) and `NodeList`s (arena
//   arrays). `for_each_child` (python/walk.h) reaches every child generically.
//
// Ownership and lifetime
//   One `AstArena` per parsed module owns every node, list and decoded text. Texts in the tree
//   (`Identifier::text`, `Name::id`, literal values) are `std::string_view`s that point either
//   into the arena or straight into the source text; both live as long as the parse result, so
//   consumers may keep the views (and intern them without copying) for the whole compilation.
//   The parsed tree is never changed after parsing. Copies (deep clones) are built in an arena
//   that draws node ids from the same module counter, so that ids stay unique per compilation.
//
// Ranges
//   `range` = {start, end}: byte offsets into the decoded source (start inclusive, end
//   exclusive, both on UTF-8 boundaries). A child's range lies inside its parent's. For every
//   node that CPython's `ast` gives a position, the range is CPython's position, except:
//   - a decorated `FunctionDef`/`ClassDef` starts at the `@` of its first decorator;
//   - a `GeneratorExp` that is the sole argument of a call without its own parentheses
//     (`f(x for x in y)`) spans `x for x in y` and has `parenthesized` clear;
//   - an `if` statement's `elif`/`else` parts are a flat list of `ElifElseClause`s, each from
//     its keyword to the end of its own body.
//   Records without a CPython position: `Identifier` = the name token(s); `Decorator` = `@`
//   through the expression; `Arguments` = the call's or class's parentheses, both included;
//   `Parameters` = first to last parameter (an empty range for an empty list);
//   `ParameterWithDefault` = name through default; `ElifElseClause`, `ExceptHandler`,
//   `MatchCase` = keyword to the end of the body (a trailing `;` included, as CPython ends
//   compound statements); `WithItem` = context expression through the target;
//   `Comprehension` = `async`/`for` through the last `if`; `PatternArguments` = the class
//   pattern's parentheses; `PatternKeyword` = `attr=pattern`; `TypeParams` = the brackets;
//   string/bytes/f-string/t-string parts = prefix, quotes and body; f-string literal elements =
//   the exact source span of the literal text; `Interpolation` = `{` through `}`;
//   `FormatSpec` = just after the `:` up to the field's closing `}` (exclusive; 3.12 ends a
//   single-quoted spec at a line break, and then the range ends with the spec's text).
//
// Literal values
//   Strings: `value` is the decoded text in UTF-8 where every escape that denotes a lone
//   surrogate (U+D800..U+DFFF, each escape on its own, never paired) shows as U+FFFD. When a
//   part holds such escapes, `has_surrogates` is set and `exact_value` holds the text with each
//   lone surrogate as its own 3-byte sequence (ED A0..BF 80..BF); otherwise `exact_value` equals
//   `value`. Bytes: the decoded bytes. Integers: a u64 when the value fits, otherwise the
//   literal's text exactly as written (prefix, digits and underscores). Floats and imaginary
//   parts: correctly rounded doubles (overflow gives inf). A negative number is a `UnaryOp`.
//
// Identifiers are NFKC-normalised (their ranges keep the source spelling).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/invariant.h"
#include "common/typed_index.h"
#include "python/arena.h"
#include "python/string_flags.h"
#include "python/text_range.h"

namespace tulo::python {

struct NodeIdTag {
  static constexpr const char* kName = "syntax node";
};
// Unique among all nodes of one module compilation (the parsed tree and all its copies).
using NodeId = ZeroBasedIndex<NodeIdTag>;

// ---------------------------------------------------------------------------------------------
// Node kinds. Statements, expressions and patterns each form one contiguous block, in the
// dispatchers' order.
enum class NodeKind : uint8_t {
  Module,
  // Statements.
  FunctionDef,
  ClassDef,
  Return,
  Delete,
  TypeAlias,
  Assign,
  AugAssign,
  AnnAssign,
  For,
  While,
  If,
  With,
  Match,
  Raise,
  Try,
  Assert,
  Import,
  ImportFrom,
  Global,
  Nonlocal,
  ExprStmt,
  Pass,
  Break,
  Continue,
  // Expressions.
  BoolOp,
  NamedExpr,
  BinOp,
  UnaryOp,
  Lambda,
  IfExp,
  Dict,
  Set,
  ListComp,
  SetComp,
  DictComp,
  GeneratorExp,
  Await,
  Yield,
  YieldFrom,
  Compare,
  Call,
  FString,
  TString,
  StringLiteral,
  BytesLiteral,
  NumberLiteral,
  BooleanLiteral,
  NoneLiteral,
  EllipsisLiteral,
  Attribute,
  Subscript,
  Starred,
  Name,
  List,
  Tuple,
  Slice,
  // Patterns.
  MatchValue,
  MatchSingleton,
  MatchSequence,
  MatchMapping,
  MatchClass,
  MatchStar,
  MatchAs,
  MatchOr,
  // Helper records.
  ElifElseClause,
  ExceptHandler,
  WithItem,
  MatchCase,
  Alias,
  Decorator,
  Parameters,
  ParameterWithDefault,
  Parameter,
  Arguments,
  Keyword,
  Comprehension,
  TypeParams,
  TypeVar,
  ParamSpec,
  TypeVarTuple,
  PatternArguments,
  PatternKeyword,
  StringPart,
  BytesPart,
  FStringPart,
  TStringPart,
  InterpolatedLiteral,  // literal text between the fields of an f-string or t-string
  Interpolation,        // a replacement field `{...}`
  FormatSpec,
};

inline constexpr NodeKind kFirstStmtKind = NodeKind::FunctionDef;
inline constexpr NodeKind kLastStmtKind = NodeKind::Continue;
inline constexpr NodeKind kFirstExprKind = NodeKind::BoolOp;
inline constexpr NodeKind kLastExprKind = NodeKind::Slice;
inline constexpr NodeKind kFirstPatternKind = NodeKind::MatchValue;
inline constexpr NodeKind kLastPatternKind = NodeKind::MatchOr;
inline constexpr int kNodeKindCount = static_cast<int>(NodeKind::FormatSpec) + 1;

constexpr bool is_stmt_kind(NodeKind k) { return k >= kFirstStmtKind && k <= kLastStmtKind; }
constexpr bool is_expr_kind(NodeKind k) { return k >= kFirstExprKind && k <= kLastExprKind; }
// String, bytes, number, boolean, None and Ellipsis literals: no code below them.
constexpr bool is_literal_kind(NodeKind k) { return k >= NodeKind::StringLiteral && k <= NodeKind::EllipsisLiteral; }
constexpr bool is_pattern_kind(NodeKind k) {
  return k >= kFirstPatternKind && k <= kLastPatternKind;
}
// Expressions that open a unit or a block of their own (lambdas, comprehensions) or whose
// validity depends on where they stand (`await`, `yield`, starred): the kinds validation looks
// at below any expression. The parser counts them for validation (with walrus targets,
// `__debug__` names and calls with several keywords); the code checks visit them.
constexpr bool opens_unit_or_depends_on_place(NodeKind k) {
  switch (k) {
    case NodeKind::Lambda:
    case NodeKind::ListComp:
    case NodeKind::SetComp:
    case NodeKind::DictComp:
    case NodeKind::GeneratorExp:
    case NodeKind::Await:
    case NodeKind::Yield:
    case NodeKind::YieldFrom:
    case NodeKind::Starred:
      return true;
    default:
      return false;
  }
}

// "FunctionDef", "Call", ... (the enumerator's spelling).
std::string_view node_kind_name(NodeKind kind);

// ---------------------------------------------------------------------------------------------
// Small enumerations.

// Binary operators. The order is free (code generation maps them).
enum class Operator : uint8_t {
  Add, Sub, Mult, MatMult, Div, FloorDiv, Mod, Pow, LShift, RShift, BitOr, BitXor, BitAnd
};
enum class CmpOp : uint8_t { Eq, NotEq, Lt, LtE, Gt, GtE, Is, IsNot, In, NotIn };
enum class UnaryOpKind : uint8_t { Invert, Not, UAdd, USub };
enum class BoolOpKind : uint8_t { And = 0, Or = 1 };
enum class ExprContext : uint8_t { Load, Store, Del };
// The conversion of a replacement field: none, `!s`, `!r`, `!a`.
enum class Conversion : uint8_t { None, Str, Repr, Ascii };
enum class Singleton : uint8_t { None, True, False };

// "+", "-", ...; "==", "is not", ...; "~", "not", "+", "-".
std::string_view operator_text(Operator op);
std::string_view cmp_op_text(CmpOp op);
std::string_view unary_op_text(UnaryOpKind op);

// ---------------------------------------------------------------------------------------------
// Lists: an arena array of pointers (or small values). Mutable so that transformers can rewrite
// elements of copies in place.
template <typename T>
class NodeList {
 public:
  constexpr NodeList() = default;
  constexpr NodeList(T* data, uint32_t size) : data_(data), size_(size) {}

  constexpr uint32_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr T* begin() const { return data_; }
  constexpr T* end() const { return data_ + size_; }
  constexpr T& operator[](uint32_t i) const { return data_[i]; }
  constexpr T& front() const { return data_[0]; }
  constexpr T& back() const { return data_[size_ - 1]; }
  constexpr std::span<T> span() const { return std::span<T>(data_, size_); }

 private:
  T* data_ = nullptr;
  uint32_t size_ = 0;
};

// A name with its own range (definition and parameter names, attribute names, import names,
// keyword names, ...). Absent optional identifiers have a null `text.data()`.
struct Identifier {
  std::string_view text;
  TextRange range;

  bool present() const { return text.data() != nullptr; }
};

// ---------------------------------------------------------------------------------------------
// Base classes.

struct Node {
  NodeKind kind;
  NodeId node_id;
  TextRange range;

  template <typename T>
  bool is() const {
    return kind == T::kKind;
  }
  template <typename T>
  T& as() {
    TULO_CHECK(kind == T::kKind, "syntax node is a ", node_kind_name(kind), ", not a ",
               node_kind_name(T::kKind));
    return static_cast<T&>(*this);
  }
  template <typename T>
  const T& as() const {
    TULO_CHECK(kind == T::kKind, "syntax node is a ", node_kind_name(kind), ", not a ",
               node_kind_name(T::kKind));
    return static_cast<const T&>(*this);
  }
  // Null when the node is of another kind.
  template <typename T>
  const T* if_is() const {
    return kind == T::kKind ? static_cast<const T*>(this) : nullptr;
  }
  template <typename T>
  T* if_is() {
    return kind == T::kKind ? static_cast<T*>(this) : nullptr;
  }
};

struct Stmt : Node {
  // Set by the parser on a simple statement, or an `if`, `while`, `for` or `with` statement,
  // whose own expressions (not those of the statements in its bodies) hold no lambda,
  // comprehension, generator expression, `await`, `yield`, starred or assignment expression,
  // no name `__debug__` and no call with more than one keyword (what validation looks at
  // below an expression): the number of nodes made for those expressions plus one (the
  // statement), which bounds how deeply they nest. 0 when unknown.
  uint32_t plain_nodes;
};
struct Expr : Node {};
struct Pattern : Node {};

using StmtList = NodeList<Stmt*>;
using ExprList = NodeList<Expr*>;
using PatternList = NodeList<Pattern*>;

template <NodeKind K, typename Base>
struct NodeOf : Base {
  static constexpr NodeKind kKind = K;
};

// ---------------------------------------------------------------------------------------------
// Helper records (declared first: statements and expressions hold them).

struct TypeParam;
struct Set;
struct UnaryOp;

// The `[...]` of a generic definition. Never empty when produced by the parser.
struct TypeParams : NodeOf<NodeKind::TypeParams, Node> {
  NodeList<TypeParam*> items;
};

// `T: bound = default` (kind TypeVar; a `Tuple` bound means constraints), `*Ts = default`
// (TypeVarTuple; the default may be `Starred`), `**P = default` (ParamSpec). `bound` is only
// ever set on a TypeVar.
struct TypeParam : Node {
  Identifier name;
  Expr* bound;
  Expr* default_value;
};
struct TypeVar : TypeParam {
  static constexpr NodeKind kKind = NodeKind::TypeVar;
};
struct ParamSpec : TypeParam {
  static constexpr NodeKind kKind = NodeKind::ParamSpec;
};
struct TypeVarTuple : TypeParam {
  static constexpr NodeKind kKind = NodeKind::TypeVarTuple;
};

// One parameter: its name and optional annotation (the `*args` annotation may be `Starred`).
struct Parameter : NodeOf<NodeKind::Parameter, Node> {
  Identifier name;
  Expr* annotation;
};

struct ParameterWithDefault : NodeOf<NodeKind::ParameterWithDefault, Node> {
  Parameter* parameter;
  Expr* default_value;
};

// A function's or lambda's parameter list. Can be built empty with range 0..0.
struct Parameters : NodeOf<NodeKind::Parameters, Node> {
  NodeList<ParameterWithDefault*> posonlyargs;
  NodeList<ParameterWithDefault*> args;
  Parameter* vararg;
  NodeList<ParameterWithDefault*> kwonlyargs;
  Parameter* kwarg;

  bool empty() const {
    return posonlyargs.empty() && args.empty() && vararg == nullptr && kwonlyargs.empty() &&
           kwarg == nullptr;
  }
};

// `name=value`, or `**value` (no `arg`; the range then starts at the `**`).
struct Keyword : NodeOf<NodeKind::Keyword, Node> {
  Identifier arg;
  Expr* value;
};

// The arguments of a call or a class definition. Positional arguments (`Starred` included)
// and keywords (`**` included) are each in source order.
struct Arguments : NodeOf<NodeKind::Arguments, Node> {
  ExprList args;
  NodeList<Keyword*> keywords;
};

struct Decorator : NodeOf<NodeKind::Decorator, Node> {
  Expr* expression;
};

// One `elif test:` (test present) or `else:` (test absent) part of an `if` statement. Only
// the last clause of a list can be an `else`.
struct ElifElseClause : NodeOf<NodeKind::ElifElseClause, Node> {
  Expr* test;
  StmtList body;
};

struct ExceptHandler : NodeOf<NodeKind::ExceptHandler, Node> {
  Expr* type;
  Identifier name;
  StmtList body;
};

struct WithItem : NodeOf<NodeKind::WithItem, Node> {
  Expr* context_expr;
  Expr* optional_vars;
};

struct MatchCase : NodeOf<NodeKind::MatchCase, Node> {
  Pattern* pattern;
  Expr* guard;
  StmtList body;
};

// An import name as written (dotted, NFKC per component; `*` for a star import).
struct Alias : NodeOf<NodeKind::Alias, Node> {
  Identifier name;
  Identifier asname;
};

// One `for` clause of a comprehension with its `if`s.
struct Comprehension : NodeOf<NodeKind::Comprehension, Node> {
  Expr* target;
  Expr* iter;
  ExprList ifs;
  bool is_async;
};

// One entry of a dict display; `key` is null for `**mapping`.
struct DictItem {
  Expr* key;
  Expr* value;
};

struct PatternKeyword : NodeOf<NodeKind::PatternKeyword, Node> {
  Identifier attr;
  Pattern* pattern;
};

struct PatternArguments : NodeOf<NodeKind::PatternArguments, Node> {
  PatternList patterns;
  NodeList<PatternKeyword*> keywords;
};

// ---- Strings ----

// One quoted piece of a plain string literal.
struct StringPart : NodeOf<NodeKind::StringPart, Node> {
  StringFlags flags;
  bool has_surrogates;
  std::string_view value;        // lone surrogates shown as U+FFFD
  std::string_view exact_value;  // lone surrogates kept (== value when has_surrogates is clear)
};

struct BytesPart : NodeOf<NodeKind::BytesPart, Node> {
  StringFlags flags;
  std::string_view value;
};

// An element of an f-string or t-string part (or of a format spec): a literal run or a field.
struct InterpolatedElement : Node {};

// A maximal run of literal text. `{{` and `}}` are decoded to one brace (the range keeps both);
// escapes are decoded unless the part is raw.
struct InterpolatedLiteral : InterpolatedElement {
  static constexpr NodeKind kKind = NodeKind::InterpolatedLiteral;
  bool has_surrogates;
  std::string_view value;
  std::string_view exact_value;
};

struct FormatSpec : NodeOf<NodeKind::FormatSpec, Node> {
  NodeList<InterpolatedElement*> elements;
};

// A replacement field. `debug_text` is present for `{expr=}`: the source from just after the
// `{` through the `=` and any white space after it (and a raw carriage return that 3.12 takes
// into the next token); `debug_value` is the text the target shows
// for it (the source as written, comments dropped, cut short at a `!=` on some shapes: see
// parser_string.cpp). `expression_text` is a t-string field's expression as the target records
// it. `format_spec` is present whenever a `:` was written (`f'{x:}'` has a
// spec with no elements and an empty range).
struct Interpolation : InterpolatedElement {
  static constexpr NodeKind kKind = NodeKind::Interpolation;
  Expr* expression;
  Conversion conversion;
  std::string_view debug_text;  // null data() when absent
  std::string_view debug_value;
  std::string_view expression_text;  // t-string fields only
  FormatSpec* format_spec;

  bool has_debug_text() const { return debug_text.data() != nullptr; }
};

// One quoted f-string (kind FStringPart) or t-string (kind TStringPart).
struct InterpolatedPart : Node {
  StringFlags flags;
  NodeList<InterpolatedElement*> elements;
};
struct FStringPart : InterpolatedPart {
  static constexpr NodeKind kKind = NodeKind::FStringPart;
};
struct TStringPart : InterpolatedPart {
  static constexpr NodeKind kKind = NodeKind::TStringPart;
};

// ---------------------------------------------------------------------------------------------
// Module.

// The `global` and `nonlocal` statements of a body, as the parser met them: bits of
// kDeclaresGlobal and kDeclaresNonlocal, or kDeclarationsUnknown in a node built otherwise.
inline constexpr uint8_t kDeclaresGlobal = 1;
inline constexpr uint8_t kDeclaresNonlocal = 2;
inline constexpr uint8_t kDeclarationsUnknown = 0xFF;

struct Module : NodeOf<NodeKind::Module, Node> {
  StmtList body;
  // Those of the module's own body (outside definitions), and those anywhere in the module.
  uint8_t own_declarations = kDeclarationsUnknown;
  uint8_t all_declarations = kDeclarationsUnknown;
  // Every set display of the module, in the order the parser made them (the only source of
  // frozenset constants).
  NodeList<Set*> set_displays;
  // The parse makes the interpreter load its Unicode database module, whose loading interns
  // names of its own: to look up the name of a string's `\N{...}` escape, and to NFKC-normalise
  // a name that holds a non-ASCII character (whether or not the form changes it).
  bool looks_up_character_names = false;
  bool normalizes_names = false;
  // The parse issued a warning (CPython's tokenizer and parser warn of an invalid escape in a
  // string, bytes, f-string or t-string part or format spec, a number directly followed by a
  // keyword, and on 3.15 of `from . lazy import` with the name apart from its dots), whatever
  // its category: from 3.13 on the interpreter imports its warnings machinery for the first.
  bool warns = false;
  // What a pass before code generation may warn of (compiler/syntax/early_warnings.h): every
  // `~` of the module, in the order the parser made them (some perhaps of a reading it dropped
  // again); whether a `return`, `break` or `continue` stands inside a `finally` body (at any
  // depth, in a function or loop of its own too).
  NodeList<UnaryOp*> inversions;
  bool exits_inside_finally = false;
  // An import names a dotted module (`import a.b`, `from a.b import c`): the only names that
  // are not identifiers.
  bool imports_dotted_names = false;
};

// ---------------------------------------------------------------------------------------------
// Statements.

// `def` / `async def`.
struct FunctionDef : NodeOf<NodeKind::FunctionDef, Stmt> {
  bool is_async;
  uint8_t own_declarations = kDeclarationsUnknown;  // of the body, outside nested definitions
  NodeList<Decorator*> decorator_list;
  Identifier name;
  TypeParams* type_params;  // null when absent
  Parameters* parameters;   // never null (possibly empty)
  Expr* returns;
  StmtList body;
};

struct ClassDef : NodeOf<NodeKind::ClassDef, Stmt> {
  NodeList<Decorator*> decorator_list;
  Identifier name;
  TypeParams* type_params;
  Arguments* arguments;  // null without parentheses
  StmtList body;
  uint8_t own_declarations = kDeclarationsUnknown;  // of the body, outside nested definitions
};

struct Return : NodeOf<NodeKind::Return, Stmt> {
  Expr* value;
};

struct Delete : NodeOf<NodeKind::Delete, Stmt> {
  ExprList targets;
};

// `type name[params] = value`; `name` is always a `Name`.
struct TypeAlias : NodeOf<NodeKind::TypeAlias, Stmt> {
  Expr* name;
  TypeParams* type_params;
  Expr* value;
};

struct Assign : NodeOf<NodeKind::Assign, Stmt> {
  ExprList targets;
  Expr* value;
};

struct AugAssign : NodeOf<NodeKind::AugAssign, Stmt> {
  Expr* target;
  Operator op;
  Expr* value;
};

// `simple`: the target is a plain name not written in parentheses.
struct AnnAssign : NodeOf<NodeKind::AnnAssign, Stmt> {
  Expr* target;
  Expr* annotation;
  Expr* value;
  bool simple;
};

struct For : NodeOf<NodeKind::For, Stmt> {
  bool is_async;
  Expr* target;
  Expr* iter;
  StmtList body;
  StmtList orelse;
};

struct While : NodeOf<NodeKind::While, Stmt> {
  Expr* test;
  StmtList body;
  StmtList orelse;
};

struct If : NodeOf<NodeKind::If, Stmt> {
  Expr* test;
  StmtList body;
  NodeList<ElifElseClause*> clauses;
};

struct With : NodeOf<NodeKind::With, Stmt> {
  bool is_async;
  NodeList<WithItem*> items;
  StmtList body;
};

struct Match : NodeOf<NodeKind::Match, Stmt> {
  Expr* subject;
  NodeList<MatchCase*> cases;  // never empty
};

struct Raise : NodeOf<NodeKind::Raise, Stmt> {
  Expr* exc;
  Expr* cause;
};

// try/except, try/finally and try/except* (`is_star`).
struct Try : NodeOf<NodeKind::Try, Stmt> {
  StmtList body;
  NodeList<ExceptHandler*> handlers;
  StmtList orelse;
  StmtList finalbody;
  bool is_star;
};

struct Assert : NodeOf<NodeKind::Assert, Stmt> {
  Expr* test;
  Expr* msg;
};

struct Import : NodeOf<NodeKind::Import, Stmt> {
  NodeList<Alias*> names;
  bool is_lazy;
};

// `module` is absent for `from . import x`; `level` counts the leading dots.
struct ImportFrom : NodeOf<NodeKind::ImportFrom, Stmt> {
  Identifier module;
  NodeList<Alias*> names;
  uint32_t level;
  bool is_lazy;
};

struct Global : NodeOf<NodeKind::Global, Stmt> {
  NodeList<Identifier> names;
};

struct Nonlocal : NodeOf<NodeKind::Nonlocal, Stmt> {
  NodeList<Identifier> names;
};

// An expression statement (CPython's `Expr`). Its range includes parentheses around the value.
struct ExprStmt : NodeOf<NodeKind::ExprStmt, Stmt> {
  Expr* value;
};

struct Pass : NodeOf<NodeKind::Pass, Stmt> {};
struct Break : NodeOf<NodeKind::Break, Stmt> {};
struct Continue : NodeOf<NodeKind::Continue, Stmt> {};

// ---------------------------------------------------------------------------------------------
// Expressions.

struct BoolOp : NodeOf<NodeKind::BoolOp, Expr> {
  BoolOpKind op;
  ExprList values;  // at least two from the parser
};

struct NamedExpr : NodeOf<NodeKind::NamedExpr, Expr> {
  Expr* target;  // a Name
  Expr* value;
};

struct BinOp : NodeOf<NodeKind::BinOp, Expr> {
  Expr* left;
  Operator op;
  Expr* right;
};

struct UnaryOp : NodeOf<NodeKind::UnaryOp, Expr> {
  UnaryOpKind op;
  Expr* operand;
};

struct Lambda : NodeOf<NodeKind::Lambda, Expr> {
  Parameters* parameters;  // null when the lambda has no parameters
  Expr* body;
};

struct IfExp : NodeOf<NodeKind::IfExp, Expr> {
  Expr* test;
  Expr* body;
  Expr* orelse;
};

struct Dict : NodeOf<NodeKind::Dict, Expr> {
  NodeList<DictItem> items;
};

struct Set : NodeOf<NodeKind::Set, Expr> {
  ExprList elts;
};

// `elt` may be `Starred` (3.15 syntax).
struct ListComp : NodeOf<NodeKind::ListComp, Expr> {
  Expr* elt;
  NodeList<Comprehension*> generators;
};

struct SetComp : NodeOf<NodeKind::SetComp, Expr> {
  Expr* elt;
  NodeList<Comprehension*> generators;
};

// `{**d for d in ds}` (3.15 syntax) has no key and `value` = `d`.
struct DictComp : NodeOf<NodeKind::DictComp, Expr> {
  Expr* key;
  Expr* value;
  NodeList<Comprehension*> generators;
};

// `parenthesized`: the expression has its own parentheses (see the ranges note above).
struct GeneratorExp : NodeOf<NodeKind::GeneratorExp, Expr> {
  Expr* elt;
  NodeList<Comprehension*> generators;
  bool parenthesized;
};

struct Await : NodeOf<NodeKind::Await, Expr> {
  Expr* value;
};

struct Yield : NodeOf<NodeKind::Yield, Expr> {
  Expr* value;
};

struct YieldFrom : NodeOf<NodeKind::YieldFrom, Expr> {
  Expr* value;
};

// `left ops[0] comparators[0] ops[1] comparators[1] ...`; also viewable as n + 1 operands.
struct Compare : NodeOf<NodeKind::Compare, Expr> {
  Expr* left;
  NodeList<CmpOp> ops;
  ExprList comparators;  // same count as ops

  uint32_t operand_count() const { return comparators.size() + 1; }
  Expr* operand(uint32_t i) const { return i == 0 ? left : comparators[i - 1]; }
};

struct Call : NodeOf<NodeKind::Call, Expr> {
  Expr* func;
  Arguments* arguments;  // never null
};

// An f-string, possibly implicitly concatenated with plain strings and other f-strings. Each
// part is a `StringPart` or an `FStringPart`.
struct FString : NodeOf<NodeKind::FString, Expr> {
  NodeList<Node*> parts;
};

// A t-string; t-strings concatenate only with t-strings, so every part is a `TStringPart`.
struct TString : NodeOf<NodeKind::TString, Expr> {
  NodeList<TStringPart*> parts;
};

// A plain string literal (one or more implicitly concatenated parts).
struct StringLiteral : NodeOf<NodeKind::StringLiteral, Expr> {
  NodeList<StringPart*> parts;
  bool has_surrogates;
  std::string_view value;        // the parts' values joined
  std::string_view exact_value;  // the parts' exact values joined

  bool is_implicit_concatenated() const { return parts.size() > 1; }
};

struct BytesLiteral : NodeOf<NodeKind::BytesLiteral, Expr> {
  NodeList<BytesPart*> parts;
  std::string_view value;  // the parts' bytes joined

  bool is_implicit_concatenated() const { return parts.size() > 1; }
};

enum class NumberKind : uint8_t { Int, Float, Complex };

// An integer (`is_big_int` clear: `int_value`; set: `int_text`, the literal as written),
// a float (`float_value`) or an imaginary literal (`float_value` is the imaginary part).
struct NumberLiteral : NodeOf<NodeKind::NumberLiteral, Expr> {
  NumberKind number_kind;
  bool is_big_int;
  uint64_t int_value;
  double float_value;
  std::string_view int_text;
};

struct BooleanLiteral : NodeOf<NodeKind::BooleanLiteral, Expr> {
  bool value;
};
struct NoneLiteral : NodeOf<NodeKind::NoneLiteral, Expr> {};
struct EllipsisLiteral : NodeOf<NodeKind::EllipsisLiteral, Expr> {};

struct Attribute : NodeOf<NodeKind::Attribute, Expr> {
  Expr* value;
  Identifier attr;
  ExprContext ctx;
};

// `slice` may be a `Slice` or a `Tuple` (`x[a, b]`, range `a, b`).
struct Subscript : NodeOf<NodeKind::Subscript, Expr> {
  Expr* value;
  Expr* slice;
  ExprContext ctx;
};

struct Starred : NodeOf<NodeKind::Starred, Expr> {
  Expr* value;
  ExprContext ctx;
};

struct Name : NodeOf<NodeKind::Name, Expr> {
  std::string_view id;
  ExprContext ctx;
};

struct List : NodeOf<NodeKind::List, Expr> {
  ExprList elts;
  ExprContext ctx;
};

// `parenthesized`: written with its own parentheses (which then belong to its range).
struct Tuple : NodeOf<NodeKind::Tuple, Expr> {
  ExprList elts;
  ExprContext ctx;
  bool parenthesized;
};

struct Slice : NodeOf<NodeKind::Slice, Expr> {
  Expr* lower;
  Expr* upper;
  Expr* step;
};

// ---------------------------------------------------------------------------------------------
// Patterns.

// A literal, a signed number, a complex literal (`1+2j`), a dotted name, and on 3.15 syntax a
// unary `+` number.
struct MatchValue : NodeOf<NodeKind::MatchValue, Pattern> {
  Expr* value;
};

struct MatchSingleton : NodeOf<NodeKind::MatchSingleton, Pattern> {
  Singleton value;
};

struct MatchSequence : NodeOf<NodeKind::MatchSequence, Pattern> {
  PatternList patterns;
};

struct MatchMapping : NodeOf<NodeKind::MatchMapping, Pattern> {
  ExprList keys;
  PatternList patterns;  // one per key
  Identifier rest;       // `**rest`
};

struct MatchClass : NodeOf<NodeKind::MatchClass, Pattern> {
  Expr* cls;
  PatternArguments* arguments;
};

// `*name`; `*_` has no name.
struct MatchStar : NodeOf<NodeKind::MatchStar, Pattern> {
  Identifier name;
};

// `pattern as name`; a capture has no pattern; the wildcard `_` has neither.
struct MatchAs : NodeOf<NodeKind::MatchAs, Pattern> {
  Pattern* pattern;
  Identifier name;
};

struct MatchOr : NodeOf<NodeKind::MatchOr, Pattern> {
  PatternList patterns;  // at least two
};

// ---------------------------------------------------------------------------------------------
// The arena of one module's tree, with the node-id counter shared by the tree and its copies.

class AstArena {
 public:
  AstArena() : ids_(&own_ids_) {}
  // An arena for copies of `origin`'s nodes: ids continue the origin's numbering.
  explicit AstArena(AstArena& origin) : ids_(origin.ids_) {}
  AstArena(const AstArena&) = delete;
  AstArena& operator=(const AstArena&) = delete;

  // A new zero-initialised node of type T with a fresh id.
  template <typename T>
  T* make(TextRange range) {
    return make_numbered<T>(range, (*ids_)++);
  }

  // For a maker of many nodes that counts ids itself: it takes the next id, makes its nodes
  // with make_numbered, and gives back the id after its last. No other node of the tree or
  // of its copies is made in between.
  uint32_t take_ids() const { return *ids_; }
  void give_back_ids(uint32_t next) { *ids_ = next; }
  template <typename T>
  T* make_numbered(TextRange range, uint32_t id) {
    static_assert(std::is_trivially_destructible_v<T>);
    T* node = new (memory_.allocate(sizeof(T), alignof(T))) T{};
    node->kind = T::kKind;
    node->node_id = NodeId::from_raw(id);
    node->range = range;
    return node;
  }

  template <typename T>
  NodeList<T> copy_list(std::span<const T> items) {
    TULO_CHECK(items.size() <= UINT32_MAX, "syntax list exceeds its 32-bit range");
    return NodeList<T>(memory_.copy_array(items), static_cast<uint32_t>(items.size()));
  }

  Arena& memory() { return memory_; }
  const Arena& memory() const { return memory_; }
  // Ids handed out so far (across the tree and its copies).
  uint32_t node_count() const { return *ids_; }

 private:
  Arena memory_;
  uint32_t own_ids_ = 0;
  uint32_t* ids_;
};

}  // namespace tulo::python
