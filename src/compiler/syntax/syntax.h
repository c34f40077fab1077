// Syntax validation: the errors that CPython reports after parsing, found before scope
// analysis and code generation so that both may assume valid input.
//
// CPython finds them in four phases, and the first error of the first phase that has one is
// the one it reports:
//   1. the `__future__` imports at the top of the module (unknown features, `braces`);
//   2. the symbol table, walking the tree in its own order (declarations, duplicate
//      parameters, `yield` in comprehensions, assignment expressions, annotation scopes and,
//      from 3.14 on, `__debug__` targets, `await` and asynchronous constructs, late
//      `__future__` imports): raised by scope analysis's own table as it is built
//      (compiler/scope/syntax_checks.h);
//   3. the symbol table's resolution of `nonlocal` and `global` (a block's own names in the
//      order it met them, then its child blocks), over that table;
//   4. the code generator, in compile order (misplaced `return`, `break`, `continue`,
//      `yield`, starred expressions, repeated keywords, pattern errors, statically nested
//      blocks, docstrings that cannot be encoded from 3.13 on, and before 3.14 what phase 2
//      only checks later).
// Each phase is modelled exactly, per target, so that a file with several errors reports the
// one CPython reports, at CPython's position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/python_version.h"
#include "compiler/scope/module_analysis.h"
#include "errors/compile_error.h"
#include "python/ast.h"
#include "python/text_range.h"

namespace tulo::compiler::syntax {

// The range of an error that CPython reports without a location (line -1): an error raised
// while the code generator replays a `finally` or `with` exit for a jump out of it.
inline constexpr python::TextRange kNoLocation{UINT32_MAX, UINT32_MAX};

// Validation and scope analysis in one: the module's symbol table is built once, raising the
// errors of phases 2 and 3 as it goes, and the checks of phase 4 read it. Returns the
// analysis of a valid module, or the first error CPython would report (as validate_module).
CompileResult<scope::ModuleAnalysis> validate_and_analyze(const python::Module& module, PythonVersion target,
                                                          std::string_view source, scope::AnalysisOptions options);

// Runs after parsing (and after the target's unsupported-syntax check), building the symbol
// table it needs and dropping it. Returns the first error CPython would report for the module: InvalidSyntax with
// CPython's message and the range of the node it points at; InvalidPattern for the errors of
// `match` patterns; InvalidDocstring for a docstring that CPython cannot encode (3.13+, where
// CPython raises UnicodeEncodeError, which has no position: the range is the docstring's).
// `source` is the decoded text the module was parsed from.
CompileResult<void> validate_module(const python::Module& module, PythonVersion target,
                                    std::string_view source);

// The project's wording of a message CPython words otherwise: the checks this compiler has
// always reported keep their own texts (e.g. "Duplicate keyword argument `x`" for CPython's
// "keyword argument repeated: x"); every other message is CPython's and passes unchanged.
std::string project_wording(std::string_view cpython_message, PythonVersion target);

}  // namespace tulo::compiler::syntax
