// NameIndex searches short tables in order and indexes long ones by hash: indices and lookups
// must be the same on both sides of the switch, names added before it included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/str_cat.h"
#include "compiler/codegen/codegen.h"

namespace tulo::compiler::codegen {
namespace {

TEST(NameIndexTest, IndicesStayFirstComeAcrossTheSwitchToAHashIndex) {
  NameIndex index;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back(str_cat("name", i));
  EXPECT_FALSE(index.find("name0").has_value());
  for (uint32_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(index.add(names[i]), i);
    // Every name added so far, again: its first index, and no growth.
    for (uint32_t j = 0; j <= i; ++j) {
      ASSERT_EQ(index.add(names[j]), j) << "after " << i + 1 << " names";
      ASSERT_EQ(index.find(names[j]), j) << "after " << i + 1 << " names";
    }
    ASSERT_EQ(index.size(), i + 1);
    // A prefix and an extension of a present name are other names.
    ASSERT_FALSE(index.find("name").has_value());
    ASSERT_FALSE(index.find(str_cat(names[i], "x")).has_value());
  }
  EXPECT_EQ(index.names(), names);
  EXPECT_EQ(index.add(""), 40u);
  EXPECT_EQ(index.find(""), 40u);
}

}  // namespace
}  // namespace tulo::compiler::codegen
