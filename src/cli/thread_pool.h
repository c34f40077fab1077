// A fixed set of worker threads with large explicit stacks: compiling deeply nested sources
// recurses deeply, and the default thread stack is too small for that.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"

namespace tulo::cli {

// A compile worker's stack: room for the deepest nesting a target accepts (some 37,000 levels
// from 3.14, under a kilobyte of frames each). AddressSanitizer's frames are many times larger.
// (GCC defines __SANITIZE_ADDRESS__ under AddressSanitizer, older clang only the feature test.)
#if defined(__SANITIZE_ADDRESS__)
#define TULO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TULO_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(TULO_ADDRESS_SANITIZER)
inline constexpr size_t kWorkerStackSize = size_t{2} << 30;
#else
inline constexpr size_t kWorkerStackSize = size_t{256} << 20;
#endif

// Runs `body` on a new thread with a stack of `stack_size` bytes and waits for it to finish; the
// system error text when the thread cannot be started (then `body` has not run).
Result<void, std::string> run_on_stack(size_t stack_size, const std::function<void()>& body);

class ThreadPool {
 public:
  // Starts `count` threads; the system error text when one cannot be started.
  static Result<std::unique_ptr<ThreadPool>, std::string> create(size_t count, size_t stack_size = kWorkerStackSize);
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t size() const { return threads_.size(); }

  // Runs `task(worker_index)` once on each of the first `task_count` threads (at most size())
  // and returns when all of them have finished.
  void run(size_t task_count, const std::function<void(size_t)>& task);

  // Calls `body(i)` once for every i below `count`, spread over the calling thread and the
  // pool's threads in small runs of consecutive indices, and returns when all calls have
  // finished. The calling thread's stack must do for `body`.
  void for_each_index(size_t count, const std::function<void(size_t)>& body);

 private:
  ThreadPool() = default;
  static void* thread_main(void* arg);
  // run() in two halves: hand the task out, then wait for it to finish.
  void start(size_t task_count, const std::function<void(size_t)>& task);
  void wait();
  void worker_loop(size_t index);

  std::vector<pthread_t> threads_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  const std::function<void(size_t)>* task_ = nullptr;
  size_t task_count_ = 0;
  size_t generation_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace tulo::cli
