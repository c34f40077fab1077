#include "marshal/writer.h"

#include <gtest/gtest.h>

#include "common/str_cat.h"
#include "marshal_test_support.h"
#include "support/small_stack.h"

namespace tulo::marshal {
namespace {

using namespace testing;

std::string constants_of(const ConstantVector& constants, PythonVersion v) {
  auto m = module(constants);
  return from_constants(marshal(*m, v), *m);
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

TEST(MarshalWriterTest, ModuleCodeObjectIsFlaggedExceptOn315) {
  auto m = module({CV::none()});
  for (PythonVersion v : kAllVersions) {
    std::string out = marshal(*m, v);
    EXPECT_EQ(static_cast<uint8_t>(out[0]), v == PythonVersion::Py315 ? 0x63 : 0xE3) << version_text(v);
    EXPECT_EQ(static_cast<uint8_t>(out[21]), 0xF3) << "co_code is always flagged";
  }
}

TEST(MarshalWriterTest, IntegersAtThe32BitEdges) {
  std::string out = constants_of({CV::from_i64(2147483647), CV::from_i64(-2147483648LL), CV::from_i64(2147483648LL),
                                  CV::from_i64(-2147483649LL), CV::none()},
                                 PythonVersion::Py314);
  std::string expected = bytes({0x29, 5,                                                    // tuple of 5
                                0x69, 0xFF, 0xFF, 0xFF, 0x7F,                               // 2147483647
                                0x69, 0x00, 0x00, 0x00, 0x80,                               // -2147483648
                                0x6C, 3, 0, 0, 0, 0, 0, 0, 0, 2, 0,                         // 2147483648
                                0x6C, 0xFD, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 2, 0, 0x4E});     // -2147483649, None
  EXPECT_TRUE(starts_with(out, expected)) << hex(out.substr(0, expected.size()));
}

TEST(MarshalWriterTest, BigIntegersWriteTheirDigits) {
  constant::BigInt big = constant::BigInt::from_digits({1, 0, 0, 0, 8}, true);
  std::string out = constants_of({CV::integer(big), CV::none()}, PythonVersion::Py313);
  std::string expected = bytes({0x29, 2, 0x6C, 0xFB, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0x4E});
  EXPECT_TRUE(starts_with(out, expected)) << hex(out.substr(0, expected.size()));
}

TEST(MarshalWriterTest, SharedSmallIntegersCarryTheFlag) {
  for (PythonVersion v : kAllVersions) {
    std::string out = constants_of({CV::from_u64(256), CV::from_u64(257), CV::from_i64(-5), CV::from_i64(-6)}, v);
    uint8_t int257 = v == PythonVersion::Py315 ? 0xE9 : 0x69;
    std::string expected = bytes({0x29, 4, 0xE9, 0x00, 0x01, 0, 0, int257, 0x01, 0x01, 0, 0, 0xE9, 0xFB, 0xFF, 0xFF,
                                  0xFF, 0x69, 0xFA, 0xFF, 0xFF, 0xFF});
    EXPECT_TRUE(starts_with(out, expected)) << version_text(v) << ": " << hex(out.substr(0, expected.size()));
  }
}

TEST(MarshalWriterTest, FloatsAndComplexNumbersByBitPattern) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  ConstantValue distinct_nan = CV::make_nan_distinct(CV::float_value(nan), 7);
  std::string out =
      constants_of({CV::float_value(-0.0), CV::complex(0.0, -0.0), distinct_nan, CV::none()}, PythonVersion::Py312);
  std::string expected = bytes({0x29, 4, 0x67, 0, 0, 0, 0, 0, 0, 0, 0x80,             // -0.0
                                0x79, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80,  // 0-0j
                                0x67, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F, 0x4E});              // nan, None
  EXPECT_TRUE(starts_with(out, expected)) << hex(out.substr(0, expected.size()));
}

TEST(MarshalWriterTest, TupleLengthForms) {
  ConstantVector c255(255, CV::none());
  ConstantVector c256(256, CV::none());
  std::string out = constants_of({tuple(c255), tuple(c256)}, PythonVersion::Py313);
  std::string expected = bytes({0x29, 2, 0x29, 0xFF});
  expected += std::string(255, 'N');
  expected += bytes({0x28, 0x00, 0x01, 0x00, 0x00});
  expected += std::string(256, 'N');
  EXPECT_TRUE(starts_with(out, expected));
}

TEST(MarshalWriterTest, StringTypeCodes) {
  std::string dashes255(255, '-'), dashes256(256, '-'), name256(256, 'x');
  std::string out = constants_of({str(dashes255), str(dashes256), str(name256), str("\xc3\xa9\xc3\xa9")},
                                 PythonVersion::Py313);
  std::string expected = bytes({0x29, 4, 0x7A, 0xFF}) + dashes255 + bytes({0x61, 0x00, 0x01, 0x00, 0x00}) +
                         dashes256 + bytes({0xC1, 0x00, 0x01, 0x00, 0x00}) + name256 +
                         bytes({0x75, 4, 0, 0, 0, 0xC3, 0xA9, 0xC3, 0xA9});
  EXPECT_TRUE(starts_with(out, expected)) << hex(out.substr(0, 12));
}

TEST(MarshalWriterTest, InternedStringsBecomeBackReferences) {
  // Module 0, co_code 1, "abc" 2: its second appearance refers back to index 2.
  std::string out = constants_of({str("abc"), tuple({str("abc"), str("a b")}), CV::none(), CV::boolean(true),
                                  CV::boolean(false), CV::ellipsis()},
                                 PythonVersion::Py314);
  std::string expected = bytes({0x29, 6, 0xDA, 3, 'a', 'b', 'c', 0x29, 2, 0x72, 2, 0, 0, 0, 0x7A, 3, 'a', ' ', 'b',
                                0x4E, 0x54, 0x46, 0x2E});
  EXPECT_TRUE(starts_with(out, expected)) << hex(out.substr(0, expected.size()));
}

TEST(MarshalWriterTest, SliceConstantsFrom314) {
  std::string out = constants_of({CV::slice(CV::from_u64(1), CV::from_u64(100000), CV::none())}, PythonVersion::Py314);
  std::string expected = bytes({0x29, 1, 0x3A, 0xE9, 1, 0, 0, 0, 0x69, 0xA0, 0x86, 0x01, 0x00, 0x4E});
  EXPECT_TRUE(starts_with(out, expected)) << hex(out.substr(0, expected.size()));
}

TEST(MarshalWriterDeathTest, SliceConstantsNeedMarshalVersion5) {
  auto m = module({CV::slice(CV::from_u64(1), CV::from_u64(2), CV::none())});
  EXPECT_DEATH(marshal(*m, PythonVersion::Py313), "slice constants require marshal v5 or later");
}

// Whether an object carries the reference flag is only known once the walk has met it again
// later, and every back-reference index counts the flagged objects written before it: 1.5
// and "a b" are flagged by their repeats at the end, the shared 7 where it stands, and the
// indices of the repeats count all three.
TEST(MarshalWriterTest, LaterRepeatsFlagEarlierObjectsAndShiftIndices) {
  for (PythonVersion v : kAllVersions) {
    std::string out = constants_of({CV::float_value(1.5), tuple({CV::float_value(2.5), CV::from_u64(7), str("a b")}),
                                    tuple({str("a b"), CV::float_value(1.5)}), CV::none()},
                                   v);
    const int base = v == PythonVersion::Py315 ? 1 : 2;  // after the module (not flagged by 3.15) and co_code
    std::string expected = bytes({0x29, 4, 0xE7, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F,                  // 1.5: ref base
                                  0x29, 3, 0x67, 0, 0, 0, 0, 0, 0, 0x04, 0x40,                  // (2.5,
                                  0xE9, 7, 0, 0, 0,                                             // 7: ref base + 1
                                  0xFA, 3, 'a', ' ', 'b',                                       // "a b"): ref base + 2
                                  0x29, 2, 0x72, base + 2, 0, 0, 0, 0x72, base, 0, 0, 0, 0x4E});  // ("a b", 1.5), None
    EXPECT_TRUE(starts_with(out, expected)) << version_text(v) << ": " << hex(out.substr(0, expected.size()));
  }
}

// A module over a chain of `count` code objects, each the only constant of the one above it,
// the innermost holding `innermost`: code object k of the chain sits at level 2k + 1.
std::shared_ptr<code_object::CodeObject> chain(uint32_t count, ConstantVector innermost) {
  auto inner = code("f", std::move(innermost));
  for (uint32_t i = 1; i < count; ++i) inner = code("f", {CV::code(inner)});
  return module({CV::code(inner)});
}

// Every target's marshal writes an object at level 2000 and refuses one at level 2001 (CPython
// 3.12.1, 3.12.7, 3.13.15, 3.14.8 and 3.15.0 alike); nothing is written then.
TEST(WriteModuleTest, RefusesAStreamDeeperThanTheTargetsMarshal) {
  const auto at_2000 = chain(998, {tuple({CV::none()})});             // None at level 2000
  const auto at_2001 = chain(998, {tuple({tuple({CV::none()})})});    // None at level 2001
  const struct {
    PythonVersion target;
    const char* release;
  } targets[] = {{PythonVersion::Py312, "3.12.14"},
                 {PythonVersion::Py313, "3.13.15"},
                 {PythonVersion::Py314, "3.14.5"},
                 {PythonVersion::Py315, "3.15.0rc2"}};
  for (const auto& t : targets) {
    SCOPED_TRACE(t.release);
    ErrorScope errors;
    std::string out = "header";
    auto accepted = write_module(*at_2000, t.target, InternState(), out);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_GT(out.size(), 6u);
    out = "header";
    auto refused = write_module(*at_2001, t.target, InternState(), out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), str_cat("Python ", t.release,
                                                 " cannot compile this module: ValueError: object too deeply "
                                                 "nested to marshal"));
    EXPECT_EQ(out, "header");
  }
}

// Planning the stream recurses once per level: a module whose code objects nest deeper than the
// stack holds runs out of memory instead of overrunning it, and a shallow one is written on the
// same stack.
TEST(WriteModuleTest, StreamsDeeperThanTheStackRunOutOfMemory) {
  const auto deep = chain(998, {CV::none()});
  const auto shallow = chain(3, {CV::none()});
  auto write = [](const code_object::CodeObject& module) {
    ErrorScope errors;
    std::string out;
    EXPECT_TRUE(write_module(module, PythonVersion::Py314, InternState(), out));
  };
  EXPECT_TRUE(tulo::testing::runs_out_of_memory_on_small_stack([&] { write(*deep); }));
  EXPECT_FALSE(tulo::testing::runs_out_of_memory_on_small_stack([&] { write(*shallow); }));
}

}  // namespace
}  // namespace tulo::marshal
