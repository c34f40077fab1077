// The local-plus names of a unit: a cell that is also a local shares the local's slot, told
// apart by the unit's own names, not by the texts the code object shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assembler/passes/cfg_passes.h"
#include "assembler/unit_metadata.h"

namespace tulo::assembler::passes {
namespace {

std::vector<std::string> texts(const std::vector<code_object::NameRef>& names) {
  return std::vector<std::string>(names.begin(), names.end());
}

// An annotation scope's parameter `.format` is shown as `format`: a cell `format` (bound by a
// comprehension inlined there) is another name, in a slot of its own.
TEST(LocalSlots, ACellIsMergedWithALocalOfItsOwnNameNotOfItsShownText) {
  UnitMetadata m;
  m.argcount = 1;
  m.posonlyargcount = 1;
  m.flags = 0x3;
  m.varnames = {".format"};
  m.cellvars = {"format"};
  m.shown_locals = {{0, "format"}};
  std::vector<code_object::NameRef> names;
  std::string kinds;
  localsplus_info(m, names, kinds, PythonVersion::Py314);
  EXPECT_EQ(texts(names), (std::vector<std::string>{"format", "format"}));
  EXPECT_EQ(kinds, std::string("\x22\x40", 2));  // positional-only local; cell

  m.varnames = {"format"};
  m.shown_locals.clear();
  localsplus_info(m, names, kinds, PythonVersion::Py314);
  EXPECT_EQ(texts(names), std::vector<std::string>{"format"});
  EXPECT_EQ(kinds, std::string(1, '\x62'));  // the parameter's slot holds the cell
}

}  // namespace
}  // namespace tulo::assembler::passes
