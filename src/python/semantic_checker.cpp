/*
 * Judges one statement or expression at a time and turns a broken rule into an error record handed
 * to the context. check_statement and check_expression build a short-lived Checker around the
 * caller's context and state, so nothing but the CheckerState bits survives from one call to the
 * next. A statement first moves the `__future__` zone forward and then goes through the checks for
 * its node kind; that makes the outcome depend on statements arriving in source order with the
 * same state variable. Errors carry small word indices and a name instead of text, and message()
 * turns those into wording through the tables at the top.
 */
#include "python/semantic_checker.h"

#include <vector>

#include "common/str_cat.h"

namespace tulo::python {

namespace {

// The word tables are indexed by the numeric value of the matching header enumeration, so their
// entries must stay in enumerator order. LazyImportWord::FromImport is 1 and picks "lazy from ...
// import".
constexpr std::string_view kLazyImportWords[] = {"lazy import", "lazy from ... import"};
// The first slot belongs to LazyImportPlace::Allowed, which lazy_placement never reports; it keeps
// Function (1) on "functions" and TryExcept (3) on "try/except blocks".
constexpr std::string_view kLazyImportPlaces[] = {"", "functions", "classes", "try/except blocks"};
constexpr std::string_view kTypeParamExpressions[] = {"yield expression", "named expression",
                                                      "await expression"};
// Follows TypeParamPlace: TypeVarBound is 0 and TypeAlias is 6, the last of the seven entries.
constexpr std::string_view kTypeParamPlaces[] = {
    "TypeVar bound",   "TypeVar default",    "TypeVarTuple default", "ParamSpec default",
    "type annotation", "generic definition", "type alias"};
constexpr std::string_view kOutsideFunctionWords[] = {"yield", "yield from", "await"};
// These entries bring their own backticks, because the last one is a description and not syntax.
// The entries of kOutsideFunctionWords are bare, and message() adds the backticks around them.
constexpr std::string_view kAsyncConstructs[] = {"`await`", "`async for`", "`async with`",
                                                 "asynchronous comprehension"};

// Taking the array by reference lets the compiler deduce N, so the bound follows the table when
// entries are added. With the three entries of kOutsideFunctionWords, index 1 gives "yield from"
// and index 3 gives "?" instead of reading past the end.
template <size_t N>
std::string_view word_of(const std::string_view (&words)[N], uint8_t index) {
  return index < N ? words[index] : std::string_view("?");
}

// State bits: where the module's statements stand relative to the `__future__` zone (the
// docstring and the leading `from __future__` imports).
constexpr CheckerState kFutureZoneStarted = 1;  // a docstring or a future import was seen
// Never cleared once set: it is what makes a later future import late. Both bits can be set
// together, as in a module with a docstring followed by ordinary code (1 | 2 = 3).
constexpr CheckerState kFutureZoneEnded = 2;    // any other statement was seen

bool is_docstring_statement(const Stmt& stmt) {
  auto* expr = stmt.if_is<ExprStmt>();
  return expr != nullptr && expr->value->is<StringLiteral>();
}

// Holds only references, so the context and the state must outlive it; the entry points use it as
// a temporary within a single call.
class Checker {
 public:
  Checker(SemanticSyntaxContext& context, CheckerState& state) : context_(context), state_(state) {}

  void statement(const Stmt& stmt);
  void expression(const Expr& expr);

 private:
  // The record is filled by position, in the field order of SemanticSyntaxError. The two words
  // have the same type, so swapping them would still compile and would select the wrong table
  // entries. The target version is stored in the record because message() has no context to ask.
  void report(SemanticErrorKind kind, TextRange range, std::string name = {}, uint8_t word = 0,
              uint8_t second_word = 0) {
    context_.report_semantic_error(SemanticSyntaxError{kind, word, second_word, std::move(name),
                                                       range, context_.target()});
  }
  void future_zone(const Stmt& stmt);
  void import_from(const ImportFrom& import);
  void lazy_placement(const Stmt& stmt, LazyImportWord word);
  void parameters(const Parameters& parameters);
  void type_params(const TypeParams* type_params);

  SemanticSyntaxContext& context_;
  CheckerState& state_;
};

void Checker::statement(const Stmt& stmt) {
  // Has to run for all statement kinds, including those the switch ignores: a plain `pass` also
  // ends the zone. It comes before the switch because the cases return directly.
  future_zone(stmt);
  switch (stmt.kind) {
    case NodeKind::FunctionDef: {
      auto& n = stmt.as<FunctionDef>();
      // Type parameters come before parameters, as in the source, so their errors are reported in
      // that order.
      type_params(n.type_params);
      parameters(*n.parameters);
      return;
    }
    case NodeKind::ClassDef: type_params(stmt.as<ClassDef>().type_params); return;
    case NodeKind::TypeAlias: type_params(stmt.as<TypeAlias>().type_params); return;
    case NodeKind::Return:
      if (!context_.in_function_scope()) {
        report(SemanticErrorKind::ReturnOutsideFunction, stmt.range);
      }
      return;
    case NodeKind::Break:
      if (!context_.in_loop_context()) report(SemanticErrorKind::BreakOutsideLoop, stmt.range);
      return;
    case NodeKind::Continue:
      if (!context_.in_loop_context()) report(SemanticErrorKind::ContinueOutsideLoop, stmt.range);
      return;
    case NodeKind::Import:
      if (stmt.as<Import>().is_lazy) lazy_placement(stmt, LazyImportWord::Import);
      return;
    case NodeKind::ImportFrom: import_from(stmt.as<ImportFrom>()); return;
    default: return;
  }
}

// Advances the zone record by one statement. For a docstring, a future import, `x = 1` and another
// future import, the state goes 0, 1, 1, 3, and the last import is reported as late. A late import
// leaves the state as it is, so further late ones are reported too.
void Checker::future_zone(const Stmt& stmt) {
  auto* import = stmt.if_is<ImportFrom>();
  // The level must be 0: a relative import of a module that happens to be named `__future__` is an
  // ordinary import and ends the zone.
  bool is_future = import != nullptr && import->level == 0 && import->module.present() &&
                   import->module.text == "__future__";
  if (is_future) {
    if ((state_ & kFutureZoneEnded) != 0) {
      report(SemanticErrorKind::LateFutureImport, stmt.range);
    } else {
      state_ |= kFutureZoneStarted;
    }
    // Feature names are checked even when the import is late, so one statement can yield both
    // kinds of error. A star is no feature name either and is reported here as undefined.
    for (const Alias* alias : import->names) {
      if (!is_future_feature(alias->name.text, context_.target())) {
        report(SemanticErrorKind::FutureFeatureNotDefined, alias->range,
               std::string(alias->name.text));
      }
    }
    return;
  }
  // Only the module's first statement can be its docstring.
  if (state_ == 0 && is_docstring_statement(stmt) && context_.in_module_scope()) {
    state_ |= kFutureZoneStarted;
  } else {
    // Also reached by a second string statement: after the docstring the state is no longer 0, so
    // the string counts as ordinary code.
    state_ |= kFutureZoneEnded;
  }
}

// The checks are independent and can add up. `lazy from m import *` in a function gives the
// placement error, then the lazy star error, then the module-level error, provided the context
// names the function as the place.
void Checker::import_from(const ImportFrom& import) {
  if (import.is_lazy) {
    lazy_placement(import, LazyImportWord::FromImport);
    // The same test as in future_zone, which has already run for this statement; a lazy future
    // import placed late is therefore reported for both reasons.
    bool is_future = import.level == 0 && import.module.present() && import.module.text == "__future__";
    if (is_future) report(SemanticErrorKind::LazyFutureImport, import.range);
  }
  for (const Alias* alias : import.names) {
    if (alias->name.text != "*") continue;
    if (import.is_lazy) report(SemanticErrorKind::LazyImportStar, import.range);
    if (!context_.in_module_scope()) {
      // Rebuilds the module as it was spelled: level 2 with module `pkg` gives "..pkg", and level
      // 2 without a module gives "..". message() places this text between `from` and `import *`.
      std::string module(import.level, '.');
      if (import.module.present()) module += import.module.text;
      report(SemanticErrorKind::ImportStarNotAtModuleLevel, alias->range, std::move(module));
    }
  }
}

// The place returned by the context serves both as the verdict and as the second word of the
// error, so Function (1) ends up as "not allowed inside functions".
void Checker::lazy_placement(const Stmt& stmt, LazyImportWord word) {
  LazyImportPlace place = context_.lazy_import_place();
  if (place != LazyImportPlace::Allowed) {
    report(SemanticErrorKind::LazyImportNotAllowed, stmt.range, {}, static_cast<uint8_t>(word),
           static_cast<uint8_t>(place));
  }
}

// Parameter lists are short: a quadratic scan beats building a set.
void Checker::parameters(const Parameters& list) {
  // Kept in source order across the parameter groups, so that the error lands on the later of two
  // equal names, even when they are in different groups, as in `def f(a, *, a)`.
  std::vector<const Parameter*> seen;
  auto check = [&](const Parameter* parameter) {
    for (const Parameter* earlier : seen) {
      if (earlier->name.text == parameter->name.text) {
        report(SemanticErrorKind::DuplicateParameter, parameter->range,
               std::string(parameter->name.text));
        // One report per repeated parameter is enough. In `(a, a, a)` the third one matches both
        // earlier entries, but stops at the first, giving two errors in total and not three.
        break;
      }
    }
    seen.push_back(parameter);
  };
  for (const ParameterWithDefault* p : list.posonlyargs) check(p->parameter);
  for (const ParameterWithDefault* p : list.args) check(p->parameter);
  if (list.vararg != nullptr) check(list.vararg);
  for (const ParameterWithDefault* p : list.kwonlyargs) check(p->parameter);
  if (list.kwarg != nullptr) check(list.kwarg);
}

void Checker::type_params(const TypeParams* type_params) {
  // Null stands for a definition without a type parameter list.
  if (type_params == nullptr) return;
  bool seen_default = false;
  for (uint32_t i = 0; i < type_params->items.size(); ++i) {
    const TypeParam* param = type_params->items[i];
    // Compares with the earlier items only, so the first use of a name is never the one reported,
    // and the break limits a parameter to one duplicate error.
    for (uint32_t j = 0; j < i; ++j) {
      if (type_params->items[j]->name.text == param->name.text) {
        report(SemanticErrorKind::DuplicateTypeParameter, param->range);
        break;
      }
    }
    if (param->default_value != nullptr) {
      // Stays set for the rest of the list: in `[T = int, U, V]` both U and V are reported.
      seen_default = true;
    } else if (seen_default) {
      report(SemanticErrorKind::TypeParameterDefaultOrder, param->range,
             std::string(param->name.text));
    }
  }
}

void Checker::expression(const Expr& expr) {
  switch (expr.kind) {
    case NodeKind::Lambda:
      // A null pointer means the lambda takes no parameters, leaving nothing to compare.
      if (auto* p = expr.as<Lambda>().parameters) parameters(*p);
      return;
    case NodeKind::Name: {
      auto& n = expr.as<Name>();
      // Reading `__debug__` is legal, so only the other contexts are reported.
      if (n.id == "__debug__" && n.ctx != ExprContext::Load) {
        DebugAccess access = n.ctx == ExprContext::Store ? DebugAccess::Store : DebugAccess::Delete;
        report(SemanticErrorKind::WriteToDebug, expr.range, {}, static_cast<uint8_t>(access));
      }
      return;
    }
    case NodeKind::List:
    case NodeKind::Tuple: {
      ExprList elts = expr.is<List>() ? expr.as<List>().elts : expr.as<Tuple>().elts;
      ExprContext ctx = expr.is<List>() ? expr.as<List>().ctx : expr.as<Tuple>().ctx;
      // Only assignment targets are limited to one star; `[*a, *b]` as a value is legal.
      if (ctx != ExprContext::Store) return;
      int starred = 0;
      // Counts direct elements only. In `*a, (b, *c) = x` the outer tuple has one star and the
      // inner tuple has one of its own, so neither is over the limit. Three stars in one target
      // still give a single error, over the whole display.
      for (const Expr* elt : elts) starred += elt->is<Starred>() ? 1 : 0;
      if (starred > 1) report(SemanticErrorKind::MultipleStarredInAssignment, expr.range);
      return;
    }
    case NodeKind::Yield:
    case NodeKind::YieldFrom:
      // Inside comprehensions CPython words the error differently; those are left to the
      // program's own checks.
      if (context_.in_module_scope() || context_.in_class_scope()) {
        auto word = expr.is<Yield>() ? OutsideFunctionWord::Yield : OutsideFunctionWord::YieldFrom;
        report(SemanticErrorKind::OutsideFunction, expr.range, {}, static_cast<uint8_t>(word));
      }
      return;
    default: return;
  }
}

}  // namespace

// Has a case for each enumerator and no default, so a compiler that warns about unhandled
// enumerators can point out a newly added kind.
std::string SemanticSyntaxError::message() const {
  using K = SemanticErrorKind;
  std::string_view version = version_text(target);
  switch (kind) {
    case K::LazyImportNotAllowed:
      return str_cat(word_of(kLazyImportWords, word), " not allowed inside ",
                     word_of(kLazyImportPlaces, second_word));
    case K::LazyImportStar: return "lazy from ... import * is not allowed";
    case K::LazyFutureImport: return "lazy from __future__ import is not allowed";
    case K::LateFutureImport: return "__future__ imports must be at the top of the file";
    case K::WalrusInComprehensionIterable:
      return "assignment expression cannot be used in a comprehension iterable expression";
    case K::WalrusInClassComprehension:
      return "assignment expression within a comprehension cannot be used in a class body";
    case K::WalrusRebindsComprehensionVariable:
      return "assignment expression cannot rebind comprehension variable";
    case K::DuplicateTypeParameter: return "duplicate type parameter";
    case K::MultipleCaseAssignment:
      return str_cat("multiple assignments to name `", name, "` in pattern");
    case K::MultipleStarredInPattern: return "multiple starred names in sequence pattern";
    case K::IrrefutableCaseNotLast:
      // The empty name is the signal for the wildcard; a capture pattern carries its name.
      return name.empty() ? std::string("wildcard makes remaining patterns unreachable")
                          : str_cat("name capture `", name, "` makes remaining patterns unreachable");
    case K::InvalidStarredTarget: return "starred assignment target must be in a list or tuple";
    case K::WriteToDebug:
      return word == static_cast<uint8_t>(DebugAccess::Store)
                 ? std::string("cannot assign to `__debug__`")
                 : str_cat("cannot delete `__debug__` on Python ", version,
                           " (syntax was removed in 3.9)");
    case K::InvalidTypeParamExpression:
      return str_cat(word_of(kTypeParamExpressions, word), " cannot be used within a ",
                     word_of(kTypeParamPlaces, second_word));
    case K::DuplicateMatchKey: return str_cat("mapping pattern checks duplicate key `", name, "`");
    case K::DuplicateMatchClassAttribute:
      return str_cat("attribute name `", name, "` repeated in class pattern");
    case K::LoadBeforeGlobalDeclaration:
      return str_cat("name `", name, "` is used prior to global declaration");
    case K::LoadBeforeNonlocalDeclaration:
      return str_cat("name `", name, "` is used prior to nonlocal declaration");
    case K::InvalidStarExpression: return "Starred expression cannot be used here";
    case K::AsyncComprehensionInSyncComprehension:
      return str_cat(
          "cannot use an asynchronous comprehension inside of a synchronous comprehension on "
          "Python ",
          version, " (syntax was added in 3.11)");
    case K::OutsideFunction:
      return str_cat("`", word_of(kOutsideFunctionWords, word), "` statement outside of a function");
    case K::ReturnOutsideFunction: return "`return` statement outside of a function";
    case K::AwaitOutsideAsyncFunction:
      return str_cat(word_of(kAsyncConstructs, word), " outside of an asynchronous function");
    case K::DuplicateParameter: return str_cat("Duplicate parameter \"", name, "\"");
    case K::DuplicateKeywordArgument: return str_cat("Duplicate keyword argument `", name, "`");
    case K::NonlocalAtModuleLevel: return "nonlocal declaration not allowed at module level";
    case K::NonlocalAndGlobal: return str_cat("name `", name, "` is nonlocal and global");
    case K::AnnotatedGlobal: return str_cat("annotated name `", name, "` can't be global");
    case K::AnnotatedNonlocal: return str_cat("annotated name `", name, "` can't be nonlocal");
    case K::YieldFromInAsyncFunction:
      return "`yield from` statement in async function; use `async for` instead";
    case K::ImportStarNotAtModuleLevel:
      return str_cat("`from ", name, " import *` only allowed at module level");
    case K::MultipleStarredInAssignment: return "Two starred expressions in assignment";
    case K::FutureFeatureNotDefined: return str_cat("Future feature `", name, "` is not defined");
    case K::BreakOutsideLoop: return "`break` outside loop";
    case K::ContinueOutsideLoop: return "`continue` outside loop";
    case K::GlobalParameter:
      return str_cat("name `", name, "` cannot refer to a parameter and a global variable");
    case K::NonlocalParameter:
      return str_cat("name `", name, "` cannot refer to a parameter and a nonlocal variable");
    case K::DifferentOrPatternBindings: return "alternative patterns bind different names";
    case K::NonlocalWithoutBinding: return str_cat("no binding for nonlocal `", name, "` found");
    case K::TypeParameterDefaultOrder:
      return str_cat("non default type parameter `", name, "` follows default type parameter");
    case K::ReturnWithValueInAsyncGenerator: return "`return` with value in async generator";
  }
  // Reached only when kind holds a number outside the enumeration.
  return "?";
}

void check_statement(const Stmt& stmt, SemanticSyntaxContext& context, CheckerState& state) {
  Checker(context, state).statement(stmt);
}

// Takes the state for symmetry with check_statement; the expression checks neither read nor change
// it.
void check_expression(const Expr& expr, SemanticSyntaxContext& context, CheckerState& state) {
  Checker(context, state).expression(expr);
}

// The match is exact and case-sensitive, and a linear scan is enough for ten names.
bool is_future_feature(std::string_view name, PythonVersion) {
  // The same list for 3.12 to 3.15.
  static constexpr std::string_view kFeatures[] = {
      "nested_scopes",    "generators",     "division",       "absolute_import",
      "with_statement",   "print_function", "unicode_literals", "barry_as_FLUFL",
      "generator_stop",   "annotations"};
  for (std::string_view feature : kFeatures) {
    if (feature == name) return true;
  }
  return false;
}

}  // namespace tulo::python
