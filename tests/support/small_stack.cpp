/*
 * Runs the stage through the thread pool's run_on_stack and reports std::bad_alloc through a
 * captured flag; the exception is caught inside the callback and does not leave it.
 */
#include "support/small_stack.h"

#include <gtest/gtest.h>

#include <new>

#include "cli/thread_pool.h"
#include "common/invariant.h"
#include "common/stack_guard.h"

namespace tulo::testing {

bool runs_out_of_memory_on_small_stack(const std::function<void()>& stage, size_t room) {
  bool ran_out = false;
  auto ran = cli::run_on_stack(kStackMargin + room, [&] {
    InvariantScope scope;
    try {
      stage();
    } catch (const std::bad_alloc&) {
      ran_out = true;
    }
  });
  EXPECT_TRUE(ran.ok());
  return ran_out;
}

}  // namespace tulo::testing
