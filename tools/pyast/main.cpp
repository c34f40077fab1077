// pyast --python-version 3.13 FILE...
//
// Parses each FILE with our parser and prints, for each, "== FILE" and then the syntax tree in
// the canonical text of CPython's `ast` (shared/oracle/astdump.py), or "error: LINE:COL: MESSAGE"
// when the file is rejected for the target. Our tree is converted to CPython's node shapes
// here and only here: decorated definitions start at their keyword, `elif` clauses become
// nested `If`s, a bare generator argument takes the call's parentheses, adjacent literal
// pieces of f-strings merge into one constant.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cli/thread_pool.h"
#include "common/python_version.h"
#include "python/bracket_depth.h"
#include "python/ast.h"
#include "python/escape.h"
#include "python/line_index.h"
#include "python/parser.h"
#include "python_repr.h"
#include "source/source.h"

namespace tulo::pyast {

using namespace tulo::python;

// Writes a module as one line of text by walking the tree and appending to `out_`. stmt(), expr()
// and pattern() choose by node kind and call each other for the children; head(), field() and
// list() supply the shared punctuation. Fields must be written in the order of CPython's node
// classes, as the result is compared as text. One printer serves one module.
class Printer {
 public:
  // Keeps a view of the text and a reference to the parse result, so both must outlive the
  // printer. The offsets in the result must refer to this same text, since the line index is built
  // from it.
  Printer(std::string_view text, const ParseResult& result, PythonVersion target)
      : text_(text), result_(result), target_(target), index_(LineIndex::build(text)) {}

  // Moves the buffer out, so call it once per printer. The module has no position, hence no
  // head().
  std::string print_module(const Module& m) {
    out_ += "Module(body=";
    stmts(m.body);
    out_ += ", type_ignores=[])";
    return std::move(out_);
  }

  // Lines count from 1 and columns from 0, in bytes of the UTF-8 text, as in `ast`. In "x = 1\ny =
  // 2" offset 10 lies on the line that starts at 6, which gives "2:4".
  std::string position(uint32_t offset) const {
    uint32_t line = index_->line_of(offset);
    return std::to_string(line + 1) + ":" + std::to_string(offset - index_->line_start(line));
  }

 private:
  // Writes for instance "Name@1:0-1:1(" and leaves the parenthesis open: the caller adds the
  // fields and the closing one. A node without fields, such as Pass, is closed at once.
  void head(std::string_view name, TextRange r) {
    out_ += name;
    out_ += '@';
    out_ += position(r.start);
    out_ += '-';
    out_ += position(r.end);
    out_ += '(';
  }
  // Starts with a comma, so it serves from the second field on; callers write the first field's
  // name directly after head().
  void field(std::string_view name) {
    out_ += ", ";
    out_ += name;
    out_ += '=';
  }
  void none() { out_ += "None"; }
  void str(std::string_view s) { append_string_repr(out_, s, target_); }
  // An absent identifier prints as None, without quotes, such as the `asname` of a plain import.
  void ident(const Identifier& id) {
    if (id.present()) {
      str(id.text);
    } else {
      none();
    }
  }
  // For children that may be missing; expr() itself reads the node's kind at once and must not be
  // given null.
  void opt(const Expr* e) {
    if (e) {
      expr(e);
    } else {
      none();
    }
  }
  // Sets the brackets and commas and leaves the text of one item to `each`, which must write
  // exactly one element. An empty list gives "[]".
  template <typename T, typename F>
  void list(const NodeList<T>& items, F each) {
    out_ += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ", ";
      first = false;
      each(item);
    }
    out_ += ']';
  }
  void stmts(const StmtList& body) {
    list(body, [&](const Stmt* s) { stmt(s); });
  }
  void exprs(const ExprList& items) {
    list(items, [&](const Expr* e) { expr(e); });
  }
  // Whatever is neither Load nor Store prints as Del().
  void ctx(ExprContext c) {
    out_ += c == ExprContext::Load ? "Load()" : c == ExprContext::Store ? "Store()" : "Del()";
  }

  // The enum's value is the index into the table, so the names must stand in the order in which
  // Operator declares them. A new operator needs its name at the same place, or the names after it
  // shift.
  static std::string_view operator_name(Operator op) {
    static constexpr std::string_view kNames[] = {"Add",  "Sub",    "Mult",   "MatMult", "Div",
                                                  "FloorDiv", "Mod", "Pow",  "LShift",  "RShift",
                                                  "BitOr", "BitXor", "BitAnd"};
    return kNames[static_cast<int>(op)];
  }
  // Indexed by the enum's value like operator_name(), so the table must follow the order of CmpOp.
  static std::string_view cmp_name(CmpOp op) {
    static constexpr std::string_view kNames[] = {"Eq", "NotEq", "Lt", "LtE",  "Gt",
                                                  "GtE", "Is",   "IsNot", "In", "NotIn"};
    return kNames[static_cast<int>(op)];
  }

  // CPython starts a decorated definition at its keyword.
  uint32_t definition_start(const Stmt* s, const NodeList<Decorator*>& decorators) const {
    // Without decorators the statement already starts at its keyword.
    if (decorators.empty()) return s->range.start;
    uint32_t after = decorators.back()->range.end;
    const TokenVector& tokens = result_.tokens;
    // Tokens are ordered by start, so a binary search finds the first one at or after the end of
    // the last decorator. Starting there skips keywords inside the decorator expressions.
    auto it = std::lower_bound(tokens.begin(), tokens.end(), after,
                               [](const Token& t, uint32_t o) { return t.range.start < o; });
    for (; it != tokens.end(); ++it) {
      if (it->kind == TokenKind::Def || it->kind == TokenKind::Async ||
          it->kind == TokenKind::Class) {
        return it->range.start;
      }
    }
    return s->range.start;
  }

  // `ast` has no node for a decorator, so only its expression is printed, with the expression's
  // own position and without the "@".
  void decorators(const NodeList<Decorator*>& list_) {
    list(list_, [&](const Decorator* d) { expr(d->expression); });
  }

  // A null list, for a definition without type parameters, prints like an empty one.
  void type_params(const TypeParams* params) {
    if (!params) {
      out_ += "[]";
      return;
    }
    list(params->items, [&](const TypeParam* p) {
      // The field default_value came with 3.13. For 3.12 it must be left out altogether; for later
      // targets it is written even without a default, as None.
      bool defaults = target_ != PythonVersion::Py312;
      switch (p->kind) {
        case NodeKind::TypeVar:
          head("TypeVar", p->range);
          out_ += "name=";
          ident(p->name);
          field("bound");
          opt(p->bound);
          break;
        case NodeKind::ParamSpec:
          head("ParamSpec", p->range);
          out_ += "name=";
          ident(p->name);
          break;
        // Stands for TypeVarTuple, the one kind of type parameter left in Python's grammar.
        default:
          head("TypeVarTuple", p->range);
          out_ += "name=";
          ident(p->name);
          break;
      }
      if (defaults) {
        field("default_value");
        opt(p->default_value);
      }
      out_ += ')';
    });
  }

  // Prints a parameter without its default, which `ast` keeps apart in the lists that arguments()
  // writes. The annotation belongs to the parameter itself.
  void arg(const Parameter* p) {
    head("arg", p->range);
    out_ += "arg=";
    ident(p->name);
    field("annotation");
    opt(p->annotation);
    out_ += ", type_comment=None)";
  }
  void opt_arg(const Parameter* p) {
    if (p) {
      arg(p);
    } else {
      none();
    }
  }

  // Lays the parameters out as `ast` does, with defaults in lists of their own. For `def f(a, b=1,
  // /, c=2, *, d, e=3)` the defaults are 1 and 2, and kw_defaults holds None and 3.
  void arguments(const Parameters* params) {
    out_ += "arguments(posonlyargs=";
    // Null when there is no parameter list, as in `lambda: 0`. The node is still written, with all
    // its fields empty.
    if (!params) {
      out_ +=
          "[], args=[], vararg=None, kwonlyargs=[], kw_defaults=[], kwarg=None, defaults=[])";
      return;
    }
    auto args_of = [&](const NodeList<ParameterWithDefault*>& l) {
      list(l, [&](const ParameterWithDefault* p) { arg(p->parameter); });
    };
    args_of(params->posonlyargs);
    field("args");
    args_of(params->args);
    field("vararg");
    opt_arg(params->vararg);
    field("kwonlyargs");
    args_of(params->kwonlyargs);
    field("kw_defaults");
    // One entry per keyword-only parameter, None where the default is missing, so that the list
    // runs parallel to kwonlyargs.
    list(params->kwonlyargs, [&](const ParameterWithDefault* p) { opt(p->default_value); });
    field("kwarg");
    opt_arg(params->kwarg);
    field("defaults");
    out_ += '[';
    bool first = true;
    // Positional-only and ordinary parameters share one list, in this order, and parameters
    // without a default leave no gap. That loses nothing: defaults belong to the last parameters,
    // so a reader matches them from the right.
    for (const auto* group : {&params->posonlyargs, &params->args}) {
      for (const ParameterWithDefault* p : *group) {
        if (!p->default_value) continue;
        if (!first) out_ += ", ";
        first = false;
        expr(p->default_value);
      }
    }
    out_ += "])";
  }

  // Serves calls and class definitions. An unpacked `**kw` has no name and prints arg=None.
  void keywords(const NodeList<Keyword*>& l) {
    list(l, [&](const Keyword* k) {
      head("keyword", k->range);
      out_ += "arg=";
      ident(k->arg);
      field("value");
      expr(k->value);
      out_ += ')';
    });
  }

  void aliases(const NodeList<Alias*>& l) {
    list(l, [&](const Alias* a) {
      head("alias", a->range);
      out_ += "name=";
      ident(a->name);
      field("asname");
      ident(a->asname);
      out_ += ')';
    });
  }

  // A bare `except:` prints type=None, and a handler without `as` prints name=None.
  void handlers(const NodeList<ExceptHandler*>& l) {
    list(l, [&](const ExceptHandler* h) {
      head("ExceptHandler", h->range);
      out_ += "type=";
      opt(h->type);
      field("name");
      ident(h->name);
      field("body");
      stmts(h->body);
      out_ += ')';
    });
  }

  // The `orelse` of an `if` from clause `i` on: an `elif` becomes a nested If that runs to the
  // end of the whole statement.
  void if_orelse(const If& s, uint32_t i) {
    // Past the last clause there was no `else`, so the orelse is empty.
    if (i >= s.clauses.size()) {
      out_ += "[]";
      return;
    }
    const ElifElseClause* c = s.clauses[i];
    // A clause without a test is the `else`: its statements go directly into the orelse of the If
    // around it.
    if (!c->test) {
      stmts(c->body);
      return;
    }
    out_ += '[';
    // Starts at the `elif` but ends with the whole statement, so all the Ifs of one chain share
    // their end.
    head("If", TextRange{c->range.start, s.range.end});
    out_ += "test=";
    expr(c->test);
    field("body");
    stmts(c->body);
    field("orelse");
    // For `if a / elif b / else`, clause 0 becomes an If inside the outer orelse, and this call
    // with 1 finds the `else` and writes its body as that If's orelse.
    if_orelse(s, i + 1);
    out_ += ")]";
  }

  // Chooses by node kind and writes the statement with its children. Each case closes the
  // parenthesis that head() opened; a missing one would spoil the rest of the line, not just this
  // node.
  void stmt(const Stmt* s) {
    switch (s->kind) {
      case NodeKind::FunctionDef: {
        auto& n = s->as<FunctionDef>();
        head(n.is_async ? "AsyncFunctionDef" : "FunctionDef",
             TextRange{definition_start(s, n.decorator_list), s->range.end});
        out_ += "name=";
        ident(n.name);
        field("args");
        arguments(n.parameters);
        field("body");
        stmts(n.body);
        field("decorator_list");
        decorators(n.decorator_list);
        field("returns");
        opt(n.returns);
        // type_comment is fixed text here and in the other nodes that have it: `ast` leaves it
        // None unless it is asked to read type comments.
        out_ += ", type_comment=None, type_params=";
        type_params(n.type_params);
        out_ += ')';
        return;
      }
      case NodeKind::ClassDef: {
        auto& n = s->as<ClassDef>();
        head("ClassDef", TextRange{definition_start(s, n.decorator_list), s->range.end});
        out_ += "name=";
        ident(n.name);
        field("bases");
        // Bases and keywords come from one argument list, which is null when there is none. `ast`
        // still shows both fields, as empty lists.
        if (n.arguments) {
          exprs(n.arguments->args);
        } else {
          out_ += "[]";
        }
        field("keywords");
        if (n.arguments) {
          keywords(n.arguments->keywords);
        } else {
          out_ += "[]";
        }
        field("body");
        stmts(n.body);
        field("decorator_list");
        decorators(n.decorator_list);
        field("type_params");
        type_params(n.type_params);
        out_ += ')';
        return;
      }
      case NodeKind::Return:
        head("Return", s->range);
        out_ += "value=";
        opt(s->as<Return>().value);
        out_ += ')';
        return;
      case NodeKind::Delete:
        head("Delete", s->range);
        out_ += "targets=";
        exprs(s->as<Delete>().targets);
        out_ += ')';
        return;
      case NodeKind::TypeAlias: {
        auto& n = s->as<TypeAlias>();
        head("TypeAlias", s->range);
        out_ += "name=";
        expr(n.name);
        field("type_params");
        type_params(n.type_params);
        field("value");
        expr(n.value);
        out_ += ')';
        return;
      }
      case NodeKind::Assign: {
        auto& n = s->as<Assign>();
        head("Assign", s->range);
        out_ += "targets=";
        exprs(n.targets);
        field("value");
        expr(n.value);
        out_ += ", type_comment=None)";
        return;
      }
      case NodeKind::AugAssign: {
        auto& n = s->as<AugAssign>();
        head("AugAssign", s->range);
        out_ += "target=";
        expr(n.target);
        field("op");
        out_ += operator_name(n.op);
        out_ += "()";
        field("value");
        expr(n.value);
        out_ += ')';
        return;
      }
      case NodeKind::AnnAssign: {
        auto& n = s->as<AnnAssign>();
        head("AnnAssign", s->range);
        out_ += "target=";
        expr(n.target);
        field("annotation");
        expr(n.annotation);
        field("value");
        opt(n.value);
        field("simple");
        // In `ast` this is an integer, not a bool: `x: int` gives 1, while `(x): int` and `a.b:
        // int` give 0.
        out_ += n.simple ? "1" : "0";
        out_ += ')';
        return;
      }
      case NodeKind::For: {
        auto& n = s->as<For>();
        head(n.is_async ? "AsyncFor" : "For", s->range);
        out_ += "target=";
        expr(n.target);
        field("iter");
        expr(n.iter);
        field("body");
        stmts(n.body);
        field("orelse");
        stmts(n.orelse);
        out_ += ", type_comment=None)";
        return;
      }
      case NodeKind::While: {
        auto& n = s->as<While>();
        head("While", s->range);
        out_ += "test=";
        expr(n.test);
        field("body");
        stmts(n.body);
        field("orelse");
        stmts(n.orelse);
        out_ += ')';
        return;
      }
      case NodeKind::If: {
        auto& n = s->as<If>();
        head("If", s->range);
        out_ += "test=";
        expr(n.test);
        field("body");
        stmts(n.body);
        field("orelse");
        // The clauses after the first body are a flat list in our tree; if_orelse() nests them,
        // beginning with clause 0.
        if_orelse(n, 0);
        out_ += ')';
        return;
      }
      case NodeKind::With: {
        auto& n = s->as<With>();
        head(n.is_async ? "AsyncWith" : "With", s->range);
        out_ += "items=";
        list(n.items, [&](const WithItem* w) {
          // A withitem has no position in `ast`, so its name is written without head(). The same
          // holds for match_case, comprehension and arguments.
          out_ += "withitem(context_expr=";
          expr(w->context_expr);
          field("optional_vars");
          opt(w->optional_vars);
          out_ += ')';
        });
        field("body");
        stmts(n.body);
        out_ += ", type_comment=None)";
        return;
      }
      case NodeKind::Match: {
        auto& n = s->as<Match>();
        head("Match", s->range);
        out_ += "subject=";
        expr(n.subject);
        field("cases");
        list(n.cases, [&](const MatchCase* c) {
          out_ += "match_case(pattern=";
          pattern(c->pattern);
          field("guard");
          opt(c->guard);
          field("body");
          stmts(c->body);
          out_ += ')';
        });
        out_ += ')';
        return;
      }
      case NodeKind::Raise: {
        auto& n = s->as<Raise>();
        head("Raise", s->range);
        out_ += "exc=";
        opt(n.exc);
        field("cause");
        opt(n.cause);
        out_ += ')';
        return;
      }
      case NodeKind::Try: {
        auto& n = s->as<Try>();
        // `except*` makes a different node class with the same fields.
        head(n.is_star ? "TryStar" : "Try", s->range);
        out_ += "body=";
        stmts(n.body);
        field("handlers");
        handlers(n.handlers);
        field("orelse");
        stmts(n.orelse);
        field("finalbody");
        stmts(n.finalbody);
        out_ += ')';
        return;
      }
      case NodeKind::Assert: {
        auto& n = s->as<Assert>();
        head("Assert", s->range);
        out_ += "test=";
        expr(n.test);
        field("msg");
        opt(n.msg);
        out_ += ')';
        return;
      }
      case NodeKind::Import: {
        auto& n = s->as<Import>();
        head("Import", s->range);
        out_ += "names=";
        aliases(n.names);
        // The field belongs to the 3.15 form of the node alone. Written for an earlier target, it
        // would make each import differ from CPython's text. ImportFrom has the same condition.
        if (target_ == PythonVersion::Py315) {
          field("is_lazy");
          out_ += n.is_lazy ? "1" : "0";
        }
        out_ += ')';
        return;
      }
      case NodeKind::ImportFrom: {
        auto& n = s->as<ImportFrom>();
        head("ImportFrom", s->range);
        out_ += "module=";
        // Prints None where no module is named, as in `from . import x`; the number of leading
        // dots goes into `level`.
        ident(n.module);
        field("names");
        aliases(n.names);
        field("level");
        out_ += std::to_string(n.level);
        if (target_ == PythonVersion::Py315) {
          field("is_lazy");
          out_ += n.is_lazy ? "1" : "0";
        }
        out_ += ')';
        return;
      }
      case NodeKind::Global:
      case NodeKind::Nonlocal: {
        // The two statements differ in node name only, so they share the code that prints their
        // names as plain strings.
        const NodeList<Identifier>& names =
            s->is<Global>() ? s->as<Global>().names : s->as<Nonlocal>().names;
        head(s->is<Global>() ? "Global" : "Nonlocal", s->range);
        out_ += "names=";
        list(names, [&](const Identifier& id) { str(id.text); });
        out_ += ')';
        return;
      }
      case NodeKind::ExprStmt:
        head("Expr", s->range);
        out_ += "value=";
        expr(s->as<ExprStmt>().value);
        out_ += ')';
        return;
      case NodeKind::Pass: head("Pass", s->range); out_ += ')'; return;
      case NodeKind::Break: head("Break", s->range); out_ += ')'; return;
      case NodeKind::Continue: head("Continue", s->range); out_ += ')'; return;
      // A kind without a case leaves this mark in the text instead of stopping, so the gap shows
      // up as a difference in the comparison. expr() and pattern() do the same.
      default: out_ += "?stmt"; return;
    }
  }

  void comprehensions(const NodeList<Comprehension*>& l) {
    list(l, [&](const Comprehension* c) {
      out_ += "comprehension(target=";
      expr(c->target);
      field("iter");
      expr(c->iter);
      field("ifs");
      exprs(c->ifs);
      field("is_async");
      out_ += c->is_async ? "1" : "0";
      out_ += ')';
    });
  }

  // The values of a JoinedStr/TemplateStr: adjacent literal pieces merged into one constant.
  struct Piece {
    std::string literal;
    // Null marks a literal piece; otherwise the piece is this field and `literal` stays empty. The
    // pointer is borrowed from the tree.
    const Interpolation* field = nullptr;
  };
  // Keeps two rules for the list: no empty literal and no two literals in a row. `"a" f"b{x}c"
  // "d"` thus gives three pieces, 'ab', the field x and 'cd', although four literal texts went in.
  void add_literal(std::vector<Piece>& pieces, std::string_view text) {
    if (text.empty()) return;
    if (!pieces.empty() && !pieces.back().field) {
      pieces.back().literal.append(text);
    } else {
      pieces.push_back(Piece{std::string(text), nullptr});
    }
  }
  // Appends to the pieces already collected, so literals also merge across the borders of adjacent
  // strings when the caller passes the same vector for each part.
  void add_elements(std::vector<Piece>& pieces, const NodeList<InterpolatedElement*>& elements) {
    for (const InterpolatedElement* e : elements) {
      if (e->is<InterpolatedLiteral>()) {
        add_literal(pieces, e->as<InterpolatedLiteral>().exact_value);
      } else {
        const auto& f = e->as<Interpolation>();
        // A self-documenting field puts its own source text in front of its value. In `f"a{x=}"`
        // the text "x=" joins the "a" before it, which gives the literal 'ax=' and then the field.
        if (f.has_debug_text()) add_literal(pieces, f.debug_value);
        pieces.push_back(Piece{std::string(), &f});
      }
    }
  }
  // Prints the collected pieces as the values list; `is_template` decides how the fields among
  // them are named.
  void pieces(const std::vector<Piece>& ps, bool is_template) {
    out_ += '[';
    bool first = true;
    for (const Piece& p : ps) {
      if (!first) out_ += ", ";
      first = false;
      if (!p.field) {
        // Literal pieces carry no position: one piece may come from several nodes, and only the
        // text is kept when they are merged.
        out_ += "Constant(value=";
        str(p.literal);
        out_ += ", kind=None)";
      } else {
        interpolation(*p.field, is_template);
      }
    }
    out_ += ']';
  }
  // Prints one replacement field, as Interpolation directly in a t-string and as FormattedValue
  // elsewhere. It calls itself, through pieces(), for fields inside a format spec.
  void interpolation(const Interpolation& f, bool is_template) {
    head(is_template ? "Interpolation" : "FormattedValue", f.range);
    out_ += "value=";
    expr(f.expression);
    // Only the t-string node has this field, the source text of the expression.
    if (is_template) {
      field("str");
      str(f.expression_text);
    }
    // `ast` holds the conversion as a character code, with -1 for none: `!s` prints 115, `!r` 114
    // and `!a` 97.
    int conversion = -1;
    switch (f.conversion) {
      case Conversion::Str: conversion = 's'; break;
      case Conversion::Repr: conversion = 'r'; break;
      case Conversion::Ascii: conversion = 'a'; break;
      case Conversion::None:
        // A self-documenting field uses repr unless told otherwise: `{x=}` gives 114, but
        // `{x=:>5}` gives -1, as a format spec turns that default off, and `{x=!s}` keeps its 115.
        if (f.has_debug_text() && !f.format_spec) conversion = 'r';
        break;
    }
    field("conversion");
    out_ += std::to_string(conversion);
    field("format_spec");
    if (f.format_spec) {
      // The range starts one byte early to take in the colon before the spec.
      head("JoinedStr", TextRange{f.format_spec->range.start - 1, f.format_spec->range.end});
      out_ += "values=";
      // A fresh list, as the literals of the spec must not merge with those of the string around
      // it.
      std::vector<Piece> ps;
      add_elements(ps, f.format_spec->elements);
      // The fields of a spec are FormattedValues, in t-strings too.
      pieces(ps, false);
      out_ += ')';
    } else {
      none();
    }
    out_ += ')';
  }

  // Opens a Constant up to its value. The caller writes the value, the `kind` and the closing
  // parenthesis.
  void constant_head(TextRange r) {
    head("Constant", r);
    out_ += "value=";
  }

  // Counterpart of stmt() for expressions. It recurses once per level of nesting, so the stack
  // needed grows with the depth of the source.
  void expr(const Expr* e) {
    switch (e->kind) {
      case NodeKind::BoolOp: {
        auto& n = e->as<BoolOp>();
        head("BoolOp", e->range);
        out_ += n.op == BoolOpKind::And ? "op=And()" : "op=Or()";
        field("values");
        exprs(n.values);
        out_ += ')';
        return;
      }
      case NodeKind::NamedExpr: {
        auto& n = e->as<NamedExpr>();
        head("NamedExpr", e->range);
        out_ += "target=";
        expr(n.target);
        field("value");
        expr(n.value);
        out_ += ')';
        return;
      }
      case NodeKind::BinOp: {
        auto& n = e->as<BinOp>();
        head("BinOp", e->range);
        out_ += "left=";
        expr(n.left);
        field("op");
        out_ += operator_name(n.op);
        out_ += "()";
        field("right");
        expr(n.right);
        out_ += ')';
        return;
      }
      case NodeKind::UnaryOp: {
        auto& n = e->as<UnaryOp>();
        // Indexed by the operator's enum value, so it must keep that enum's order.
        static constexpr std::string_view kNames[] = {"Invert()", "Not()", "UAdd()", "USub()"};
        head("UnaryOp", e->range);
        out_ += "op=";
        out_ += kNames[static_cast<int>(n.op)];
        field("operand");
        expr(n.operand);
        out_ += ')';
        return;
      }
      case NodeKind::Lambda: {
        auto& n = e->as<Lambda>();
        head("Lambda", e->range);
        out_ += "args=";
        arguments(n.parameters);
        field("body");
        expr(n.body);
        out_ += ')';
        return;
      }
      case NodeKind::IfExp: {
        auto& n = e->as<IfExp>();
        head("IfExp", e->range);
        out_ += "test=";
        expr(n.test);
        field("body");
        expr(n.body);
        field("orelse");
        expr(n.orelse);
        out_ += ')';
        return;
      }
      case NodeKind::Dict: {
        auto& n = e->as<Dict>();
        head("Dict", e->range);
        out_ += "keys=";
        // An item `**d` has no key and prints None in its place, so keys and values stay parallel:
        // `{1: 2, **d}` has the keys 1 and None and the values 2 and d.
        list(n.items, [&](const DictItem& i) { opt(i.key); });
        field("values");
        list(n.items, [&](const DictItem& i) { expr(i.value); });
        out_ += ')';
        return;
      }
      case NodeKind::Set:
        head("Set", e->range);
        out_ += "elts=";
        exprs(e->as<Set>().elts);
        out_ += ')';
        return;
      case NodeKind::ListComp:
      case NodeKind::SetComp: {
        // Both comprehensions have the same fields, but they are separate node types, so each
        // access below must first choose the right one.
        bool is_list = e->is<ListComp>();
        head(is_list ? "ListComp" : "SetComp", e->range);
        out_ += "elt=";
        expr(is_list ? e->as<ListComp>().elt : e->as<SetComp>().elt);
        field("generators");
        comprehensions(is_list ? e->as<ListComp>().generators : e->as<SetComp>().generators);
        out_ += ')';
        return;
      }
      case NodeKind::DictComp: {
        auto& n = e->as<DictComp>();
        head("DictComp", e->range);
        // CPython holds the mapping of `{**d for d in ds}` as the key, with no value.
        out_ += "key=";
        expr(n.key ? n.key : n.value);
        field("value");
        opt(n.key ? n.value : nullptr);
        field("generators");
        comprehensions(n.generators);
        out_ += ')';
        return;
      }
      case NodeKind::GeneratorExp: {
        auto& n = e->as<GeneratorExp>();
        // The range is settled before the element is printed: a call inside the element would
        // replace `genexp_call_`, and the lookup would then miss this generator.
        TextRange r = n.parenthesized ? e->range : genexp_call_range(e);
        head("GeneratorExp", r);
        out_ += "elt=";
        expr(n.elt);
        field("generators");
        comprehensions(n.generators);
        out_ += ')';
        return;
      }
      case NodeKind::Await:
        head("Await", e->range);
        out_ += "value=";
        expr(e->as<Await>().value);
        out_ += ')';
        return;
      case NodeKind::Yield:
        head("Yield", e->range);
        out_ += "value=";
        opt(e->as<Yield>().value);
        out_ += ')';
        return;
      case NodeKind::YieldFrom:
        head("YieldFrom", e->range);
        out_ += "value=";
        expr(e->as<YieldFrom>().value);
        out_ += ')';
        return;
      case NodeKind::Compare: {
        auto& n = e->as<Compare>();
        head("Compare", e->range);
        out_ += "left=";
        expr(n.left);
        field("ops");
        // A chain is one node with parallel lists: `a < b <= c` has the left side a, the ops Lt
        // and LtE and the comparators b and c.
        list(n.ops, [&](CmpOp op) {
          out_ += cmp_name(op);
          out_ += "()";
        });
        field("comparators");
        exprs(n.comparators);
        out_ += ')';
        return;
      }
      case NodeKind::Call: {
        auto& n = e->as<Call>();
        head("Call", e->range);
        out_ += "func=";
        expr(n.func);
        field("args");
        // Set after `func` is printed, since a call inside it, as in `f(x)(y for y in z)`, would
        // overwrite the pointer. The first argument comes next, so a bare generator there still
        // finds its own call.
        genexp_call_ = &n;
        exprs(n.arguments->args);
        field("keywords");
        keywords(n.arguments->keywords);
        out_ += ')';
        return;
      }
      case NodeKind::FString:
      case NodeKind::TString: {
        bool is_template = e->is<TString>();
        // The parts of adjacent strings go into one vector, so that literals merge across them.
        std::vector<Piece> ps;
        if (is_template) {
          for (const TStringPart* p : e->as<TString>().parts) add_elements(ps, p->elements);
        } else {
          for (const Node* p : e->as<FString>().parts) {
            // An f-string may stand beside plain strings, whose text is added as a literal.
            if (p->is<StringPart>()) {
              add_literal(ps, p->as<StringPart>().exact_value);
            } else {
              // Any part that is not a StringPart is taken for an InterpolatedPart without a
              // check, so a new kind of part needs a branch of its own before this one.
              add_elements(ps, static_cast<const InterpolatedPart*>(p)->elements);
            }
          }
        }
        head(is_template ? "TemplateStr" : "JoinedStr", e->range);
        out_ += "values=";
        pieces(ps, is_template);
        out_ += ')';
        return;
      }
      case NodeKind::StringLiteral: {
        auto& n = e->as<StringLiteral>();
        constant_head(e->range);
        str(n.exact_value);
        // The kind depends on the first part and a lowercase prefix: `u"a" "b"` gives 'u', while
        // `"a" u"b"` and `U"a"` give None. The tree's value does not tell this, so the character
        // is read from the source.
        bool u = text_[n.parts[0]->range.start] == 'u';
        out_ += u ? ", kind='u')" : ", kind=None)";
        return;
      }
      case NodeKind::BytesLiteral:
        constant_head(e->range);
        append_bytes_repr(out_, e->as<BytesLiteral>().value);
        out_ += ", kind=None)";
        return;
      case NodeKind::NumberLiteral: {
        auto& n = e->as<NumberLiteral>();
        constant_head(e->range);
        switch (n.number_kind) {
          case NumberKind::Int:
            // Printed as the value in decimal, not as written: 0x10 becomes 16. Numbers flagged as
            // big are converted from their digits instead of from int_value.
            out_ += n.is_big_int ? repr_int_literal(n.int_text) : std::to_string(n.int_value);
            break;
          case NumberKind::Float: out_ += repr_float(n.float_value); break;
          case NumberKind::Complex:
            // Python's repr of the float 2.0 is "2.0" but that of the imaginary 2.0j is "2j", so
            // this call differs from the one for Float.
            out_ += repr_float(n.float_value, false);
            out_ += 'j';
            break;
        }
        out_ += ", kind=None)";
        return;
      }
      case NodeKind::BooleanLiteral:
        constant_head(e->range);
        out_ += e->as<BooleanLiteral>().value ? "True" : "False";
        out_ += ", kind=None)";
        return;
      case NodeKind::NoneLiteral:
        constant_head(e->range);
        out_ += "None, kind=None)";
        return;
      case NodeKind::EllipsisLiteral:
        constant_head(e->range);
        out_ += "Ellipsis, kind=None)";
        return;
      case NodeKind::Attribute: {
        auto& n = e->as<Attribute>();
        head("Attribute", e->range);
        out_ += "value=";
        expr(n.value);
        field("attr");
        ident(n.attr);
        field("ctx");
        ctx(n.ctx);
        out_ += ')';
        return;
      }
      case NodeKind::Subscript: {
        auto& n = e->as<Subscript>();
        head("Subscript", e->range);
        out_ += "value=";
        expr(n.value);
        field("slice");
        expr(n.slice);
        field("ctx");
        ctx(n.ctx);
        out_ += ')';
        return;
      }
      case NodeKind::Starred: {
        auto& n = e->as<Starred>();
        head("Starred", e->range);
        out_ += "value=";
        expr(n.value);
        field("ctx");
        ctx(n.ctx);
        out_ += ')';
        return;
      }
      case NodeKind::Name: {
        auto& n = e->as<Name>();
        head("Name", e->range);
        out_ += "id=";
        str(n.id);
        field("ctx");
        ctx(n.ctx);
        out_ += ')';
        return;
      }
      case NodeKind::List:
        head("List", e->range);
        out_ += "elts=";
        exprs(e->as<List>().elts);
        field("ctx");
        ctx(e->as<List>().ctx);
        out_ += ')';
        return;
      case NodeKind::Tuple:
        head("Tuple", e->range);
        out_ += "elts=";
        exprs(e->as<Tuple>().elts);
        field("ctx");
        ctx(e->as<Tuple>().ctx);
        out_ += ')';
        return;
      // Bounds left out print as None: `a[1:]` has lower 1, upper None and step None.
      case NodeKind::Slice: {
        auto& n = e->as<Slice>();
        head("Slice", e->range);
        out_ += "lower=";
        opt(n.lower);
        field("upper");
        opt(n.upper);
        field("step");
        opt(n.step);
        out_ += ')';
        return;
      }
      default: out_ += "?expr"; return;
    }
  }

  // A bare generator argument spans the call's parentheses in CPython.
  TextRange genexp_call_range(const Expr* e) const {
    // Compares node addresses with the first argument of the call being printed. Looking at the
    // first is enough, since Python accepts a generator without parentheses only as the sole
    // argument.
    if (genexp_call_ && !genexp_call_->arguments->args.empty() &&
        genexp_call_->arguments->args[0] == e) {
      return genexp_call_->arguments->range;
    }
    return e->range;
  }

  // Counterpart of stmt() and expr() for `case` patterns; values, keys and class names inside them
  // are expressions and go back through expr().
  void pattern(const Pattern* p) {
    switch (p->kind) {
      case NodeKind::MatchValue:
        head("MatchValue", p->range);
        out_ += "value=";
        expr(p->as<MatchValue>().value);
        out_ += ')';
        return;
      case NodeKind::MatchSingleton: {
        head("MatchSingleton", p->range);
        Singleton v = p->as<MatchSingleton>().value;
        // Each text brings its own closing parenthesis, so none is added after it.
        out_ += v == Singleton::None ? "value=None)" : v == Singleton::True ? "value=True)"
                                                                             : "value=False)";
        return;
      }
      case NodeKind::MatchSequence:
        head("MatchSequence", p->range);
        out_ += "patterns=";
        list(p->as<MatchSequence>().patterns, [&](const Pattern* q) { pattern(q); });
        out_ += ')';
        return;
      case NodeKind::MatchMapping: {
        auto& n = p->as<MatchMapping>();
        head("MatchMapping", p->range);
        out_ += "keys=";
        exprs(n.keys);
        field("patterns");
        list(n.patterns, [&](const Pattern* q) { pattern(q); });
        // `rest` is the name after `**` in a mapping pattern, None when there is none.
        field("rest");
        ident(n.rest);
        out_ += ')';
        return;
      }
      case NodeKind::MatchClass: {
        auto& n = p->as<MatchClass>();
        head("MatchClass", p->range);
        out_ += "cls=";
        expr(n.cls);
        field("patterns");
        list(n.arguments->patterns, [&](const Pattern* q) { pattern(q); });
        field("kwd_attrs");
        // `ast` splits keyword patterns into two parallel lists, both written from the same source
        // list: `P(1, x=2)` has the pattern 1, the kwd_attrs 'x' and the kwd_patterns 2.
        list(n.arguments->keywords, [&](const PatternKeyword* k) { str(k->attr.text); });
        field("kwd_patterns");
        list(n.arguments->keywords, [&](const PatternKeyword* k) { pattern(k->pattern); });
        out_ += ')';
        return;
      }
      case NodeKind::MatchStar:
        head("MatchStar", p->range);
        out_ += "name=";
        ident(p->as<MatchStar>().name);
        out_ += ')';
        return;
      case NodeKind::MatchAs: {
        auto& n = p->as<MatchAs>();
        head("MatchAs", p->range);
        out_ += "pattern=";
        // Both fields can be missing. `case x` has a name and no pattern, `case 1 as x` has both,
        // and `ast` shows the wildcard `_` with None for both.
        if (n.pattern) {
          pattern(n.pattern);
        } else {
          none();
        }
        field("name");
        ident(n.name);
        out_ += ')';
        return;
      }
      case NodeKind::MatchOr:
        head("MatchOr", p->range);
        out_ += "patterns=";
        list(p->as<MatchOr>().patterns, [&](const Pattern* q) { pattern(q); });
        out_ += ')';
        return;
      default: out_ += "?pattern"; return;
    }
  }

  std::string_view text_;
  const ParseResult& result_;
  PythonVersion target_;
  std::shared_ptr<const LineIndex> index_;
  // The call whose arguments are being printed, for genexp_call_range(). It is not cleared
  // afterwards; a stale value does no harm because a generator must be that call's own first
  // argument to match.
  const Call* genexp_call_ = nullptr;
  std::string out_;
};

// Returns either the tree or one text that starts with "error:", which run() uses to tell them
// apart; a tree starts with "Module(".
std::string dump_file(const std::string& path, PythonVersion target) {
  std::ifstream in(path, std::ios::binary);
  // Failures before there is decoded text have no place in it and report 0:0, which no real
  // position can equal, as lines count from 1.
  if (!in) return "error: 0:0: cannot read file";
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto decoded = source::decode_source(bytes);
  if (!decoded) return "error: 0:0: " + decoded.error().message();
  // A view into `decoded`, which therefore has to live until the printer is done. Positions refer
  // to this decoded text, not to the bytes of the file.
  std::string_view text = decoded.value().text();
  auto index = LineIndex::build(text);
  // Formats an offset as Printer::position() does; the errors below arise before there is a
  // printer.
  auto where = [&](uint32_t offset) {
    uint32_t line = index->line_of(offset);
    return std::to_string(line + 1) + ":" + std::to_string(offset - index->line_start(line));
  };
  // As the module pipeline does: the bracket-depth check, then the parse.
  if (python::bracket_depth::needs_bracket_check(text)) {
    // Runs ahead of the parser, so for a file that nests too deeply this message is reported and
    // not a parse error.
    if (auto bracket = python::bracket_depth::check_bracket_depth(text, target)) {
      return "error: " + where(bracket->start) + ": too many nested parentheses";
    }
  }
  // The comments are read by the self-documenting field texts.
  ParseResult result = parse(text, ParseOptions{ParseMode::Module, target, /*keep_trivia=*/true});
  // Only the first error is reported. Syntax errors take precedence over syntax that the target
  // does not support, even if the latter stands earlier in the file.
  if (!result.errors.empty()) {
    return "error: " + where(result.errors[0].range.start) + ": " + result.errors[0].text;
  }
  if (!result.unsupported.empty()) {
    return "error: " + where(result.unsupported[0].range.start) + ": " +
           result.unsupported[0].message();
  }
  // Reached with both lists empty, which is what the dereference of `module` below relies on.
  Printer printer(text, result, target);
  return printer.print_module(*result.module);
}

// Input and result of run(). `target` has no default, so it must be set before the job is run.
struct Job {
  std::vector<std::string> files;
  PythonVersion target;
  int status = 0;
};

// Takes and returns void* like a thread's start function. The outcome goes into the job's status,
// and the returned pointer is null in every case.
void* run(void* arg) {
  auto* job = static_cast<Job*>(arg);
  for (const std::string& path : job->files) {
    std::string text = dump_file(path, job->target);
    // Searching backwards from position 0 tests the prefix without scanning a long tree. The
    // status stays 1 once set, and the remaining files are still printed.
    if (text.rfind("error:", 0) == 0) job->status = 1;
    std::fputs(("== " + path + "\n").c_str(), stdout);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
  }
  return nullptr;
}

}  // namespace tulo::pyast

int main(int argc, char** argv) {
  tulo::pyast::Job job;
  job.target = tulo::kDefaultPythonVersion;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--python-version" && i + 1 < argc) {
      auto v = tulo::parse_python_version(argv[++i]);
      // `argv[i]` in the message is the version text, as `i` was advanced when it was read.
      if (!v) {
        std::fprintf(stderr, "pyast: unsupported Python version %s\n", argv[i]);
        return 2;
      }
      job.target = *v;
    } else {
      job.files.push_back(a);
    }
  }
  if (job.files.empty()) {
    std::fprintf(stderr, "usage: pyast [--python-version 3.12|3.13|3.14|3.15] FILE...\n");
    return 2;
  }
  // Deeply nested trees print recursively: run on a large stack.
  if (!tulo::cli::run_on_stack(size_t{1} << 30, [&] { tulo::pyast::run(&job); })) tulo::pyast::run(&job);
  // 1 when at least one file gave an error, 0 otherwise; 2 is kept for a wrong command line.
  return job.status;
}
