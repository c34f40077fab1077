#include "python/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tulo::python {
namespace {

// Requests of odd sizes and every alignment, some past a block's room, each filled with its own
// byte: every one must come back aligned, and none may overlap another (checked by reading
// every byte back after all were written).
TEST(Arena, MixedRequestsAreAlignedAndDisjoint) {
  struct Request {
    size_t size;
    size_t align;
  };
  const Request pattern[] = {{1, 1}, {3, 1}, {16, 16}, {5, 4}, {24, 8}, {7, 2}, {1, 16},
                             {9, 8}, {2, 2}, {40, 8}, {13, 1}, {100 * 1024, 16}, {4, 4}};
  Arena arena;
  std::vector<std::pair<unsigned char*, size_t>> got;
  for (int round = 0; round < 600; ++round) {
    for (const Request& r : pattern) {
      auto* p = static_cast<unsigned char*>(arena.allocate(r.size, r.align));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % r.align, 0u) << r.size << " " << r.align;
      std::memset(p, static_cast<int>(got.size() & 0xFF), r.size);
      got.emplace_back(p, r.size);
    }
  }
  for (size_t i = 0; i < got.size(); ++i) {
    for (size_t at = 0; at < got[i].second; ++at) {
      ASSERT_EQ(got[i].first[at], static_cast<unsigned char>(i & 0xFF)) << i << " " << at;
    }
  }
  EXPECT_GE(arena.bytes_used(), got.size());
}

TEST(Arena, CopiedTextsKeepTheirBytes) {
  Arena arena;
  std::vector<std::string> texts;
  std::vector<std::string_view> copies;
  for (int i = 0; i < 2000; ++i) {
    texts.push_back(std::string(static_cast<size_t>(i % 23 + 1), static_cast<char>('a' + i % 26)));
    copies.push_back(arena.copy_text(texts.back()));
  }
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(copies[i], texts[i]) << i;
  EXPECT_TRUE(arena.copy_text("").empty());
}

}  // namespace
}  // namespace tulo::python
