#include "common/out_of_memory.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "common/invariant.h"

namespace tulo {
namespace {

// Inside a scope running out of memory throws std::bad_alloc, unwinding what the compilation
// held; outside one, and while another exception unwinds, it stops the process with one line
// and status 2.
TEST(OutOfMemory, ThrowsInsideAScopeAndStopsElsewhere) {
  std::string held(1000, 'x');
  EXPECT_THROW(
      {
        InvariantScope scope;
        std::string temporary(1000, 'y');
        out_of_memory();
      },
      std::bad_alloc);
  EXPECT_EXIT(out_of_memory(), ::testing::ExitedWithCode(kFatalErrorExitStatus), "^tulo: out of memory\n$");
  struct RunsOutWhenDestroyed {
    ~RunsOutWhenDestroyed() { out_of_memory(); }
  };
  auto unwinding = [] {
    try {
      InvariantScope scope;
      RunsOutWhenDestroyed runs_out;
      TULO_CHECK(false, "first");
    } catch (const InvariantFailure&) {
    }
  };
  EXPECT_EXIT(unwinding(), ::testing::ExitedWithCode(kFatalErrorExitStatus), "^tulo: out of memory\n$");
}

}  // namespace
}  // namespace tulo
