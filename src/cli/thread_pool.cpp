#include "cli/thread_pool.h"

#include <algorithm>
#include <atomic>

#include "cli/cli.h"

namespace tulo::cli {

namespace {

struct StartArgs {
  ThreadPool* pool;
  size_t index;
};

}  // namespace

Result<void, std::string> run_on_stack(size_t stack_size, const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int error = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  if (error == 0) error = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (error != 0) return Err(os_error_text(error));
  pthread_join(thread, nullptr);
  return {};
}

Result<std::unique_ptr<ThreadPool>, std::string> ThreadPool::create(size_t count, size_t stack_size) {
  std::unique_ptr<ThreadPool> pool(new ThreadPool());
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int error = pthread_attr_setstacksize(&attr, stack_size);
  for (size_t i = 0; error == 0 && i < count; ++i) {
    pthread_t thread;
    auto* args = new StartArgs{pool.get(), i};
    error = pthread_create(&thread, &attr, &ThreadPool::thread_main, args);
    if (error != 0) {
      delete args;
      break;
    }
    pool->threads_.push_back(thread);
  }
  pthread_attr_destroy(&attr);
  if (error != 0) return Err(os_error_text(error));  // the destructor joins the started ones
  return pool;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (pthread_t thread : threads_) pthread_join(thread, nullptr);
}

void* ThreadPool::thread_main(void* arg) {
  auto* args = static_cast<StartArgs*>(arg);
  ThreadPool* pool = args->pool;
  size_t index = args->index;
  delete args;
  pool->worker_loop(index);
  return nullptr;
}

void ThreadPool::worker_loop(size_t index) {
  size_t seen = 0;
  for (;;) {
    const std::function<void(size_t)>* task = nullptr;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      if (index < task_count_) task = task_;
    }
    if (task == nullptr) continue;
    (*task)(index);
    {
      std::lock_guard lock(mutex_);
      if (--running_ == 0) work_done_.notify_all();
    }
  }
}

void ThreadPool::run(size_t task_count, const std::function<void(size_t)>& task) {
  start(task_count, task);
  wait();
}

void ThreadPool::start(size_t task_count, const std::function<void(size_t)>& task) {
  if (task_count > threads_.size()) task_count = threads_.size();
  if (task_count == 0) return;
  std::lock_guard lock(mutex_);
  task_ = &task;
  task_count_ = task_count;
  running_ = task_count;
  ++generation_;
  work_ready_.notify_all();
}

void ThreadPool::wait() {
  std::unique_lock lock(mutex_);
  work_done_.wait(lock, [&] { return running_ == 0; });
  task_ = nullptr;
  task_count_ = 0;
}

void ThreadPool::for_each_index(size_t count, const std::function<void(size_t)>& body) {
  // Runs of a few indices when there are many: a call is a system call or a few, so a claim
  // per index would let the threads contend on the counter; single indices when there are few.
  size_t run_length = std::clamp<size_t>(count / (4 * (threads_.size() + 1)), 1, 8);
  std::atomic<size_t> next{0};
  auto claim_runs = [&] {
    for (;;) {
      size_t first = next.fetch_add(run_length, std::memory_order_relaxed);
      if (first >= count) return;
      for (size_t i = first; i < std::min(count, first + run_length); ++i) body(i);
    }
  };
  // The calling thread takes part: the work starts at once, and the workers join in as they wake.
  std::function<void(size_t)> task = [&](size_t) { claim_runs(); };
  start(std::min(threads_.size(), (count + run_length - 1) / run_length), task);
  claim_runs();
  wait();
}

}  // namespace tulo::cli
