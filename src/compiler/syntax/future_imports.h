// The `from __future__ import` statements at the top of a module: the features they turn on,
// the errors CPython's future parser reports for them, and where the leading block of them
// ends (a later `from __future__ import` is an error of a later phase).
#pragma once

#include <optional>
#include <string_view>

#include "common/python_version.h"
#include "errors/compile_error.h"
#include "compiler/scope/syntax_checks.h"
#include "python/ast.h"

namespace tulo::compiler::syntax {

struct FutureImports {
  bool annotations = false;  // `from __future__ import annotations`
  // The last import of the leading block, absent when there is none. A `from __future__`
  // import that starts after it (by line, then column) is misplaced.
  const python::ImportFrom* last = nullptr;
};

// Whether `import` names the `__future__` module as CPython's checks of the target do, and
// whether it stands after the leading block (scope/syntax_checks.h).
using scope::is_future_import;
using scope::is_late_future_import;

// The leading block: the docstring, then `from __future__` imports up to the first other
// statement. Each name must be a feature the target knows ("future feature {} is not
// defined"; "not a chance" for `braces`). On 3.12 the error points at the statement, from
// 3.13 on at the name.
CompileResult<FutureImports> read_future_imports(const python::Module& module, PythonVersion target);

}  // namespace tulo::compiler::syntax
