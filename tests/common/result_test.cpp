/*
 * Tests results whose errors live outside them, in a pool belonging to the thread, and the scopes
 * that bound how long those errors can be read. The helpers fail on odd numbers and put the number
 * in the message, so a test can tell which step failed. Errors travel up through them by hand or
 * by macro, and one helper moves the text into a result that owns it. The death tests read errors
 * past those limits and expect the process to exit.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

namespace tulo {
namespace {

// A std::string member would make a result neither trivially copyable nor trivially destructible,
// so these hold only while the error text is kept elsewhere.
static_assert(std::is_trivially_copyable_v<Result<void, std::string>> &&
              std::is_trivially_destructible_v<Result<void, std::string>>);
static_assert(std::is_trivially_copyable_v<Result<uint32_t, std::string>> &&
              std::is_trivially_destructible_v<Result<uint32_t, std::string>>);
static_assert(sizeof(Result<void, std::string>) == 8 && sizeof(Result<uint32_t, std::string>) == 16);

Result<uint32_t, std::string> half(uint32_t n) {
  if (n % 2 != 0) return Err(std::string("odd: ") + std::to_string(n));
  return n / 2;
}

Result<void, std::string> halve_all(uint32_t a, uint32_t b) {
  if (auto r = half(a); !r) return Err(std::move(r).error());
  if (auto r = half(b); !r) return Err(std::move(r).error());
  return {};
}

// An entry over the small results: its own result holds the error by value.
Result<std::string, std::string> entry(uint32_t a, uint32_t b) {
  // The error from halve_all belongs to this scope, so its text is moved into the returned result,
  // which is built before the scope closes.
  ErrorScope errors;
  if (auto r = halve_all(a, b); !r) return Err(std::move(r).error());
  return std::string("ok");
}

size_t pool_size() { return detail::ErrorPool::local().mark(); }

// The propagation macros over a small result and a large one holding a move-only value.
Result<std::unique_ptr<uint32_t>, std::string> boxed_half(uint32_t n, int& calls) {
  ++calls;
  TULO_TRY(const uint32_t h, half(n));
  return std::make_unique<uint32_t>(h);
}

Result<uint32_t, std::string> sum_of_halves(uint32_t a, uint32_t b, int& calls) {
  TULO_TRY(std::unique_ptr<uint32_t> first, boxed_half(a, calls));
  // The 99 must be overwritten: were it kept, a = 4 would give 2 + 99 = 101 and fail as odd.
  uint32_t second = 99;
  TULO_TRY(second, half(b));
  TULO_CHECK_OK(half(*first + second));
  return *first + second;
}

TEST(ResultTest, MacrosPassOnTheFirstErrorAndKeepTheValues) {
  ErrorScope errors;
  struct Case {
    uint32_t a, b;
    const char* error;  // null: success
    uint32_t sum;
  };
  // For 4 and 6 the halves 2 and 3 succeed, and their sum 5 fails in the last check; 4 and 8 give
  // 2 + 4 = 6.
  for (const Case& c : {Case{4, 8, nullptr, 6}, Case{3, 8, "odd: 3", 0}, Case{4, 7, "odd: 7", 0},
                        Case{4, 6, "odd: 5", 0}}) {
    int calls = 0;
    Result<uint32_t, std::string> r = sum_of_halves(c.a, c.b, calls);
    EXPECT_EQ(calls, 1) << "each expression is evaluated once";
    ASSERT_EQ(r.ok(), c.error == nullptr) << c.a << " " << c.b;
    if (c.error) {
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_EQ(r.value(), c.sum);
    }
  }
}

TEST(ResultTest, SmallResultsCarryValuesAndErrors) {
  ErrorScope errors;
  struct Case {
    uint32_t a, b;
    const char* error;  // null: success
  };
  for (const Case& c : {Case{4, 6, nullptr}, Case{3, 6, "odd: 3"}, Case{4, 7, "odd: 7"}, Case{5, 9, "odd: 5"}}) {
    Result<void, std::string> r = halve_all(c.a, c.b);
    ASSERT_EQ(r.ok(), c.error == nullptr) << c.a << " " << c.b;
    if (c.error) {
      EXPECT_EQ(r.error(), c.error);
    }
    Result<std::string, std::string> owned = entry(c.a, c.b);
    ASSERT_EQ(owned.ok(), c.error == nullptr);
    EXPECT_EQ(owned ? owned.value() : owned.error(), c.error ? c.error : "ok");
  }
  EXPECT_EQ(half(8).value(), 4u);
}

TEST(ResultTest, ScopeReleasesOnlyTheErrorsMadeWhileItLived) {
  const size_t start = pool_size();
  Result<uint32_t, std::string> before = half(1);
  {
    ErrorScope outer;
    Result<uint32_t, std::string> kept = half(3);
    for (uint32_t i = 1; i < 1000; i += 2) {
      ErrorScope each;
      (void)half(i);  // errors dropped unread, as by a caller trying alternatives
      ASSERT_FALSE(entry(i, 2).ok());
    }
    // The 500 rounds released their own errors, leaving those of before and kept; closing outer
    // then releases only the latter.
    EXPECT_EQ(pool_size(), start + 2);
    EXPECT_EQ(kept.error(), "odd: 3");
  }
  EXPECT_EQ(pool_size(), start + 1);
  EXPECT_EQ(before.error(), "odd: 1");
}

using ResultDeathTest = ::testing::Test;

TEST(ResultDeathTest, AnErrorReadAfterItsScopeStops) {
  auto escaped = [] {
    Result<void, std::string> r;
    {
      ErrorScope errors;
      r = halve_all(1, 2);
    }
    return r;
  };
  // The stale result held "odd: 1" and the later one holds "odd: 3"; reading the first must stop,
  // not yield the second's text.
  auto reused = [&] {
    Result<void, std::string> stale = escaped();
    Result<void, std::string> later = halve_all(3, 2);
    (void)later;
    return stale;
  };
  auto from_other_thread = [] {
    Result<void, std::string> other;
    // The thread is joined before the read, so the read stops because of where the error was made,
    // not because of a race.
    std::thread([&] { other = halve_all(1, 2); }).join();
    return other;
  };
  EXPECT_EXIT((void)escaped().error().size(), ::testing::ExitedWithCode(101), "after its scope released it");
  // Released, then the slot reused by another error.
  EXPECT_EXIT((void)reused().error().size(), ::testing::ExitedWithCode(101), "after its scope released it");
  EXPECT_EXIT((void)from_other_thread().error().size(), ::testing::ExitedWithCode(101), "on another thread");
}

}  // namespace
}  // namespace tulo
