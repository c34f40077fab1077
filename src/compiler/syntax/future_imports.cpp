/*
 * Reads the leading run of `__future__` imports of a module and checks the imported names against
 * a fixed list. The first unknown name ends the reading with an error; otherwise the result tells
 * whether `annotations` was named and which import closed the run.
 */
#include "compiler/syntax/future_imports.h"

#include "common/str_cat.h"
#include "compiler/syntax/validation.h"
#include "target/changes.h"

namespace tulo::compiler::syntax {

using namespace python;

namespace {

constexpr std::string_view kFeatures[] = {
    "nested_scopes",  "generators",       "division",       "absolute_import", "with_statement",
    "print_function", "unicode_literals", "barry_as_FLUFL", "generator_stop",  "annotations"};

bool is_feature(std::string_view name) {
  for (std::string_view feature : kFeatures) {
    if (feature == name) return true;
  }
  return false;
}

}  // namespace

CompileResult<FutureImports> read_future_imports(const Module& module, PythonVersion target) {
  FutureImports out;
  const StmtList& body = module.body;
  // A docstring may precede the imports, so reading starts at index 1 after one. An empty body
  // gives 0 and the loop does not run.
  uint32_t i = !body.empty() && is_docstring_statement(*body[0]) ? 1 : 0;
  for (; i < body.size(); ++i) {
    const ImportFrom* import = body[i]->if_is<ImportFrom>();
    if (import == nullptr || !is_future_import(*import, target)) break;
    for (const Alias* alias : import->names) {
      std::string_view name = alias->name.text;
      if (is_feature(name)) {
        // Other known features are accepted without leaving a trace in the result.
        if (name == "annotations") out.annotations = true;
        continue;
      }
      // 3.12 points at the statement (with no end); later releases at the name.
      TextRange range = target::future_errors_point_at_statement(target) ? import->range : alias->range;
      if (name == "braces") return Err(CompileError::invalid_syntax("not a chance", range));
      return Err(CompileError::invalid_syntax(str_cat("future feature ", name, " is not defined"), range));
    }
    out.last = import;
  }
  return out;
}

}  // namespace tulo::compiler::syntax
