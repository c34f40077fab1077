#include "cli/thread_pool.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "cli/cli.h"
#include "common/invariant.h"
#include "common/out_of_memory.h"
#include "common/stack_guard.h"
#include "common/str_cat.h"

namespace tulo::cli {

namespace {

MemoryProbe g_memory_probe = nullptr;

}  // namespace

void set_memory_probe(MemoryProbe probe) { g_memory_probe = probe; }

Result<void, std::string> run_on_stack(size_t stack_size, const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int error = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    guard_current_stack();
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  if (error == 0) error = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (error != 0) return Err(os_error_text(error));
  pthread_join(thread, nullptr);
  return {};
}

bool address_space_limited() {
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit;
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
  }
  return false;
}

namespace {

size_t page_size() {
  long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<size_t>(size) : 4096;
}

// Whether `size` bytes of readable and writable memory can be mapped now, counted against every
// limit that a stack is counted against.
bool mapping_fits(size_t size) {
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return false;
  ::munmap(mapping, size);
  return true;
}

// The largest multiple of `unit` bytes, up to `most`, that can be mapped now: the room the
// limits leave. Whether a size fits is monotone in the size, so bisection finds it.
size_t room_left(size_t unit, size_t most) {
  size_t low = 0, high = most / unit + 1;  // low units fit, high units do not
  while (high - low > 1) {
    size_t middle = low + (high - low) / 2;
    (mapping_fits(middle * unit) ? low : high) = middle;
  }
  return low * unit;
}

}  // namespace

StackPlan plan_stacks(size_t room, size_t count, size_t full_stack, size_t page) {
  // Slices of whole pairs of pages, so that each half of what a slice has beyond the floor is
  // whole pages, and the stacks take exactly half of what the slices have beyond the floors.
  const size_t slice = room / count / (2 * page) * (2 * page);
  const size_t floor_stack = std::min(kMinWorkerStackSize, full_stack);
  const size_t smallest_slice = kWorkerHeapFloor + floor_stack;
  if (slice < smallest_slice) return {std::min(count, room / smallest_slice), floor_stack};
  // Up to twice the floor stack beside the floor, the stack stays the floor one and the memory
  // grows; from there both grow.
  return {count, std::clamp((slice - kWorkerHeapFloor) / 2, floor_stack, full_stack)};
}

Result<std::unique_ptr<ThreadPool>, std::string> ThreadPool::create(size_t count, size_t stack_size) {
  std::unique_ptr<ThreadPool> pool(new ThreadPool());
  // Under a limit, a stack that fits may leave no room for the thread's first memory; each
  // thread then confirms that it has some before the next one starts, and the pool is the
  // threads that had.
  const bool limited = address_space_limited();
  size_t page = page_size();
  stack_size = (std::max<size_t>(stack_size, PTHREAD_STACK_MIN) + page - 1) / page * page;
  // Reserved up front: a thread's Worker never moves once the thread runs.
  pool->workers_.reserve(count);
  int error = 0;
  if (count != 0 && !limited) {
    pool->stack_size_ = stack_size;
    error = pool->start_workers(count, false);
  }
  if (count != 0 && (limited || (pool->workers_.empty() && error == ENOMEM))) {
    error = pool->start_in_room(count, stack_size, limited);
  }
  if (pool->workers_.empty() && count != 0) return Err(os_error_text(error));
  return pool;
}

int ThreadPool::start_in_room(size_t count, size_t stack_size, bool confirm) {
  size_t page = page_size();
  // Beyond this room every worker has a full stack: the plan is the same for any larger one.
  size_t enough = count * (kWorkerHeapFloor + 2 * stack_size);
  StackPlan plan = plan_stacks(room_left(page, enough), count, stack_size, page);
  if (plan.workers == 0) return ENOMEM;
  stack_size_ = plan.stack_size;
  return start_workers(plan.workers, confirm);
}

int ThreadPool::start_workers(size_t count, bool confirm) {
  size_t page = page_size();
  for (size_t i = 0; i < count; ++i) {
    // As the C library lays out a stack it makes: a guard page below the stack, and memory
    // that is only committed as the stack grows into it.
    size_t mapping_size = page + stack_size_;
    void* mapping =
        ::mmap(nullptr, mapping_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return errno;
    if (::mprotect(static_cast<char*>(mapping) + page, stack_size_, PROT_READ | PROT_WRITE) != 0) {
      int error = errno;
      ::munmap(mapping, mapping_size);
      return error;
    }
    Worker& worker = workers_.emplace_back();
    worker.pool = this;
    worker.index = i;
    worker.mapping = mapping;
    worker.mapping_size = mapping_size;
    worker.confirm = confirm;
    int error = start_thread(worker);
    if (error == 0 && confirm) {
      std::unique_lock lock(mutex_);
      work_done_.wait(lock, [&] { return worker.launch != Launch::Pending; });
      if (worker.launch == Launch::NoMemory) {
        lock.unlock();
        pthread_join(worker.thread, nullptr);
        error = ENOMEM;
      }
    }
    if (error != 0) {
      ::munmap(mapping, mapping_size);
      workers_.pop_back();
      return error;
    }
  }
  return 0;
}

ThreadPool::~ThreadPool() {
  end_threads();
  for (Worker& worker : workers_) ::munmap(worker.mapping, worker.mapping_size);
}

void ThreadPool::end_threads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (Worker& worker : workers_) {
    if (!worker.ended) pthread_join(worker.thread, nullptr);
    worker.ended = true;
  }
  std::lock_guard lock(mutex_);
  stopping_ = false;
}

int ThreadPool::start_thread(Worker& worker) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack_size = worker.pool->stack_size_;
  char* stack = static_cast<char*>(worker.mapping) + (worker.mapping_size - stack_size);
  int error = pthread_attr_setstack(&attr, stack, stack_size);
  if (error == 0) error = pthread_create(&worker.thread, &attr, &ThreadPool::thread_main, &worker);
  pthread_attr_destroy(&attr);
  return error;
}

void* ThreadPool::thread_main(void* arg) {
  // A thread's first allocation may have to map memory of its own for the thread (the
  // allocator keeps memory per thread). Made here, its failure is running out of memory while
  // starting the workers. Made later, it might be the C library's registration of a
  // thread-local object's destructor, which aborts the process when it gets no memory.
  void* volatile probe = std::malloc(1);
  bool has_memory = probe != nullptr && (g_memory_probe == nullptr || g_memory_probe());
  std::free(probe);
  auto* worker = static_cast<Worker*>(arg);
  ThreadPool* pool = worker->pool;
  guard_stack(static_cast<char*>(worker->mapping) + (worker->mapping_size - pool->stack_size_), pool->stack_size_);
  if (worker->confirm) {
    std::lock_guard lock(pool->mutex_);
    worker->launch = has_memory ? Launch::Ready : Launch::NoMemory;
    pool->work_done_.notify_all();
    if (!has_memory) return nullptr;
  } else if (!has_memory) {
    out_of_memory();
  }
  pool->worker_loop(*worker);
  return nullptr;
}

void ThreadPool::worker_loop(Worker& worker) {
  size_t seen = worker.seen;
  bool resume = worker.resume;
  for (;;) {
    const Task* task = nullptr;
    {
      std::unique_lock lock(mutex_);
      if (resume) {
        // The task this thread goes on with: wait() keeps it until it returns false.
        resume = false;
        task = task_;
      } else {
        work_ready_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        if (worker.index < task_count_) task = task_;
      }
    }
    if (task == nullptr) continue;
    bool go_on_fresh = (*task)(worker.index);
    std::lock_guard lock(mutex_);
    // What the task held is free now, for a successor that found no memory.
    ++releases_;
    if (go_on_fresh) {
      // The thread ends here; wait() joins it and starts its successor.
      worker.retiring = true;
      ++retiring_;
      work_done_.notify_all();
      return;
    }
    if (--running_ == 0 || starved_ != 0) work_done_.notify_all();
  }
}

void ThreadPool::run(size_t task_count, const std::function<void(size_t)>& task) {
  Task once = [&task](size_t index) {
    task(index);
    return false;
  };
  start(task_count, once);
  // A task is given up only where a worker whose threads were ended finds no memory for a new
  // one, with no other task running.
  if (!wait()) stop_out_of_memory();
}

bool ThreadPool::run_restarting(size_t task_count, const std::function<bool(size_t)>& task) {
  start(task_count, task);
  return wait();
}

void ThreadPool::start(size_t task_count, const Task& task) {
  if (task_count > workers_.size()) task_count = workers_.size();
  if (task_count == 0) return;
  std::unique_lock lock(mutex_);
  task_ = &task;
  task_count_ = task_count;
  running_ = task_count;
  given_up_ = false;
  ++generation_;
  work_ready_.notify_all();
  for (size_t i = 0; i < task_count; ++i) {
    if (workers_[i].ended) go_on(workers_[i], lock);
  }
}

bool ThreadPool::wait() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_done_.wait(lock, [&] { return running_ == 0 || retiring_ != 0 || next_starved() != nullptr; });
    if (running_ == 0) break;
    for (Worker& worker : workers_) {
      if (!worker.retiring) continue;
      worker.retiring = false;
      --retiring_;
      lock.unlock();
      // Once joined, the old thread has left its stack, and the new one takes it over.
      pthread_join(worker.thread, nullptr);
      lock.lock();
      go_on(worker, lock);
    }
    while (Worker* worker = next_starved()) {
      worker->starved = false;
      --starved_;
      go_on(*worker, lock);
    }
  }
  task_ = nullptr;
  task_count_ = 0;
  return !given_up_;
}

ThreadPool::Worker* ThreadPool::next_starved() {
  if (starved_ == 0) return nullptr;
  // A task whose thread is ending goes on on a new one, or starves.
  const bool none_busy = running_ == starved_;
  for (Worker& worker : workers_) {
    if (worker.starved && (releases_ != worker.tried_at || none_busy)) return &worker;
  }
  return nullptr;
}

void ThreadPool::go_on(Worker& worker, std::unique_lock<std::mutex>& lock) {
  // Whether other tasks may still free memory: those that are not starved, besides this one.
  const bool others_busy = running_ != starved_ + 1;
  const size_t releases = releases_;
  worker.ended = true;
  worker.resume = true;
  worker.seen = generation_;
  worker.confirm = true;
  worker.launch = Launch::Pending;
  lock.unlock();
  int error = start_thread(worker);
  lock.lock();
  if (error == 0) {
    work_done_.wait(lock, [&] { return worker.launch != Launch::Pending; });
    if (worker.launch == Launch::Ready) {
      worker.ended = false;
      return;
    }
    lock.unlock();
    pthread_join(worker.thread, nullptr);
    lock.lock();
  }
  // No memory for the thread (the system reports a thread it has no memory for as EAGAIN): the
  // task waits for memory that another task frees. Where none is running, none will, and the
  // task is given up.
  if (error != 0 && error != EAGAIN && error != ENOMEM) {
    stop_process(str_cat("failed to start a thread to go on with the compilation: ", os_error_text(error)),
                 kFatalErrorExitStatus);
  }
  if (!others_busy) {
    given_up_ = true;
    if (--running_ == 0) work_done_.notify_all();
    return;
  }
  worker.starved = true;
  worker.tried_at = releases;
  ++starved_;
}

void ThreadPool::for_each_index(size_t count, const std::function<void(size_t)>& body) {
  // Runs of a few indices when there are many: a call is a system call or a few, so a claim
  // per index would let the threads contend on the counter; single indices when there are few.
  size_t run_length = std::clamp<size_t>(count / (4 * (workers_.size() + 1)), 1, 8);
  std::atomic<size_t> next{0};
  auto claim_runs = [&] {
    for (;;) {
      size_t first = next.fetch_add(run_length, std::memory_order_relaxed);
      if (first >= count) return;
      for (size_t i = first; i < std::min(count, first + run_length); ++i) body(i);
    }
  };
  // The calling thread takes part: the work starts at once, and the workers join in as they wake.
  Task task = [&](size_t) {
    claim_runs();
    return false;
  };
  start(std::min(workers_.size(), (count + run_length - 1) / run_length), task);
  claim_runs();
  (void)wait();  // a task given up leaves nothing undone: the calling thread claims every run left
}

}  // namespace tulo::cli
