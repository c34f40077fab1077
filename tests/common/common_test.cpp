#include <gtest/gtest.h>

#include "common/fx_hash.h"
#include "common/hash_map.h"
#include "common/python_version.h"
#include "common/typed_index.h"

namespace tulo {
namespace {

TEST(FxHash, MatchesTheReferenceFormula) {
  // One word: rotl(word * K, 26).
  const uint64_t k = 0xf1357aea2e62a9c5ULL;
  EXPECT_EQ(fx_hash_u64(7), std::rotl(uint64_t{7} * k, 26));
  FxHasher two;
  two.write_u64(1);
  two.write_u64(2);
  EXPECT_EQ(two.finish(), std::rotl((uint64_t{1} * k + 2) * k, 26));
}

TEST(FxHash, StringPiecesDoNotCollideAcrossBoundaries) {
  FxHasher a, b;
  a.write_str("ab");
  a.write_str("c");
  b.write_str("a");
  b.write_str("bc");
  EXPECT_NE(a.finish(), b.finish());
}

TEST(FxHashMap, IterationOrderIsTheSameOnEveryBuild) {
  auto order = [] {
    FxHashMap<std::string, int> map;
    for (int i = 0; i < 100; ++i) map.emplace("key" + std::to_string(i), i);
    std::vector<int> out;
    for (auto& [k, v] : map) out.push_back(v);
    return out;
  };
  EXPECT_EQ(order(), order());
}

struct TestTag {
  static constexpr const char* kName = "test";
};

TEST(TypedIndex, PositionsAndRawValues) {
  using One = OneBasedIndex<TestTag>;
  using Zero = ZeroBasedIndex<TestTag>;
  EXPECT_EQ(One::from_position(0).raw(), 1u);
  EXPECT_EQ(One::from_raw(5).position(), 4u);
  EXPECT_EQ(Zero::from_position(3).raw(), 3u);
  EXPECT_LT(One::from_raw(2), One::from_raw(3));
}

TEST(TypedIndexDeathTest, RefusesValuesPastItsRange) {
  using One = OneBasedIndex<TestTag>;
  EXPECT_EXIT(One::from_position(0xffffffffULL), testing::ExitedWithCode(101),
              "tulo: internal error: test index exceeds its 32-bit range");
  EXPECT_EXIT(One::from_raw(0xffffffffu).next(), testing::ExitedWithCode(101), "exceeds");
}

TEST(PythonVersion, ParsesExactlyTheFourTexts) {
  struct Case {
    const char* text;
    std::optional<PythonVersion> expected;
  } cases[] = {
      {"3.12", PythonVersion::Py312}, {"3.13", PythonVersion::Py313}, {"3.14", PythonVersion::Py314},
      {"3.15", PythonVersion::Py315}, {"3.11", std::nullopt},         {"3.14.0", std::nullopt},
      {" 3.14", std::nullopt},        {"3.14 ", std::nullopt},        {"314", std::nullopt},
      {"", std::nullopt},             {"v3.14", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_python_version(c.text), c.expected) << c.text;
  EXPECT_EQ(ParsePythonVersionError{"3.11"}.message(),
            "unsupported Python version 3.11; expected 3.12, 3.13, 3.14, or 3.15");
}

}  // namespace
}  // namespace tulo
