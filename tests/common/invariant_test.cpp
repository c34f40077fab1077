#include "common/invariant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tulo {
namespace {

// Inside a scope a broken invariant throws its message, unwinding what the compilation held;
// the scope's end restores the stop.
TEST(Invariant, ThrowsInsideAScopeOnly) {
  std::vector<std::string> held = {"kept until the unwinding"};
  try {
    InvariantScope scope;
    std::string temporary(1000, 'x');
    TULO_CHECK(held.size() == 2, "expected ", 2, " entries, got ", held.size());
    FAIL() << "the check did not throw";
  } catch (const InvariantFailure& failure) {
    EXPECT_EQ(failure.message(), "expected 2 entries, got 1");
  }
  EXPECT_EXIT(TULO_CHECK(held.empty(), "outside any file"), ::testing::ExitedWithCode(kInternalErrorExitStatus),
              "^tulo: internal error: outside any file\n$");
}

// A check that breaks in a destructor while an exception unwinds cannot throw: it stops the
// process as outside a scope.
TEST(Invariant, StopsWhenBrokenDuringUnwinding) {
  struct BreaksWhenDestroyed {
    ~BreaksWhenDestroyed() { TULO_CHECK(false, "broken while unwinding"); }
  };
  auto body = [] {
    try {
      InvariantScope scope;
      BreaksWhenDestroyed breaks;
      TULO_CHECK(false, "first");
    } catch (const InvariantFailure&) {
    }
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(kInternalErrorExitStatus), "^tulo: internal error: broken while unwinding\n$");
}

}  // namespace
}  // namespace tulo
