/*
 * Renders each analysed code unit as one line of text, with name ids spelled out through the
 * module's symbols and interner, and sorts the lines so that unit order cannot affect a
 * comparison.
 */
#include "compiler/scope/unit_dump.h"

#include <algorithm>

#include "common/str_cat.h"

namespace tulo::compiler::scope {

namespace {

// Keeps the order of `ids`; an empty list gives "()" and a single name "(x)", without Python's
// trailing comma.
std::string names(const ModuleAnalysis& a, const CodeUnit& unit, const std::vector<NameId>& ids) {
  std::string out = "(";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += display_name(unit, a.symbols, a.interner, ids[i]);
  }
  return out + ")";
}

std::string hex(uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The body runs before the test so that zero still yields a digit, "0x0"; 31 puts down 'f', then
  // '1' in front, giving "0x1f".
  do {
    out.insert(out.begin(), kDigits[value & 15]);
    value >>= 4;
  } while (value != 0);
  return "0x" + out;
}

}  // namespace

std::string dump_code_unit(const ModuleAnalysis& a, const python::LineIndex& lines, const CodeUnit& unit) {
  return str_cat(unit.qualname, " @", lines.line_of(unit.first_offset) + 1, " name=", unit.name,
                 " args=", unit.argcount, "/", unit.posonlyargcount, "/", unit.kwonlyargcount,
                 " flags=", hex(unit.flags), " vars=", names(a, unit, unit.varnames),
                 " cells=", names(a, unit, unit.cellvars), " frees=", names(a, unit, unit.freevars));
}

std::vector<std::string> dump_code_units(const ModuleAnalysis& a, const python::LineIndex& lines) {
  std::vector<std::string> out;
  out.reserve(a.units.units.size());
  for (const CodeUnit& unit : a.units.units) out.push_back(dump_code_unit(a, lines, unit));
  // Compares characters, not line numbers: for the same qualname, "@10" sorts before "@9".
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tulo::compiler::scope
