#include "common/stack_guard.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <new>

#include "common/invariant.h"
#include "common/out_of_memory.h"

namespace tulo {
namespace {

// A recursion over "input" `levels` deep, checking the stack at each level as the walks do,
// with a frame of some size; the deepest level it reached.
[[gnu::noinline]] uint32_t descend(uint32_t levels, uint32_t& reached) {
  check_stack();
  volatile char frame[256];
  frame[0] = static_cast<char>(levels);
  reached = std::max(reached, levels);
  if (levels == 100000) return frame[0];
  return descend(levels + 1, reached) + frame[0];
}

// Runs `body` on a thread of its own with a stack of `size` bytes that this mapping provides,
// below it an inaccessible page (so that overflowing it crashes), and returns once it is done.
void on_mapped_stack(size_t size, const std::function<void(char* lowest)>& body) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  char* mapping = static_cast<char*>(
      ::mmap(nullptr, page + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  ASSERT_NE(mapping, MAP_FAILED);
  ASSERT_EQ(::mprotect(mapping, page, PROT_NONE), 0);
  struct Call {
    const std::function<void(char*)>& body;
    char* lowest;
  } call{body, mapping + page};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, call.lowest, size);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    auto* c = static_cast<Call*>(arg);
    c->body(c->lowest);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &call), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ::munmap(mapping, page + size);
}

struct Outcome {
  bool ran_out = false;
  uint32_t reached = 0;
};

// The recursion inside a file's scope on a guarded stack of `size` bytes.
Outcome descend_guarded(size_t size) {
  Outcome outcome;
  on_mapped_stack(size, [&](char* lowest) {
    guard_stack(lowest, size);
    InvariantScope scope;
    try {
      descend(1, outcome.reached);
    } catch (const std::bad_alloc&) {
      outcome.ran_out = true;
    }
  });
  return outcome;
}

// On a guarded stack the recursion runs out of memory instead of overflowing, once it has used
// the stack down to the margin; the deeper of two stacks holds more levels. A stack no larger
// than the margin holds none.
TEST(StackGuard, RecursionRunsOutOfMemoryBeforeTheStackEnds) {
  Outcome small = descend_guarded(kStackMargin + (size_t{256} << 10));
  Outcome larger = descend_guarded(kStackMargin + (size_t{1} << 20));
  EXPECT_TRUE(small.ran_out);
  EXPECT_TRUE(larger.ran_out);
  // 256 KiB of frames of somewhat more than 256 bytes each.
  EXPECT_GT(small.reached, 100u);
  EXPECT_GT(larger.reached, 3 * small.reached);
  Outcome none = descend_guarded(kStackMargin);
  EXPECT_TRUE(none.ran_out);
  EXPECT_EQ(none.reached, 0u);
}

// A thread guards the stack the system gave it; one that does not is never stopped.
TEST(StackGuard, ThreadsGuardTheirOwnStackOrNone) {
  struct Run {
    bool guard;
    Outcome outcome;
  };
  for (Run run : {Run{true, {}}, Run{false, {}}}) {
    SCOPED_TRACE(run.guard);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackMargin + (size_t{512} << 10));
    pthread_t thread;
    auto body = [](void* arg) -> void* {
      auto* r = static_cast<Run*>(arg);
      if (r->guard) guard_current_stack();
      InvariantScope scope;
      try {
        // Shallow enough for the stack whether it is guarded or not.
        uint32_t levels = r->guard ? 1 : 100000 - 1000;
        descend(levels, r->outcome.reached);
      } catch (const std::bad_alloc&) {
        r->outcome.ran_out = true;
      }
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(run.outcome.ran_out, run.guard);
    EXPECT_EQ(run.outcome.reached == 100000, !run.guard);
  }
}

// Outside a file's compilation, running out of stack stops the process as running out of
// memory does.
TEST(StackGuard, OutsideAScopeTheRunStops) {
  auto outside = [] {
    on_mapped_stack(kStackMargin + (size_t{256} << 10), [](char* lowest) {
      guard_stack(lowest, kStackMargin + (size_t{256} << 10));
      uint32_t reached = 0;
      descend(1, reached);
    });
    std::_Exit(0);
  };
  EXPECT_EXIT(outside(), ::testing::ExitedWithCode(kFatalErrorExitStatus), "^tulo: out of memory\n$");
}

}  // namespace
}  // namespace tulo
