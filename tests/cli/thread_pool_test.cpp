#include "cli/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tulo::cli {
namespace {

std::atomic<int> g_destroyed{0};

// State of the thread that a task runs on; destroyed when the thread ends.
struct ThreadState {
  int calls = 0;
  ~ThreadState() { g_destroyed.fetch_add(1); }
};

// A task that asks to go on on a fresh thread is called again on a new thread: with fresh
// thread-local state, once the old thread's state was destroyed, on the same stack memory. The
// other tasks run once each, and the pool serves later runs as before.
TEST(ThreadPool, TasksGoOnOnFreshThreadsOnTheSameStack) {
  constexpr size_t kStack = size_t{1} << 20;
  auto created = ThreadPool::create(3, kStack);
  ASSERT_TRUE(created.ok());
  ThreadPool& pool = *created.value();
  ASSERT_EQ(pool.size(), 3u);
  struct Call {
    size_t task;
    int calls_on_thread;   // before this call
    int destroyed_before;  // thread states destroyed before this call
    uintptr_t stack;       // an address on the call's stack
  };
  std::mutex mutex;
  std::vector<Call> calls;
  int destroyed_at_start = g_destroyed.load();
  pool.run_restarting(3, [&](size_t task) {
    thread_local ThreadState state;
    int before = state.calls++;
    int local = 0;
    std::lock_guard lock(mutex);
    calls.push_back({task, before, g_destroyed.load() - destroyed_at_start, reinterpret_cast<uintptr_t>(&local)});
    size_t calls_of_task = std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.task == task; });
    return task == 0 && calls_of_task < 4;
  });
  std::vector<Call> first;
  for (const Call& call : calls) {
    if (call.task == 0) first.push_back(call);
  }
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(calls.size(), 6u);
  for (size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first[i].calls_on_thread, 0);
    EXPECT_GE(first[i].destroyed_before, static_cast<int>(i));
    uintptr_t distance = first[i].stack > first[0].stack ? first[i].stack - first[0].stack : first[0].stack - first[i].stack;
    EXPECT_LT(distance, kStack);
  }
  std::vector<int> runs(3, 0);
  pool.run(3, [&](size_t task) {
    std::lock_guard lock(mutex);
    ++runs[task];
  });
  EXPECT_EQ(runs, (std::vector<int>{1, 1, 1}));
}

}  // namespace
}  // namespace tulo::cli
