// A one-line text per code unit of an analysed module: qualified name, first line, name,
// argument counts, scope flags, locals, cells and free variables, in the form a small script
// prints from CPython's own code objects (tools/scopedump/cpython_scopes.py), so that the two
// can be compared line by line.
#pragma once

#include <string>
#include <vector>

#include "compiler/scope/module_analysis.h"
#include "python/line_index.h"

namespace tulo::compiler::scope {

//   QUALNAME @LINE name=NAME args=A/P/K flags=0xF vars=(...) cells=(...) frees=(...)
std::string dump_code_unit(const ModuleAnalysis& analysis, const python::LineIndex& lines, const CodeUnit& unit);

// Every unit of the module, sorted as text.
std::vector<std::string> dump_code_units(const ModuleAnalysis& analysis, const python::LineIndex& lines);

}  // namespace tulo::compiler::scope
