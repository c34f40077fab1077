/*
 * Checks how code objects are validated, how they keep the names given to them, and how their
 * module record is copied. The validation test starts each case from the same small valid object,
 * applies the case's change and compares the resulting error text, where an empty text means the
 * object was accepted. The other two tests fill an object, copy it, then change or drop one side
 * and look at what the other still holds.
 */
#include "code_object/code_object.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tulo::code_object {
namespace {

// The base object must pass validation by itself, so that a case fails for what it changes. Its
// one argument fits the one local-variable slot, `self`, and its four bytes of code make two whole
// code units.
CodeObject valid() {
  CodeObject c;
  c.qualified_name = "C.f";
  c.arg_count = 1;
  c.code = std::string(4, '\0');
  c.localsplus_names = {"self", "cell", "free"};
  // One kind byte for each name, in the same order. 0x20 marks a local-variable slot, while the
  // cell's 0x40 and the free variable's 0x80 do not count as one.
  c.localsplus_kinds = std::string("\x20\x40\x80", 3);
  return c;
}

std::string failure(const CodeObject& c) {
  auto result = c.validate();
  return result ? "" : result.error().text();
}

// 2147483647 is the last value accepted and 2147483648 the first refused. Some cases break two
// rules, and the expected text shows which is reported: 4294967295 arguments also exceed the
// slots, yet the limit is named. Flag 0x04 (`*args`) takes a parameter slot, so 1 + 1 = 2 slots
// face one local; kind 0x60 (0x20 with 0x40) makes the cell a local as well, and the two then fit.
TEST(CodeObjectValidateTest, LimitsAndConsistency) {
  struct Case {
    void (*change)(CodeObject&);
    std::string message;
  } cases[] = {
      {[](CodeObject&) {}, ""},
      {[](CodeObject& c) { c.stack_size = 2147483647; }, ""},
      {[](CodeObject& c) { c.stack_size = 2147483648u; },
       "invalid code object `C.f`: stack size 2147483648 exceeds CPython's signed 32-bit limit"},
      {[](CodeObject& c) { c.arg_count = 4294967295u; },
       "invalid code object `C.f`: argument count 4294967295 exceeds CPython's signed 32-bit limit"},
      {[](CodeObject& c) { c.posonly_arg_count = 2147483648u; },
       "invalid code object `C.f`: positional-only argument count 2147483648 exceeds CPython's signed 32-bit limit"},
      {[](CodeObject& c) { c.kwonly_arg_count = 2147483648u; },
       "invalid code object `C.f`: keyword-only argument count 2147483648 exceeds CPython's signed 32-bit limit"},
      {[](CodeObject& c) { c.flags = 0x80000000u; },
       "invalid code object `C.f`: flags 2147483648 exceeds CPython's signed 32-bit limit"},
      // The counts are checked before the bytecode.
      {[](CodeObject& c) { c.code = "abc"; c.flags = 0x80000000u; },
       "invalid code object `C.f`: flags 2147483648 exceeds CPython's signed 32-bit limit"},
      {[](CodeObject& c) { c.code = "abc"; },
       "invalid code object `C.f`: bytecode length 3 is not divisible by CPython's two-byte code unit"},
      {[](CodeObject& c) { c.localsplus_kinds.push_back(' '); },
       "invalid code object `C.f`: locals metadata has 3 names but 4 kind entries"},
      {[](CodeObject& c) { c.posonly_arg_count = 2; },
       "invalid code object `C.f`: declares 2 positional-only arguments but only 1 total positional arguments"},
      // Cells and free variables are no local-variable slots.
      {[](CodeObject& c) { c.kwonly_arg_count = 1; },
       "invalid code object `C.f`: declares 2 parameter slots but only 1 local-variable slots"},
      {[](CodeObject& c) { c.flags = 0x04; },
       "invalid code object `C.f`: declares 2 parameter slots but only 1 local-variable slots"},
      {[](CodeObject& c) { c.flags = 0x04; c.localsplus_kinds[1] = '\x60'; }, ""},
  };
  for (const Case& c : cases) {
    // A fresh object for every case, so that changes do not add up.
    CodeObject code = valid();
    c.change(code);
    EXPECT_EQ(failure(code), c.message);
  }
  CodeObject code = valid();
  code.stack_size = 2147483648u;
  // The text does not show the kind of the error, so it is checked apart, on a stack size that the
  // table has already shown to be refused.
  EXPECT_EQ(code.validate().error().kind(), compiler::CompileError::Kind::Internal);
}

// Names that live nowhere else stay with the code object and with its copies, however the
// texts it was given go away.
TEST(CodeObjectNamesTest, KeptNamesOutliveTheirSource) {
  CodeObject copy;
  {
    CodeObject c;
    // One long name and one short one, since std::string commonly keeps short texts inside the
    // string object and long ones on the heap.
    std::vector<std::string> names = {std::string(40, 'n'), "x"};
    c.names = c.keep_names(names);
    // Overwrites the texts that the first call was given; names that still pointed into them would
    // now read as `o` and `y`. The second call must also leave the names kept by the first intact.
    names.assign({std::string(40, 'o'), "y"});
    c.localsplus_names = c.keep_names(std::vector<std::string_view>{names[0], names[1]});
    names.clear();
    copy = c;
  }
  const std::string long_n(40, 'n'), long_o(40, 'o');
  EXPECT_EQ(copy.names, (std::vector<NameRef>{long_n, "x"}));
  EXPECT_EQ(copy.localsplus_names, (std::vector<NameRef>{long_o, "y"}));
}

// The module's record is a value of its code object: a copy carries its own record (or none),
// and changing one side leaves the other as it was.
TEST(CodeObjectRecordTest, CopiesOwnTheirModuleRecord) {
  CodeObject module;
  EXPECT_FALSE(module.module_record);
  CodeObject plain = module;
  EXPECT_FALSE(plain.module_record);

  module.module_record.emplace().canonical_strings.insert("first");
  module.module_record->fresh_one_char_strings.set('%');
  CodeObject copy = module;
  ASSERT_TRUE(copy.module_record);
  // Adds to the set and clears a bit in the copy alone. With a shared record, the module would
  // then show two strings and no bit for '%'.
  copy.module_record->canonical_strings.insert("second");
  copy.module_record->fresh_one_char_strings.reset('%');
  EXPECT_EQ(module.module_record->canonical_strings.size(), 1u);
  EXPECT_TRUE(module.module_record->fresh_one_char_strings.test('%'));
  EXPECT_EQ(copy.module_record->canonical_strings.size(), 2u);

  plain = copy;  // assigning a record over none, then none over a record
  ASSERT_TRUE(plain.module_record);
  EXPECT_TRUE(plain.module_record->canonical_strings.contains("second"));
  plain = CodeObject();
  EXPECT_FALSE(plain.module_record);
  CodeObject moved = std::move(copy);
  ASSERT_TRUE(moved.module_record);
  EXPECT_EQ(moved.module_record->canonical_strings.size(), 2u);
}

}  // namespace
}  // namespace tulo::code_object
