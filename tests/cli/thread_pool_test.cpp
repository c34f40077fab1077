#include "cli/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "common/stack_guard.h"
#include "test_support.h"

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
  ASSERT_TRUE(pool.run_restarting(3, [&](size_t task) {
    thread_local ThreadState state;
    int before = state.calls++;
    int local = 0;
    std::lock_guard lock(mutex);
    calls.push_back({task, before, g_destroyed.load() - destroyed_at_start, reinterpret_cast<uintptr_t>(&local)});
    size_t calls_of_task = std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.task == task; });
    return task == 0 && calls_of_task < 4;
  }));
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

// The calls made on the calling thread before this one; the count goes with the thread.
int calls_before_on_thread() {
  thread_local ThreadState state;
  return state.calls++;
}

// While set, the new threads of the pools find no memory; counts the threads that found none.
std::atomic<bool> g_no_memory{false};
std::atomic<int> g_found_none{0};

// Makes the pools' new threads ask g_no_memory for the length of a test.
class NoMemoryWhileSet {
 public:
  NoMemoryWhileSet() {
    g_no_memory = false;
    g_found_none = 0;
    set_memory_probe([] {
      if (!g_no_memory.load()) return true;
      g_found_none.fetch_add(1);
      return false;
    });
  }
  ~NoMemoryWhileSet() { set_memory_probe(nullptr); }
};

void wait_until(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::yield();
}

// A task's new thread that finds no memory is started again once another task has returned
// (freeing what it held), not before, and the task goes on there.
TEST(ThreadPool, ANewThreadWithoutMemoryWaitsForAnotherTaskToReturn) {
  NoMemoryWhileSet no_memory;
  auto created = ThreadPool::create(2, size_t{1} << 20);
  ASSERT_TRUE(created.ok());
  std::atomic<int> calls{0};
  int found_none_before_second = -1;
  bool finished = created.value()->run_restarting(2, [&](size_t task) {
    if (task == 1) {
      // Once task 0's first thread has found its memory, holds it until task 0's new thread has
      // found none.
      wait_until([&] { return calls.load() != 0; });
      g_no_memory = true;
      wait_until([] { return g_found_none.load() != 0; });
      g_no_memory = false;
      return false;
    }
    if (calls.fetch_add(1) == 0) {
      wait_until([] { return g_no_memory.load(); });
      return true;
    }
    found_none_before_second = g_found_none.load();
    return false;
  });
  EXPECT_TRUE(finished);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(found_none_before_second, 1);
}

// Where no other task is running, a task whose new thread finds no memory is given up: the run
// returns false once the others have returned. Ending the threads then frees what each holds,
// and the next run starts its threads afresh on the same stacks.
TEST(ThreadPool, WithNoOtherTaskRunningATaskWithoutMemoryIsGivenUp) {
  constexpr size_t kStack = size_t{1} << 20;
  for (size_t count : {1, 3}) {
    SCOPED_TRACE(count);
    NoMemoryWhileSet no_memory;
    auto created = ThreadPool::create(count, kStack);
    ASSERT_TRUE(created.ok());
    ThreadPool& pool = *created.value();
    ASSERT_EQ(pool.size(), count);
    std::mutex mutex;
    std::vector<int> calls(count, 0);
    std::atomic<size_t> called{0};
    bool finished = pool.run_restarting(count, [&](size_t task) {
      {
        std::lock_guard lock(mutex);
        ++calls[task];
        calls_before_on_thread();
      }
      called.fetch_add(1);
      if (task != 0) return false;
      // Every thread has found its memory by now.
      wait_until([&] { return called.load() == count; });
      g_no_memory = true;
      return true;
    });
    EXPECT_FALSE(finished);
    EXPECT_EQ(calls, std::vector<int>(count, 1));
    EXPECT_GE(g_found_none.load(), 1);
    g_no_memory = false;
    int destroyed = g_destroyed.load();
    pool.end_threads();
    // The thread of task 0 had ended already.
    EXPECT_EQ(g_destroyed.load() - destroyed, static_cast<int>(count) - 1);
    std::vector<int> calls_before(count, -1);
    std::vector<uintptr_t> stacks(count, 0);
    pool.run(count, [&](size_t task) {
      int local = 0;
      std::lock_guard lock(mutex);
      calls_before[task] = calls_before_on_thread();
      stacks[task] = reinterpret_cast<uintptr_t>(&local);
    });
    EXPECT_EQ(calls_before, std::vector<int>(count, 0));
    for (size_t i = 0; i < count; ++i) {
      EXPECT_NE(stacks[i], 0u);
    }
  }
}


#if !defined(TULO_ADDRESS_SANITIZER)
// In a child process under an address-space limit `room` bytes above what it holds now: exits
// with 0 when `check` holds for the pool of four workers that create() gives (or its error).
template <typename Check>
[[noreturn]] void create_under_limit(size_t room, Check check) {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  struct rlimit limit = {used + room, used + room};
  ::setrlimit(RLIMIT_AS, &limit);
  auto created = ThreadPool::create(4);
  std::_Exit(check(created) ? 0 : 1);
}
#endif

// Under an address-space limit the workers share the room with the files' memory: four of them
// on stacks that together take at most half of it, none smaller than the floor, full ones once
// the room holds them; where not even the floor fits, no worker starts.
TEST(ThreadPool, UnderAnAddressSpaceLimitStacksShareTheRoom) {
#if defined(TULO_ADDRESS_SANITIZER)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: an address-space limit leaves it none";
#else
  using Created = Result<std::unique_ptr<ThreadPool>, std::string>;
  constexpr size_t kMiB = size_t{1} << 20;
  for (size_t room : {200 * kMiB, 450 * kMiB}) {
    SCOPED_TRACE(room);
    EXPECT_EXIT(create_under_limit(room,
                                   [room](Created& c) {
                                     if (!c.ok()) return false;
                                     const ThreadPool& pool = *c.value();
                                     return pool.size() == 4 && pool.stack_size() < kWorkerStackSize &&
                                            pool.stack_size() >= kMinWorkerStackSize &&
                                            pool.size() * pool.stack_size() <= room / 2;
                                   }),
                ::testing::ExitedWithCode(0), "");
  }
  EXPECT_EXIT(create_under_limit(4 * (kWorkerHeapFloor + 2 * kWorkerStackSize) + 64 * kMiB,
                                 [](Created& c) {
                                   return c.ok() && c.value()->size() == 4 &&
                                          c.value()->stack_size() == kWorkerStackSize;
                                 }),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(create_under_limit(4 * kMiB,
                                 [](Created& c) {
                                   return !c.ok() && c.error() == "Cannot allocate memory (os error 12)";
                                 }),
              ::testing::ExitedWithCode(0), "");
#endif
}

// Over rooms in small steps, for one worker and several, with full stacks larger and smaller
// than the floor: a larger room never plans fewer workers or smaller stacks, and while all the
// workers start never less memory beside them; the stacks take at most half of the room, are
// whole pages, and are full ones from the room whose slices hold twice a full stack beside the
// floor.
TEST(ThreadPool, LargerRoomNeverPlansLess) {
  constexpr size_t kPage = 4096;
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    size_t count;
    size_t full_stack;
  };
  for (Case c : {Case{1, kWorkerStackSize}, Case{2, kWorkerStackSize}, Case{3, kWorkerStackSize},
                 Case{15, kWorkerStackSize}, Case{4, 2 * kMiB}}) {
    SCOPED_TRACE(c.count);
    const size_t full_room = c.count * (kWorkerHeapFloor + 2 * c.full_stack);
    StackPlan before;
    size_t room_before = 0;
    bool started = false;
    // Steps of no whole number of pages, each a small part of a slice.
    for (size_t room = 0; room <= full_room + 64 * kMiB; room += c.count * (kMiB / 4 + 3 * kPage) + 17) {
      SCOPED_TRACE(room);
      StackPlan plan = plan_stacks(room, c.count, c.full_stack, kPage);
      ASSERT_LE(plan.workers, c.count);
      ASSERT_LE(plan.workers * plan.stack_size, room / 2);
      ASSERT_EQ(plan.stack_size % kPage, 0u);
      if (plan.workers != 0) {
        ASSERT_GE(plan.stack_size, std::min(kMinWorkerStackSize, c.full_stack));
        ASSERT_LE(plan.stack_size, c.full_stack);
      }
      if (room >= full_room) {
        ASSERT_EQ(plan.workers, c.count);
        ASSERT_EQ(plan.stack_size, c.full_stack);
      }
      if (started) {
        ASSERT_GE(plan.workers, before.workers);
        if (plan.workers != 0) {
          ASSERT_GE(plan.stack_size, before.stack_size);
        }
        if (before.workers == c.count) {
          ASSERT_GE(room - plan.workers * plan.stack_size, room_before - before.workers * before.stack_size);
        }
      }
      started = true;
      before = plan;
      room_before = room;
    }
    EXPECT_EQ(plan_stacks(kWorkerHeapFloor + std::min(kMinWorkerStackSize, c.full_stack) - 1, 1, c.full_stack, kPage)
                  .workers,
              0u);
  }
}

std::string repeated(std::string_view piece, uint32_t count) {
  std::string s;
  s.reserve(piece.size() * count);
  for (uint32_t i = 0; i < count; ++i) s += piece;
  return s;
}

// `depth` statements, each in the block of the one before.
std::string nested_blocks(std::string_view header, uint32_t depth) {
  std::string s;
  for (uint32_t i = 0; i < depth; ++i) s += std::string(i, ' ') + std::string(header) + "\n";
  return s + std::string(depth, ' ') + "pass\n";
}

// A sum of `terms` names.
std::string sum(uint32_t terms) { return "a" + repeated(" + a", terms - 1); }

// The shapes, each `n` levels deep.
std::string sum_of(uint32_t n) { return "x = " + sum(n) + "\n"; }
std::string calls(uint32_t n) { return "x = f" + repeated("()", n) + "\n"; }
std::string attributes(uint32_t n) { return "x = a" + repeated(".b", n) + "\n"; }
std::string subscripts(uint32_t n) { return "x = a" + repeated("[0]", n) + "\n"; }
std::string brackets(uint32_t n) { return "x = " + repeated("(", n) + "a" + repeated(")", n) + "\n"; }
std::string lists(uint32_t n) { return "x = " + repeated("[", n) + repeated("]", n) + "\n"; }
std::string constant_tuples(uint32_t n) { return "x = " + repeated("(", n) + "1," + repeated("),", n - 1) + ")\n"; }
std::string negations(uint32_t n) { return "x = " + repeated("-", n) + "a\n"; }
std::string negated_test(uint32_t n) { return "if " + repeated("not ", n) + "a:\n pass\n"; }
std::string conditionals(uint32_t n) { return "x = " + repeated("a if b else ", n) + "a\n"; }
std::string powers(uint32_t n) { return "x = a" + repeated(" ** a", n) + "\n"; }
std::string lambdas(uint32_t n) { return "f = " + repeated("lambda: ", n) + "1\n"; }
std::string lambda_defaults(uint32_t n) { return "f = " + repeated("lambda x=", n) + "1" + repeated(": 1", n) + "\n"; }
std::string blocks(uint32_t n) { return nested_blocks("if a:", n); }
std::string functions(uint32_t n) { return nested_blocks("def f():", n); }
std::string elifs(uint32_t n) { return "if a:\n pass\n" + repeated("elif a:\n pass\n", n); }
std::string fstrings(uint32_t n) { return "x = " + repeated("f\"{", n) + "a" + repeated("}\"", n) + "\n"; }
std::string fstring_field(uint32_t n) { return "x = f\"{" + sum(n) + "}\"\n"; }
std::string future_annotation(uint32_t n) { return "from __future__ import annotations\nx: " + sum(n) + "\n"; }
std::string finally_body(uint32_t n) { return "def f():\n try:\n  return 1\n finally:\n  x = " + sum(n) + "\n"; }
std::string patterns(uint32_t n) {
  return "match x:\n case " + repeated("[", n) + "a" + repeated("]", n) + ":\n  pass\n";
}
std::string class_patterns(uint32_t n) {
  return "match x:\n case " + repeated("C(", n) + "a" + repeated(")", n) + ":\n  pass\n";
}
std::string comprehension_clauses(uint32_t n) { return "x = [a" + repeated(" for a in b", n) + "]\n"; }

// A module nested `depth` levels deep, and what CPython makes of it: compiled, or refused with
// a message that holds `refusal`.
struct DeepModule {
  const char* name;
  std::string (*shape)(uint32_t depth);
  PythonVersion target;
  uint32_t depth;
  const char* refusal = nullptr;
};

void PrintTo(const DeepModule& m, std::ostream* out) {
  *out << m.name << " " << version_text(m.target) << " " << m.depth;
}

// The deepest modules of each shape that the target's CPython compiles, and a few one level
// deeper that it refuses (Debian's 3.13.15, 3.14.8 and 3.15.0; from 3.14 CPython stops where
// its C stack ends, a few dozen levels later from run to run, and these lengths compiled in
// every run).
const DeepModule kDeepModules[] = {
    {"sum", sum_of, PythonVersion::Py313, 9996},
    {"sum", sum_of, PythonVersion::Py313, 9997, "maximum recursion depth exceeded during compilation"},
    {"sum", sum_of, PythonVersion::Py314, 37200},
    {"sum", sum_of, PythonVersion::Py315, 28950},
    {"calls", calls, PythonVersion::Py314, 37200},
    {"attributes", attributes, PythonVersion::Py315, 28950},
    {"subscripts", subscripts, PythonVersion::Py313, 9995},
    {"brackets", brackets, PythonVersion::Py313, 200},
    {"lists", lists, PythonVersion::Py314, 200},
    {"constant_tuples", constant_tuples, PythonVersion::Py313, 200},
    {"negations", negations, PythonVersion::Py313, 5967},
    {"negations", negations, PythonVersion::Py313, 5968, "too deeply nested"},
    {"negated_test", negated_test, PythonVersion::Py314, 5970},
    {"conditionals", conditionals, PythonVersion::Py314, 5967},
    {"conditionals", conditionals, PythonVersion::Py315, 2983},
    {"powers", powers, PythonVersion::Py313, 2983},
    {"lambdas", lambdas, PythonVersion::Py313, 998},
    {"lambdas", lambdas, PythonVersion::Py313, 999, "object too deeply nested to marshal"},
    {"lambda_defaults", lambda_defaults, PythonVersion::Py313, 745},
    {"blocks", blocks, PythonVersion::Py312, 99},
    {"functions", functions, PythonVersion::Py314, 99},
    {"elifs", elifs, PythonVersion::Py313, 5962},
    {"fstrings", fstrings, PythonVersion::Py313, 149},
    {"fstring_field", fstring_field, PythonVersion::Py314, 37200},
    {"future_annotation", future_annotation, PythonVersion::Py314, 37200},
    {"future_annotation", future_annotation, PythonVersion::Py313, 9996},
    {"finally", finally_body, PythonVersion::Py314, 37200},
    {"finally", finally_body, PythonVersion::Py313, 9994},
    {"patterns", patterns, PythonVersion::Py313, 200},
    {"class_patterns", class_patterns, PythonVersion::Py314, 200},
    {"comprehension_clauses", comprehension_clauses, PythonVersion::Py313, 10000},
};

// compile_file_alone's failure of `path` (checked, nothing written), on a fresh worker whose
// stack is `stack_size` bytes.
std::optional<FileError> compile_on_worker(const std::string& path, PythonVersion target, size_t stack_size) {
  auto created = ThreadPool::create(1, stack_size);
  EXPECT_TRUE(created.ok());
  if (!created.ok()) return FileError{"no worker"};
  EXPECT_EQ(created.value()->stack_size(), stack_size);
  pipeline::CompileOptions options;
  options.python_version = target;
  std::optional<FileError> error;
  created.value()->run(1, [&](size_t) { error = compile_file_alone(path, true, options); });
  return error;
}

class DeepModules : public ::testing::TestWithParam<DeepModule> {};

// On a worker's full stack the module compiles, or is refused, as CPython does. On stacks too
// small for it every recursion over it runs out of memory, whichever stage it reaches, and
// never overruns the stack: the file fails alone with "out of memory".
TEST_P(DeepModules, RunOutOfMemoryOnSmallStacksAndCompileOnAFullOne) {
  const DeepModule& m = GetParam();
  testing::TempDir dir;
  std::string path = dir.write("m.py", m.shape(m.depth));
  std::optional<FileError> full = compile_on_worker(path, m.target, kWorkerStackSize);
  if (m.refusal == nullptr) {
    EXPECT_FALSE(full.has_value()) << full->message;
  } else {
    ASSERT_TRUE(full.has_value());
    EXPECT_NE(full->message.find(m.refusal), std::string::npos) << full->message;
  }
  const std::string out_of_memory = "failed to compile " + path + ": out of memory";
  const size_t smallest = kStackMargin + kStackMargin / 8;
  std::optional<FileError> small = compile_on_worker(path, m.target, smallest);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->message, out_of_memory);
  // Larger stacks let the compilation reach later stages before it runs out, or finish it.
  for (size_t stack : {2 * kStackMargin, 16 * kStackMargin}) {
    SCOPED_TRACE(stack);
    std::optional<FileError> larger = compile_on_worker(path, m.target, stack);
    if (larger.has_value() && larger->message == out_of_memory) continue;
    ASSERT_EQ(larger.has_value(), full.has_value());
    if (larger.has_value()) {
      EXPECT_EQ(larger->message, full->message);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DeepModules, ::testing::ValuesIn(kDeepModules),
                         [](const ::testing::TestParamInfo<DeepModule>& info) {
                           std::string version(version_text(info.param.target));
                           version.erase(std::remove(version.begin(), version.end(), '.'), version.end());
                           return std::string(info.param.name) + "_" + version + "_" + std::to_string(info.param.depth);
                         });

}  // namespace
}  // namespace tulo::cli
