// A fixed set of worker threads with large explicit stacks: compiling deeply nested sources
// recurses deeply, and the default thread stack is too small for that.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/stack_guard.h"

namespace tulo::cli {

// A compile worker's stack: room for the deepest nesting a target accepts (some 37,000 levels
// from 3.14, under a kilobyte of frames each). AddressSanitizer's frames are many times larger.
#if defined(TULO_ADDRESS_SANITIZER)
inline constexpr size_t kWorkerStackSize = size_t{2} << 30;
#else
inline constexpr size_t kWorkerStackSize = size_t{256} << 20;
#endif
// The smallest stack a worker starts on when an address-space limit leaves no room for a full
// one: the main thread's default. Nesting deeper than a smaller stack holds runs out of memory
// (common/stack_guard.h).
inline constexpr size_t kMinWorkerStackSize = size_t{8} << 20;
// Under an address-space limit, the room each worker leaves to memory before its stack takes a
// share: a thread's first allocation maps a chunk of the allocator's own (mimalloc maps 32 MiB
// segments), and a small file compiles within it.
inline constexpr size_t kWorkerHeapFloor = size_t{32} << 20;

// How many workers start, and on what stacks, in `room` bytes of address space.
struct StackPlan {
  size_t workers = 0;
  size_t stack_size = 0;
};

// The plan for `count` workers (at least 1) with stacks of `full_stack` bytes at most (a multiple
// of `page`), in `room` bytes that the stacks share with the files' memory. Each worker has an
// equal slice of the room (a multiple of two pages): kWorkerHeapFloor of it is left to memory,
// and half of the rest is its stack, no smaller than kMinWorkerStackSize (or `full_stack`, when
// that is smaller). Where a slice cannot hold that floor beside the memory's, fewer workers
// start, each on the floor stack, as many as the room holds slices of that size; none when not
// even one.
//
// The stacks take at most half of the room. A larger room never plans fewer workers or smaller
// stacks, and while all `count` workers start it never leaves less memory beside them, so that a
// file that compiles under some limit compiles under every larger one. Below the room where all
// of them start, each worker more that a larger room admits takes its floor stack out of the
// memory.
StackPlan plan_stacks(size_t room, size_t count, size_t full_stack, size_t page);

// Whether the process's address space or data is limited: mappings can then fail for want of
// room while memory is plentiful, and the workers' stacks share the limit with the files'
// memory.
bool address_space_limited();

// Runs `body` on a new thread with a stack of `stack_size` bytes, guarded (common/stack_guard.h),
// and waits for it to finish; the system error text when the thread cannot be started (then
// `body` has not run).
Result<void, std::string> run_on_stack(size_t stack_size, const std::function<void()>& body);

// Where a test may make the threads that the pools start find no memory, as they may under an
// address-space limit: each new thread calls it before it allocates, and finds no memory when it
// returns false. Only a test installs one, before it starts a pool.
using MemoryProbe = bool (*)();
void set_memory_probe(MemoryProbe probe);

class ThreadPool {
 public:
  // Starts `count` threads on stacks of `stack_size` bytes, or as many as the system allows
  // when it cannot start them all. Under an address-space limit (a stack is reserved whole, and
  // shares the limit with the files' memory), or where not one such stack can be mapped, the
  // number of threads and their stacks are those plan_stacks() gives for the room there is,
  // and a thread that finds no memory of its own beside its stack ends the starting: the pool
  // is the threads started before it. The system error text when not one thread can be
  // started. Each thread's stack is guarded (common/stack_guard.h).
  static Result<std::unique_ptr<ThreadPool>, std::string> create(size_t count, size_t stack_size = kWorkerStackSize);
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t size() const { return workers_.size(); }
  // The size of each thread's stack.
  size_t stack_size() const { return stack_size_; }

  // Runs `task(worker_index)` once on each of the first `task_count` threads (at most size())
  // and returns when all of them have finished. Where a thread that end_threads() ended finds
  // no memory to start again, with no other task running, the process stops (out of memory).
  void run(size_t task_count, const std::function<void(size_t)>& task);

  // As run(), for a task that may stop early to go on on a fresh thread, its thread's state
  // being spoiled: each time `task(i)` returns true, the pool ends that thread (its
  // thread-local state goes with it) and calls `task(i)` again on a new thread, until it
  // returns false. The new thread runs on the same stack memory, so going on needs no address
  // space that the old thread did not hold; but the other threads may take the memory it freed
  // meanwhile. A new thread that finds no memory of its own is started again once another task
  // has returned (freeing what its file held), or when no other task is running. When it finds
  // none with no other task running, the task is given up: false once the other tasks have
  // finished. A thread that cannot be started for another reason stops the process
  // (common/invariant.h).
  [[nodiscard]] bool run_restarting(size_t task_count, const std::function<bool(size_t)>& task);

  // Ends the threads, between runs, so that the memory each holds of its own is free; the next
  // run starts those it uses afresh on their stacks, as run_restarting() starts a task's new
  // thread (a thread that finds no memory waits for another task to free some).
  void end_threads();

  // Calls `body(i)` once for every i below `count`, spread over the calling thread and the
  // pool's threads in small runs of consecutive indices, and returns when all calls have
  // finished. The calling thread's stack must do for `body`.
  void for_each_index(size_t count, const std::function<void(size_t)>& body);

 private:
  using Task = std::function<bool(size_t)>;
  enum class Launch : uint8_t { Pending, Ready, NoMemory };
  // A worker's thread and the stack it runs on, which the pool maps itself so that a thread
  // that replaces it can take it over.
  struct Worker {
    ThreadPool* pool = nullptr;
    size_t index = 0;
    pthread_t thread{};
    void* mapping = nullptr;  // the guard page, then the stack
    size_t mapping_size = 0;
    // Set under the mutex: the task asked to go on on a fresh thread, and the thread is ending.
    bool retiring = false;
    // For the thread being started: whether it first calls the current task, and the
    // generation of that task.
    bool resume = false;
    size_t seen = 0;
    // Whether the starter (create(), or go_on()) waits for the thread to tell, in `launch`,
    // that it could allocate.
    bool confirm = false;
    Launch launch = Launch::Pending;
    // No thread runs on the stack: the threads were ended, or the worker's task was given up.
    bool ended = false;
    // Set under the mutex: the worker's new thread found no memory and waits for a task to free
    // some; `tried_at` is the count of releases when it was started.
    bool starved = false;
    size_t tried_at = 0;
  };

  ThreadPool() = default;
  // Maps a stack of stack_size_ bytes and starts a thread on it for each of `count` workers,
  // stopping at the first that fails; the system error number of that failure, or 0.
  int start_workers(size_t count, bool confirm);
  // Starts the threads that plan_stacks() gives for `count` workers in the room the address
  // space has left; ENOMEM when that is not one. When not one of them finds memory of its own
  // beside its stack, none starts: a smaller stack would leave more, but a larger room would
  // then plan the larger stack and leave less.
  int start_in_room(size_t count, size_t stack_size, bool confirm);
  static void* thread_main(void* arg);
  // Starts the thread of `worker` on its stack, as its `resume`, `seen` and `confirm` say; the
  // system error number on failure.
  static int start_thread(Worker& worker);
  // run() in two halves: hand the task out (starting the threads of workers that have none),
  // then wait for it to finish, restarting threads whose task asks for it. wait() returns
  // false when a task was given up.
  void start(size_t task_count, const Task& task);
  bool wait();
  // Under the mutex, for a worker of the run without a thread: starts a new one on its stack,
  // which goes on with the worker's task, and waits for it to tell whether it found memory.
  // When it found none, the worker starves until another task frees some; when no other task
  // is running, its task is given up.
  void go_on(Worker& worker, std::unique_lock<std::mutex>& lock);
  // Under the mutex: a starved worker worth starting again, since a task freed memory after it
  // was started or no other task is running; null when none is.
  Worker* next_starved();
  void worker_loop(Worker& worker);

  std::vector<Worker> workers_;
  size_t stack_size_ = 0;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  const Task* task_ = nullptr;
  size_t task_count_ = 0;
  size_t generation_ = 0;
  size_t running_ = 0;
  size_t retiring_ = 0;  // workers whose thread is ending and waits to be replaced
  size_t starved_ = 0;   // workers whose new thread found no memory
  size_t releases_ = 0;  // the times a task returned, freeing what its file held
  bool given_up_ = false;  // in this run
  bool stopping_ = false;
};

}  // namespace tulo::cli
