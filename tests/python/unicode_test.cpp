// The identifier classes per target: each target's Unicode database, as its interpreter
// answers str.isidentifier() (the expected values were read from the reference interpreters).
#include "python/unicode.h"

#include <gtest/gtest.h>

namespace tulo::python {
namespace {

TEST(Unicode, IdentifierClassesFollowEachTargetsUnicodeVersion) {
  struct Case {
    uint32_t code_point;
    bool start[4];  // 3.12, 3.13, 3.14, 3.15
    bool continues[4];
  } cases[] = {
      {0xe9, {true, true, true, true}, {true, true, true, true}},
      {0xd7, {false, false, false, false}, {false, false, false, false}},   // multiplication sign
      {0x300, {false, false, false, false}, {true, true, true, true}},     // combining grave accent
      {0x200c, {false, false, false, false}, {false, true, true, true}},   // zero-width non-joiner: 15.1
      {0x2ebf0, {false, true, true, true}, {false, true, true, true}},     // CJK extension I: 15.1
      {0x1c89, {false, false, true, true}, {false, false, true, true}},    // Unicode 16.0
      {0x88f, {false, false, false, true}, {false, false, false, true}},   // Unicode 17.0
      {0x10ffff, {false, false, false, false}, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    for (int v = 0; v < 4; ++v) {
      auto target = static_cast<PythonVersion>(v);
      EXPECT_EQ(is_identifier_start(c.code_point, target), c.start[v])
          << std::hex << c.code_point << " on 3." << std::dec << 12 + v;
      EXPECT_EQ(is_identifier_continue(c.code_point, target), c.continues[v])
          << std::hex << c.code_point << " on 3." << std::dec << 12 + v;
    }
  }
}

}  // namespace
}  // namespace tulo::python
