/*
 * Runs the syntax checks of a module in an order that determines which single error is reported,
 * and rewords CPython's messages into the project's own. The future imports are read first,
 * because the scope analysis takes their result. Next come the stack limits of targets that have
 * them, then the analysis error, and last the code checks together with the failures the analysis
 * put off. On success the scope analysis is handed back to the caller.
 */
#include "compiler/syntax/syntax.h"

#include "compiler/syntax/code_checks.h"
#include "compiler/syntax/compile_stack.h"
#include "compiler/syntax/future_imports.h"

#include "common/str_cat.h"
#include "target/mod.h"

namespace tulo::compiler::syntax {

namespace {

// substr stops at the end of the text, so a text shorter than the prefix compares unequal instead
// of failing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The part of `text` between `prefix` and `suffix`, when it has both.
std::optional<std::string_view> between(std::string_view text, std::string_view prefix, std::string_view suffix) {
  // The length test keeps prefix and suffix from overlapping, so the length computed below cannot
  // wrap around. The result is a view into `text` and lives only as long as those characters.
  if (text.size() < prefix.size() + suffix.size() || !starts_with(text, prefix) || !ends_with(text, suffix)) {
    return std::nullopt;
  }
  return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

// A message with a quoted name ('x') reworded with the name in backticks.
std::optional<std::string> backticked(std::string_view text, std::string_view cpython_prefix,
                                      std::string_view cpython_suffix, std::string_view prefix,
                                      std::string_view suffix) {
  // The quotes are added here, so callers pass the words around them: `name ` and ` is nonlocal
  // and global` find `x` in `name 'x' is nonlocal and global`. The temporary strings may die
  // afterwards, because the view points into `text`.
  std::optional<std::string_view> name = between(text, str_cat(cpython_prefix, "'"), str_cat("'", cpython_suffix));
  if (!name) return std::nullopt;
  return str_cat(prefix, "`", *name, "`", suffix);
}

CompileError reworded(CompileError error, PythonVersion target) {
  // Errors of other kinds keep their text, as only these two carry messages that are looked up.
  if (error.kind() != CompileError::Kind::InvalidSyntax && error.kind() != CompileError::Kind::InvalidPattern) {
    return error;
  }
  std::string text = project_wording(error.text(), target);
  if (text == error.text()) return error;
  // The error is rebuilt with its kind and range, so only the words change.
  return error.kind() == CompileError::Kind::InvalidPattern ? CompileError::invalid_pattern(text, error.range())
                                                              : CompileError::invalid_syntax(text, error.range());
}

}  // namespace

std::string project_wording(std::string_view m, PythonVersion target) {
  if (std::optional<std::string_view> name = between(m, "keyword argument repeated: ", "")) {
    return str_cat("Duplicate keyword argument `", *name, "`");
  }
  if (m == "multiple starred expressions in assignment") return "Two starred expressions in assignment";
  if (std::optional<std::string_view> name = between(m, "future feature ", " is not defined")) {
    return str_cat("Future feature `", *name, "` is not defined");
  }
  if (m == "from __future__ imports must occur at the beginning of the file") {
    return "__future__ imports must be at the top of the file";
  }
  if (m == "cannot assign to __debug__") return "cannot assign to `__debug__`";
  if (m == "cannot delete __debug__") {
    return str_cat("cannot delete `__debug__` on Python 3.", minor_of(target), " (syntax was removed in 3.9)");
  }
  // Only the beginning is compared, because the name that follows is dropped from the new wording.
  if (starts_with(m, "assignment expression cannot rebind comprehension iteration variable '")) {
    return "assignment expression cannot rebind comprehension variable";
  }
  if (starts_with(m, "duplicate type parameter '")) return "duplicate type parameter";
  if (std::optional<std::string_view> key = between(m, "mapping pattern checks duplicate key (", ")")) {
    return str_cat("mapping pattern checks duplicate key `", *key, "`");
  }
  if (std::optional<std::string_view> name = between(m, "attribute name repeated in class pattern: ", "")) {
    return str_cat("attribute name `", *name, "` repeated in class pattern");
  }
  if (m == "'return' with value in async generator") return "`return` with value in async generator";
  // `yield`, `await` and assignment expressions in annotation and type-parameter scopes.
  static constexpr std::string_view kExpressionWords[] = {"yield expression", "named expression", "await expression"};
  static constexpr std::string_view kScopeWords[][2] = {{"the definition of a generic", "a generic definition"},
                                                        {"an annotation", "a type annotation"},
                                                        {"a TypeVar constraint", "a TypeVar bound"}};
  for (std::string_view what : kExpressionWords) {
    std::string prefix = str_cat(what, " cannot be used within ");
    for (const auto& [cpython_scope, scope] : kScopeWords) {
      // For example, `yield expression cannot be used within an annotation` becomes `yield
      // expression cannot be used within a type annotation`.
      if (m == str_cat(prefix, cpython_scope)) return str_cat(prefix, scope);
    }
  }
  // A row holds the words before and after the name, first as matched and then as written out.
  // Most rows change only the quotes; the last also turns `non-default` into `non default`.
  static constexpr std::string_view kQuoted[][4] = {
      {"name ", " is used prior to global declaration", "name ", " is used prior to global declaration"},
      {"name ", " is used prior to nonlocal declaration", "name ", " is used prior to nonlocal declaration"},
      {"name ", " is nonlocal and global", "name ", " is nonlocal and global"},
      {"annotated name ", " can't be global", "annotated name ", " can't be global"},
      {"annotated name ", " can't be nonlocal", "annotated name ", " can't be nonlocal"},
      {"no binding for nonlocal ", " found", "no binding for nonlocal ", " found"},
      {"non-default type parameter ", " follows default type parameter", "non default type parameter ",
       " follows default type parameter"},
  };
  for (const auto& row : kQuoted) {
    if (std::optional<std::string> text = backticked(m, row[0], row[1], row[2], row[3])) return *text;
  }
  // A message with no rule is returned unchanged, which reworded takes as a sign to keep the
  // original error.
  return std::string(m);
}

CompileResult<scope::ModuleAnalysis> validate_and_analyze(const python::Module& module, PythonVersion target,
                                                          std::string_view source, scope::AnalysisOptions options) {
  CompileResult<FutureImports> futures = read_future_imports(module, target);
  // An error in the leading future imports ends the work here, before the analysis can report
  // anything.
  if (!futures) return Err(reworded(std::move(futures).error(), target));
  const scope::SyntaxChecks checks{
      .source = source, .future_annotations = futures.value().annotations, .last_future_import = futures.value().last};
  // Failures of the code generator are recorded in the symbol table instead of ending the
  // analysis, because an error of the code checks may have to come first.
  options.defer_codegen_failure = true;
  CompileResult<scope::ModuleAnalysis> analysis = scope::analyze_module(module, target, options, &checks);
  // From 3.14 CPython's passes stop where the C stack ends: the preprocessing of the tree
  // before the symbol table meets any error, the symbol table, then the code generator. A
  // module too deep for the code generator is refused before the code checks look at it.
  if (target::compile_stack(target) != nullptr && (!analysis || analysis.value().symbols.nests_deeply())) {
    const auto out_of_stack = [&](target::CompilerPass pass, const scope::SymbolTable* table) {
      return runs_out_of_stack(module, target, pass, table, futures.value().annotations);
    };
    const CompileError refusal = CompileError::invalid_syntax(target::nesting_refusal(target), kNoLocation);
    // This pass is tried even when the analysis failed and left no table, because running out of
    // stack here takes precedence over the analysis error.
    if (out_of_stack(target::CompilerPass::Preprocess, nullptr)) return Err(refusal);
    // The later passes need the symbol table, which exists only after a successful analysis.
    if (analysis) {
      const scope::SymbolTable& table = analysis.value().symbols;
      if (out_of_stack(target::CompilerPass::SymbolTable, &table) ||
          out_of_stack(target::CompilerPass::CodeGenerator, &table)) {
        return Err(refusal);
      }
    }
  }
  if (!analysis) return Err(reworded(std::move(analysis).error(), target));
  const scope::SymbolTable& table = analysis.value().symbols;
  const std::vector<scope::SymbolTable::CodegenFailure>& failures = table.codegen_failures();
  // The code checks meet the code generator's failures where they finish the block of each, so
  // they also tell which of several the code generator meets first; one of a block they do not
  // walk, or where they cannot fail, stands where they find no error.
  if (table.code_checks_can_fail() || failures.size() > 1) {
    if (std::optional<CompileError> error = check_code(module, target, futures.value(), table, source)) {
      for (const scope::SymbolTable::CodegenFailure& failure : failures) {
        // An error equal to a recorded failure is returned with its text as it stands; any other
        // goes through the rewording.
        if (*error == failure.error) return Err(std::move(*error));
      }
      return Err(reworded(std::move(*error), target));
    }
  }
  // Reached with failures left when the checks were skipped or found nothing; the first recorded
  // one is then reported.
  if (!failures.empty()) return Err(failures.front().error);
  return analysis;
}

CompileResult<void> validate_module(const python::Module& module, PythonVersion target, std::string_view source) {
  // Takes the same path as a full analysis, so the order and wording of errors agree, but asks for
  // no code units and discards the result.
  TULO_CHECK_OK(validate_and_analyze(module, target, source, scope::AnalysisOptions{.code_units = false}));
  return {};
}

}  // namespace tulo::compiler::syntax
