/*
 * Turns the text form of a Python syntax tree into nodes made by a TreeBuilder, in two passes.
 * SexpParser first reads the whole text into nested Sexp values, knowing only brackets, words and
 * spaces. Rebuilder then walks these values and picks a node type by head word, with statements,
 * expressions and patterns calling each other for their children. Children are found by position,
 * so the item order under each head must match what the writer of the text emits. Unknown heads
 * and atom tags throw std::runtime_error.
 */
#include "sexp_tree.h"

#include <bit>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tulo::constant::testing {

namespace {

using namespace python;

// A parsed S-expression: an atom, a list [..] or a node (Head ..).
struct Sexp {
  enum class Kind { Atom, List, Node } kind = Kind::Atom;
  std::string atom;  // the atom, or a node's head
  std::vector<Sexp> items;

  // A lone "_" marks an optional child that is not there. It cannot clash with a variable named _,
  // because names carry a one-character tag and that one is written "n_".
  bool absent() const { return kind == Kind::Atom && atom == "_"; }
};

// Recursive-descent reader with one cursor, pos_, that only moves forward. Tags and hex stay as
// raw words for Rebuilder to interpret. "(Return _)" gives a Node with head "Return" and one item,
// the absent atom.
class SexpParser {
 public:
  // Only a view is held, so the text must outlive the parser; the Sexp values own copies of their
  // words.
  explicit SexpParser(std::string_view text) : text_(text) {}
  Sexp parse() {
    Sexp s = value();
    // Nothing skips spaces after the value, so "[] " with a trailing space throws as well: pos_ is
    // 2 and the size 3.
    if (pos_ != text_.size()) throw std::runtime_error("trailing S-expression text");
    return s;
  }

 private:
  // Only the space character separates items; a tab or newline would become part of a word.
  void skip() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  // Leaves the cursor just past the value it read. It calls itself for each bracketed item, so
  // nesting in the text becomes call depth.
  Sexp value() {
    skip();
    Sexp s;
    if (text_[pos_] == '[' || text_[pos_] == '(') {
      bool node = text_[pos_] == '(';
      char close = node ? ')' : ']';
      ++pos_;
      s.kind = node ? Sexp::Kind::Node : Sexp::Kind::List;
      // The head must follow the parenthesis at once. With "( Tuple" the head would be empty and
      // Tuple would become the first item.
      if (node) s.atom = word();
      for (;;) {
        skip();
        if (text_[pos_] == close) {
          ++pos_;
          return s;
        }
        s.items.push_back(value());
      }
    }
    s.atom = word();
    return s;
  }
  // An opening bracket does not end a word, so a space is needed before one: "(Tuple[" would yield
  // the head "Tuple[".
  std::string word() {
    size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ' ' && text_[pos_] != ')' && text_[pos_] != ']') ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }
  std::string_view text_;
  size_t pos_ = 0;
};

// Two digits make one byte: "6162" becomes "ab", and an odd digit at the end is dropped. Hex lets
// a string hold spaces and brackets, which would otherwise end the atom.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::strtoul(std::string(hex.substr(i, 2)).c_str(), nullptr, 16)));
  }
  return out;
}

// The digits are the IEEE 754 bit pattern, not a number to convert: "3ff0000000000000" gives 1.0.
// This avoids decimal rounding and keeps negative zero distinct.
double bits(std::string_view hex) {
  return std::bit_cast<double>(static_cast<uint64_t>(std::strtoull(std::string(hex).c_str(), nullptr, 16)));
}

// Ranges follow the order in which nodes are made, not source order. C++ also leaves the
// evaluation order of call arguments open, so no test should depend on particular offsets.
class Rebuilder {
 public:
  explicit Rebuilder(TreeBuilder& b) : b_(b) {}

  StmtList statements(const Sexp& list) {
    std::vector<Stmt*> out;
    for (const Sexp& s : list.items) out.push_back(statement(s));
    return b_.copy(out);
  }

 private:
  // Drops the one-character tag, so "nfoo" gives "foo", and stores the rest in the builder because
  // the view must outlive the Sexp it came from.
  std::string_view word(const Sexp& s) { return b_.text(std::string_view(s.atom).substr(1)); }
  // An absent name leaves the text at its default.
  Identifier identifier(const Sexp& s) {
    Identifier id;
    if (!s.absent()) id.text = word(s);
    return id;
  }
  // Use this wherever a child may be missing: expression() has no case for "_" and would throw.
  Expr* optional(const Sexp& s) { return s.absent() ? nullptr : expression(s); }
  ExprList expressions(const Sexp& list) {
    std::vector<Expr*> out;
    for (const Sexp& s : list.items) out.push_back(expression(s));
    return b_.copy(out);
  }
  // Whole words are compared, so table order does not matter and "**" is never taken for "*".
  Operator binary_operator(std::string_view op) {
    static const std::pair<std::string_view, Operator> kOps[] = {
        {"+", Operator::Add},     {"-", Operator::Sub},      {"*", Operator::Mult},   {"@", Operator::MatMult},
        {"/", Operator::Div},     {"//", Operator::FloorDiv}, {"%", Operator::Mod},    {"**", Operator::Pow},
        {"<<", Operator::LShift}, {">>", Operator::RShift},  {"|", Operator::BitOr}, {"^", Operator::BitXor},
        {"&", Operator::BitAnd}};
    for (const auto& [t, v] : kOps) {
      if (t == op) return v;
    }
    throw std::runtime_error("unknown operator");
  }
  // The two-word operators are written "isnot" and "notin", since a space would end the atom.
  CmpOp compare_operator(std::string_view op) {
    static const std::pair<std::string_view, CmpOp> kOps[] = {
        {"==", CmpOp::Eq}, {"!=", CmpOp::NotEq}, {"<", CmpOp::Lt},      {"<=", CmpOp::LtE},  {">", CmpOp::Gt},
        {">=", CmpOp::GtE}, {"is", CmpOp::Is},   {"isnot", CmpOp::IsNot}, {"in", CmpOp::In}, {"notin", CmpOp::NotIn}};
    for (const auto& [t, v] : kOps) {
      if (t == op) return v;
    }
    throw std::runtime_error("unknown comparison");
  }
  // Each item is [is_async target iter ifs], one per for clause. The flag is the bare atom "1";
  // anything else counts as false.
  NodeList<Comprehension*> generators(const Sexp& list) {
    std::vector<Comprehension*> out;
    for (const Sexp& g : list.items) {
      auto* c = b_.node<Comprehension>();
      c->is_async = g.items[0].atom == "1";
      c->target = expression(g.items[1]);
      c->iter = expression(g.items[2]);
      c->ifs = expressions(g.items[3]);
      out.push_back(c);
    }
    return b_.copy(out);
  }
  // The elements of a JoinedStr (or of a format spec).
  NodeList<InterpolatedElement*> fstring_elements(const Sexp& list) {
    std::vector<InterpolatedElement*> out;
    for (const Sexp& v : list.items) {
      // An atom is literal text, a tag and then hex. Anything bracketed is a replacement field:
      // its expression, then its format spec or "_".
      if (v.kind == Sexp::Kind::Atom) {
        auto* literal = b_.node<InterpolatedLiteral>();
        // The decoded string is a temporary, so the view has to come from text(), which stores a
        // copy.
        literal->value = literal->exact_value = b_.text(unhex(std::string_view(v.atom).substr(1)));
        literal->has_surrogates = TreeBuilder::has_surrogates(literal->exact_value);
        out.push_back(literal);
      } else {
        auto* field = b_.node<Interpolation>();
        field->expression = expression(v.items[0]);
        if (!v.items[1].absent()) {
          auto* spec = b_.node<FormatSpec>();
          // The spec is itself written as a node whose first item is an element list, so the same
          // method can read it. The inner field of f"{x:{w}}" is reached by this recursion.
          spec->elements = fstring_elements(v.items[1].items[0]);
          field->format_spec = spec;
        }
        out.push_back(field);
      }
    }
    return b_.copy(out);
  }

  // Atoms are told apart by their first character, and its case matters: N is None, n is a name.
  // Nodes are told apart by their head.
  Expr* expression(const Sexp& s) {
    if (s.kind == Sexp::Kind::Atom) {
      std::string_view a = s.atom;
      switch (a[0]) {
        case 'T': return b_.boolean(true);
        case 'F': return b_.boolean(false);
        case 'N': return b_.none();
        case 'E': return b_.ellipsis();
        case 'n': return b_.name(a.substr(1));
        case 'f': return b_.real(bits(a.substr(1)));
        case 'j': return b_.imaginary(bits(a.substr(1)));
        case 's': return b_.str(unhex(a.substr(1)));
        case 'b': return b_.bytes(unhex(a.substr(1)));
        case 'i': {
          std::string digits(a.substr(1));
          // Up to 19 digits always fit in 64 bits. At 20 digits, comparing text equals comparing
          // numbers because the lengths match: 18446744073709551615 stays an integer,
          // 18446744073709551616 becomes a big one. strtoull alone would clamp the latter.
          if (digits.size() < 20 || (digits.size() == 20 && digits <= "18446744073709551615")) {
            return b_.integer(std::strtoull(digits.c_str(), nullptr, 10));
          }
          return b_.big_integer(digits);
        }
        default: throw std::runtime_error("unknown atom " + s.atom);
      }
    }
    const std::string& h = s.atom;
    const auto& it = s.items;
    // The operator comes first in the text, ahead of both operands, unlike in the call to
    // binary().
    if (h == "BinOp") return b_.binary(expression(it[1]), binary_operator(word(it[0])), expression(it[2]));
    if (h == "UnaryOp") {
      std::string_view op = word(it[0]);
      // Words other than ~, not and + are read as minus.
      UnaryOpKind kind = op == "~" ? UnaryOpKind::Invert : op == "not" ? UnaryOpKind::Not
                         : op == "+" ? UnaryOpKind::UAdd : UnaryOpKind::USub;
      return b_.unary(kind, expression(it[1]));
    }
    if (h == "BoolOp") {
      auto* n = b_.node<BoolOp>();
      // One node holds a whole chain: a and b and c has three values.
      n->op = word(it[0]) == "and" ? BoolOpKind::And : BoolOpKind::Or;
      n->values = expressions(it[1]);
      return n;
    }
    if (h == "Tuple") {
      // Made through node(), so ctx is left as it comes, whereas TreeBuilder::tuple() stores Load.
      auto* n = b_.node<Tuple>();
      n->elts = expressions(it[0]);
      return n;
    }
    if (h == "List") {
      auto* n = b_.node<List>();
      n->elts = expressions(it[0]);
      return n;
    }
    if (h == "Set") {
      auto* n = b_.node<Set>();
      n->elts = expressions(it[0]);
      return n;
    }
    if (h == "Subscript") return b_.subscript(expression(it[0]), expression(it[1]));
    // x[:] has three absent bounds, which reach slice() as null pointers.
    if (h == "Slice") return b_.slice(optional(it[0]), optional(it[1]), optional(it[2]));
    if (h == "JoinedStr") {
      auto* part = b_.node<FStringPart>();
      part->elements = fstring_elements(it[0]);
      auto* n = b_.node<FString>();
      // copy() takes its element type from the vector, so this is declared with Node* although its
      // one element is an FStringPart.
      n->parts = b_.copy(std::vector<Node*>{part});
      return n;
    }
    if (h == "Call") {
      auto* arguments = b_.node<Arguments>();
      arguments->args = expressions(it[1]);
      std::vector<Keyword*> keywords;
      // Keywords are [name value] pairs. A ** argument has "_" as its name, so its arg stays
      // empty.
      for (const Sexp& k : it[2].items) {
        auto* kw = b_.node<Keyword>();
        kw->arg = identifier(k.items[0]);
        kw->value = expression(k.items[1]);
        keywords.push_back(kw);
      }
      arguments->keywords = b_.copy(keywords);
      auto* n = b_.node<Call>();
      n->func = expression(it[0]);
      n->arguments = arguments;
      return n;
    }
    if (h == "Starred") return b_.starred(expression(it[0]));
    if (h == "Dict") {
      std::vector<DictItem> items;
      // A ** entry has no key: the key is null and the value is the mapping to unpack.
      for (const Sexp& item : it[0].items) items.push_back(DictItem{optional(item.items[0]), expression(item.items[1])});
      auto* n = b_.node<Dict>();
      n->items = b_.copy(items);
      return n;
    }
    if (h == "Compare") {
      auto* n = b_.node<Compare>();
      n->left = expression(it[0]);
      std::vector<CmpOp> ops;
      // ops and comparators run in parallel: a < b <= c has left a, ops [<, <=] and comparators
      // [b, c].
      for (const Sexp& op : it[1].items) ops.push_back(compare_operator(word(op)));
      n->ops = b_.copy(ops);
      n->comparators = expressions(it[2]);
      return n;
    }
    // Items are test, body, orelse, which is not their order in Python source.
    if (h == "IfExp") return b_.if_exp(expression(it[0]), expression(it[1]), expression(it[2]));
    if (h == "Attribute") {
      auto* n = b_.node<Attribute>();
      n->value = expression(it[0]);
      n->attr.text = word(it[1]);
      return n;
    }
    if (h == "Lambda") {
      auto* n = b_.node<Lambda>();
      // Only the body is read, and no Parameters node is made, unlike for FunctionDef.
      n->body = expression(it[0]);
      return n;
    }
    if (h == "Await") {
      auto* n = b_.node<Await>();
      n->value = expression(it[0]);
      return n;
    }
    if (h == "YieldFrom") {
      auto* n = b_.node<YieldFrom>();
      n->value = expression(it[0]);
      return n;
    }
    if (h == "Yield") {
      auto* n = b_.node<Yield>();
      // A bare yield has no value, while yield from needs one and so uses expression().
      n->value = optional(it[0]);
      return n;
    }
    if (h == "NamedExpr") {
      auto* n = b_.node<NamedExpr>();
      n->target = expression(it[0]);
      n->value = expression(it[1]);
      return n;
    }
    if (h == "ListComp") {
      auto* n = b_.node<ListComp>();
      n->elt = expression(it[0]);
      n->generators = generators(it[1]);
      return n;
    }
    if (h == "SetComp") {
      auto* n = b_.node<SetComp>();
      n->elt = expression(it[0]);
      n->generators = generators(it[1]);
      return n;
    }
    if (h == "GeneratorExp") {
      auto* n = b_.node<GeneratorExp>();
      n->elt = expression(it[0]);
      n->generators = generators(it[1]);
      return n;
    }
    if (h == "DictComp") {
      auto* n = b_.node<DictComp>();
      n->key = expression(it[0]);
      n->value = expression(it[1]);
      n->generators = generators(it[2]);
      return n;
    }
    // A list has an empty head, so one found where an expression belongs also ends here.
    throw std::runtime_error("unknown expression " + h);
  }

  Pattern* pattern(const Sexp& s) {
    const std::string& h = s.atom;
    const auto& it = s.items;
    auto patterns = [&](const Sexp& list) {
      std::vector<Pattern*> out;
      for (const Sexp& p : list.items) out.push_back(pattern(p));
      return b_.copy(out);
    };
    if (h == "MatchValue") {
      auto* n = b_.node<MatchValue>();
      n->value = expression(it[0]);
      return n;
    }
    if (h == "MatchSingleton") {
      auto* n = b_.node<MatchSingleton>();
      // Atoms other than N and T become False.
      n->value = it[0].atom == "N" ? Singleton::None : it[0].atom == "T" ? Singleton::True : Singleton::False;
      return n;
    }
    if (h == "MatchSequence") {
      auto* n = b_.node<MatchSequence>();
      n->patterns = patterns(it[0]);
      return n;
    }
    if (h == "MatchMapping") {
      auto* n = b_.node<MatchMapping>();
      n->keys = expressions(it[0]);
      n->patterns = patterns(it[1]);
      n->rest = identifier(it[2]);
      return n;
    }
    if (h == "MatchClass") {
      auto* arguments = b_.node<PatternArguments>();
      arguments->patterns = patterns(it[1]);
      std::vector<PatternKeyword*> keywords;
      // Attribute names and their patterns come as two lists joined by index, so it[3] needs at
      // least as many items as it[2]. Point(x=0, y=1) has names [x, y] and patterns [0, 1].
      for (size_t i = 0; i < it[2].items.size(); ++i) {
        auto* k = b_.node<PatternKeyword>();
        k->attr.text = word(it[2].items[i]);
        k->pattern = pattern(it[3].items[i]);
        keywords.push_back(k);
      }
      arguments->keywords = b_.copy(keywords);
      auto* n = b_.node<MatchClass>();
      n->cls = expression(it[0]);
      n->arguments = arguments;
      return n;
    }
    if (h == "MatchStar") {
      auto* n = b_.node<MatchStar>();
      // The name is absent for *_, which binds nothing.
      n->name = identifier(it[0]);
      return n;
    }
    if (h == "MatchAs") {
      auto* n = b_.node<MatchAs>();
      // A name without a pattern is a plain capture, and neither of the two is the wildcard _. The
      // check comes first because pattern() would throw on "_".
      n->pattern = it[0].absent() ? nullptr : pattern(it[0]);
      n->name = identifier(it[1]);
      return n;
    }
    if (h == "MatchOr") {
      auto* n = b_.node<MatchOr>();
      n->patterns = patterns(it[0]);
      return n;
    }
    throw std::runtime_error("unknown pattern " + h);
  }

  Stmt* statement(const Sexp& s) {
    const std::string& h = s.atom;
    const auto& it = s.items;
    if (h == "ExprStmt") return b_.expr_stmt(expression(it[0]));
    if (h == "Assign") {
      auto* n = b_.node<Assign>();
      // Several targets mean a chained assignment, a = b = value. They are read like other
      // expressions, so a Name target carries Load.
      n->targets = expressions(it[0]);
      n->value = expression(it[1]);
      return n;
    }
    if (h == "AugAssign") {
      auto* n = b_.node<AugAssign>();
      n->target = expression(it[0]);
      n->op = binary_operator(word(it[1]));
      n->value = expression(it[2]);
      return n;
    }
    if (h == "AnnAssign") {
      auto* n = b_.node<AnnAssign>();
      n->target = expression(it[0]);
      n->annotation = expression(it[1]);
      n->value = optional(it[2]);
      n->simple = it[3].atom == "1";
      return n;
    }
    if (h == "Import") return b_.node<Import>();
    // The level has no tag, so it does not go through word(). It counts leading dots: 2 for from
    // ..a import b.
    if (h == "ImportFrom") return b_.import_from(static_cast<uint32_t>(std::stoul(it[0].atom)));
    if (h == "Return") return b_.return_stmt(optional(it[0]));
    if (h == "Delete") {
      auto* n = b_.node<Delete>();
      n->targets = expressions(it[0]);
      return n;
    }
    if (h == "TypeAlias") {
      auto* n = b_.node<TypeAlias>();
      n->name = expression(it[0]);
      // Only the presence of type parameters is recorded, as an empty node.
      if (it[1].atom == "1") n->type_params = b_.node<TypeParams>();
      n->value = expression(it[2]);
      return n;
    }
    if (h == "For") {
      auto* n = b_.node<For>();
      n->is_async = it[0].atom == "1";
      n->target = expression(it[1]);
      n->iter = expression(it[2]);
      n->body = statements(it[3]);
      n->orelse = statements(it[4]);
      return n;
    }
    if (h == "While") {
      auto* n = b_.node<While>();
      n->test = expression(it[0]);
      n->body = statements(it[1]);
      n->orelse = statements(it[2]);
      return n;
    }
    if (h == "If") {
      auto* n = b_.node<If>();
      n->test = expression(it[0]);
      n->body = statements(it[1]);
      // An empty else list adds no clause. CPython's tree stores elif as an If inside the else
      // list, so it is rebuilt as an If nested in this one clause.
      if (!it[2].items.empty()) {
        auto* clause = b_.node<ElifElseClause>();
        clause->body = statements(it[2]);
        n->clauses = b_.copy(std::vector<ElifElseClause*>{clause});
      }
      return n;
    }
    if (h == "With") {
      auto* n = b_.node<With>();
      n->is_async = it[0].atom == "1";
      std::vector<WithItem*> items;
      for (const Sexp& item : it[1].items) {
        auto* w = b_.node<WithItem>();
        // Each item is [context target], with "_" when there is no as part.
        w->context_expr = expression(item.items[0]);
        w->optional_vars = optional(item.items[1]);
        items.push_back(w);
      }
      n->items = b_.copy(items);
      n->body = statements(it[2]);
      return n;
    }
    if (h == "Match") {
      auto* n = b_.node<Match>();
      n->subject = expression(it[0]);
      std::vector<MatchCase*> cases;
      for (const Sexp& c : it[1].items) {
        auto* mc = b_.node<MatchCase>();
        mc->pattern = pattern(c.items[0]);
        mc->guard = optional(c.items[1]);
        mc->body = statements(c.items[2]);
        cases.push_back(mc);
      }
      n->cases = b_.copy(cases);
      return n;
    }
    if (h == "Raise") {
      auto* n = b_.node<Raise>();
      n->exc = optional(it[0]);
      n->cause = optional(it[1]);
      return n;
    }
    if (h == "Try") {
      auto* n = b_.node<Try>();
      n->body = statements(it[0]);
      std::vector<ExceptHandler*> handlers;
      // A handler is [type name body]; a bare except has neither type nor name.
      for (const Sexp& handler : it[1].items) {
        auto* e = b_.node<ExceptHandler>();
        e->type = optional(handler.items[0]);
        e->name = identifier(handler.items[1]);
        e->body = statements(handler.items[2]);
        handlers.push_back(e);
      }
      n->handlers = b_.copy(handlers);
      n->orelse = statements(it[2]);
      n->finalbody = statements(it[3]);
      n->is_star = it[4].atom == "1";
      return n;
    }
    if (h == "Assert") {
      auto* n = b_.node<Assert>();
      n->test = expression(it[0]);
      n->msg = optional(it[1]);
      return n;
    }
    if (h == "Global") return b_.node<Global>();
    if (h == "Nonlocal") return b_.node<Nonlocal>();
    if (h == "Pass") return b_.node<Pass>();
    if (h == "Break") return b_.node<Break>();
    if (h == "Continue") return b_.node<Continue>();
    // Nothing inside the class is read; the node alone stands for the statement.
    if (h == "ClassDef") return b_.node<ClassDef>();
    if (h == "FunctionDef") {
      auto* n = b_.node<FunctionDef>();
      // The parameters are left empty, whatever the source function had.
      n->parameters = b_.node<Parameters>();
      n->body = statements(it[0]);
      return n;
    }
    throw std::runtime_error("unknown statement " + h);
  }

  // Must outlive the returned tree, which holds views into its stored texts.
  TreeBuilder& b_;
};

}  // namespace

// The Sexp values die on return, which works because the builder has stored each word the tree
// uses. The text itself is needed only while parsing.
StmtList read_module_tree(TreeBuilder& builder, std::string_view text) {
  Sexp s = SexpParser(text).parse();
  return Rebuilder(builder).statements(s);
}

}  // namespace tulo::constant::testing
