// TextFilter holds exactly the texts added: a text that shares its length, first and last byte
// (or its filter bit) with a member is still no member, and the empty text and texts of every
// length are members or not as added.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text_filter.h"

namespace tulo {
namespace {

TEST(TextFilterTest, HoldsExactlyTheTextsAdded) {
  TextFilter filter;
  EXPECT_TRUE(filter.empty());
  EXPECT_FALSE(filter.contains(""));
  EXPECT_FALSE(filter.contains("name"));

  const std::vector<std::string> members = {"name", "nbme", "x", "", std::string(70, 'a'), "\xc3\xa9t\xc3\xa9"};
  for (const std::string& m : members) filter.add(m);
  EXPECT_FALSE(filter.empty());
  for (const std::string& m : members) EXPECT_TRUE(filter.contains(m)) << m;

  // The same length, first and last byte as a member; other lengths; a prefix.
  for (const char* other : {"nzme", "naame", "nam", "y", "xx", "\xc3\xa9"}) {
    EXPECT_FALSE(filter.contains(other)) << other;
  }
  EXPECT_FALSE(filter.contains(std::string(71, 'a')));
  EXPECT_FALSE(filter.contains(std::string(69, 'a')));

  // Many members, so that every filter bit is set: only the set decides.
  TextFilter many;
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back("t" + std::to_string(i));
  for (const std::string& t : texts) many.add(t);
  for (const std::string& t : texts) EXPECT_TRUE(many.contains(t)) << t;
  for (int i = 3000; i < 6000; ++i) EXPECT_FALSE(many.contains("t" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace tulo
