// The growable array of trivially copyable elements under the instruction sequence and the
// flow graph's blocks: growth, copies and moves keep every element and leave the source as
// the operation promises, with or without the per-thread pool of spare buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "common/trivial_array.h"

namespace tulo {
namespace {

struct Pair {
  int32_t a;
  int32_t b;
};

// The shared array exposes growth only to the classes built on it: this one appends.
template <bool kPooled>
class PairArrayOf : public TrivialArray<Pair, 4, kPooled> {
 public:
  void push(int32_t a) {
    if (this->size_ == this->capacity_) this->grow(this->size_ + 1);
    this->data_[this->size_++] = Pair{a, -a};
  }
};

template <typename PairArray>
PairArray filled(int32_t count) {
  PairArray array;
  for (int32_t i = 0; i < count; ++i) array.push(i);
  return array;
}

template <typename PairArray>
void expect_filled(const PairArray& array, int32_t count) {
  ASSERT_EQ(array.size(), static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    EXPECT_EQ(array[static_cast<size_t>(i)].a, i);
    EXPECT_EQ(array[static_cast<size_t>(i)].b, -i);
  }
}

template <typename PairArray>
class TrivialArrayTest : public ::testing::Test {};
using PairArrays = ::testing::Types<PairArrayOf<false>, PairArrayOf<true>>;
TYPED_TEST_SUITE(TrivialArrayTest, PairArrays);

TYPED_TEST(TrivialArrayTest, GrowthCopiesAndMovesKeepTheElements) {
  using PairArray = TypeParam;
  const auto filled = [](int32_t count) { return tulo::filled<PairArray>(count); };
  for (int32_t count : {0, 1, 4, 5, 100}) {
    SCOPED_TRACE(count);
    PairArray array = filled(count);
    expect_filled(array, count);
    EXPECT_GE(array.capacity(), static_cast<size_t>(count));
    if (count > 0) {
      EXPECT_GE(array.capacity(), 4u);
    }

    // A copy into a smaller array grows it; into a larger one it keeps the room.
    PairArray small = filled(1);
    small = array;
    expect_filled(small, count);
    PairArray large = filled(200);
    const size_t large_room = large.capacity();
    large = array;
    expect_filled(large, count);
    EXPECT_EQ(large.capacity(), large_room);
    PairArray copied(array);
    expect_filled(copied, count);

    const PairArray& same = array;
    array = same;  // self-assignment keeps everything
    expect_filled(array, count);

    PairArray moved(std::move(array));
    expect_filled(moved, count);
    EXPECT_EQ(array.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved array is empty
    EXPECT_EQ(array.capacity(), 0u);
    PairArray target = filled(3);
    target = std::move(moved);
    expect_filled(target, count);
    EXPECT_EQ(moved.capacity(), 0u);  // NOLINT(bugprone-use-after-move)

    // Cleared, the array keeps its room and takes new elements from the start.
    const size_t room = target.capacity();
    target.clear();
    EXPECT_TRUE(target.empty());
    EXPECT_EQ(target.capacity(), room);
    target.push(0);
    expect_filled(target, 1);
  }
}

// A destroyed pooled array's buffer serves the next array of its element type, which starts
// empty in it; a spare too small for what the next array first needs is replaced, and one too
// large to keep is freed.
TEST(TrivialArray, PooledBuffersServeTheNextArray) {
  using PairArray = PairArrayOf<true>;
  const Pair* buffer = nullptr;
  size_t room = 0;
  {
    PairArray first = filled<PairArray>(100);
    buffer = first.data();
    room = first.capacity();
  }
  PairArray second;
  second.push(0);
  EXPECT_EQ(second.data(), buffer);
  EXPECT_EQ(second.capacity(), room);
  expect_filled(second, 1);

  { PairArray small = filled<PairArray>(2); }
  PairArray large;
  large.reserve(room + 50);
  EXPECT_GE(large.capacity(), room + 50);
  for (int32_t i = 0; i < 150; ++i) large.push(i);
  expect_filled(large, 150);

  // A buffer only an unusually large unit needed is freed, not kept.
  const size_t huge = detail::SpareBuffers<Pair>::kMaxSpareBytes / sizeof(Pair) + 1;
  {
    PairArray giant;
    giant.reserve(huge);
  }
  PairArray after;
  after.push(0);
  EXPECT_LT(after.capacity(), huge);
}

}  // namespace
}  // namespace tulo
