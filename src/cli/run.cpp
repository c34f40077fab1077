#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numeric>
#include <optional>

#include "cli/cli.h"
#include "cli/temp_files.h"
#include "cli/thread_pool.h"
#include "common/invariant.h"
#include "common/out_of_memory.h"
#include "common/str_cat.h"
#include "common/write_all.h"

namespace tulo::cli {

namespace {

std::mutex g_stderr_lock;
std::mutex g_stdout_lock;

// CPUs allowed by a cgroup v2 quota ("max 100000" means no limit), 0 when none applies.
size_t cgroup_cpu_limit() {
  std::ifstream file("/sys/fs/cgroup/cpu.max");
  std::string quota;
  long long period = 0;
  if (!(file >> quota >> period) || quota == "max" || period <= 0) return 0;
  long long q = std::atoll(quota.c_str());
  if (q <= 0) return 0;
  return static_cast<size_t>(std::max<long long>(1, (q + period - 1) / period));
}

struct RunState {
  const std::vector<std::string>& files;
  bool check;
  const pipeline::CompileOptions& options;
};

struct Tally {
  size_t failures = 0;
  size_t internal = 0;
};

// Compiles the files `indices` in turn on the first thread of `pool`, handing each failure to
// `failed`. A file whose compilation was cut short spoils its thread's scratch state: the rest go
// on on a fresh thread. Where the pool finds no memory for one, the pool's other threads, which
// hold memory of their own, are ended and the rest goes on; where it finds none even so, the run
// stops (out of memory).
void compile_in_turn(ThreadPool& pool, const RunState& state, const std::vector<size_t>& indices,
                     const std::function<void(size_t index, FileError error)>& failed) {
  size_t next = 0;
  auto compile_rest = [&](size_t) {
    while (next < indices.size()) {
      size_t index = indices[next++];
      std::optional<FileError> error = compile_file_alone(state.files[index], state.check, state.options);
      if (!error) continue;
      bool cut_short = error->cut_short;
      failed(index, std::move(*error));
      if (cut_short) return true;
    }
    return false;
  };
  std::optional<size_t> ended_at;  // where the threads were last ended
  while (!pool.run_restarting(1, compile_rest)) {
    if (ended_at == next) stop_out_of_memory();
    ended_at = next;
    pool.end_threads();
  }
}

// Compiles every file in turn, printing each failure at once.
Tally compile_sequentially(ThreadPool& pool, const RunState& state) {
  Tally tally;
  std::vector<size_t> all(state.files.size());
  std::iota(all.begin(), all.end(), size_t{0});
  compile_in_turn(pool, state, all, [&](size_t, FileError error) {
    ++tally.failures;
    print_error(error.message);
    if (error.internal) ++tally.internal;
  });
  return tally;
}

// Spreads directory listings and file-status queries over the pool's threads.
ForEachIndex on_pool(ThreadPool& pool) {
  return [&pool](size_t count, const std::function<void(size_t)>& body) { pool.for_each_index(count, body); };
}

// The worker pool, or none when it cannot be started.
std::unique_ptr<ThreadPool> try_start_workers(size_t count) {
  Result<std::unique_ptr<ThreadPool>, std::string> created = ThreadPool::create(count);
  if (!created) return nullptr;
  return std::move(created).value();
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr size_t kNoBatch = static_cast<size_t>(-1);

// The files of each batch from the first that `marked` holds to the batch's end, in order (the
// files of a batch may share a cache file, so the later ones are written again after it); marks
// each of them.
std::vector<size_t> rest_of_batches(const std::vector<FileBatch>& batches, std::vector<bool>& marked) {
  std::vector<size_t> rest;
  for (const FileBatch& batch : batches) {
    auto first = std::find_if(batch.files.begin(), batch.files.end(), [&](size_t index) { return marked[index]; });
    for (auto file = first; file != batch.files.end(); ++file) {
      marked[*file] = true;
      rest.push_back(*file);
    }
  }
  return rest;
}

// `file_sizes`: those of the files, when forming the batches queried them already.
std::vector<FileFailure> run_parallel(ThreadPool& pool, const RunState& state, std::vector<FileBatch> batches,
                                      const std::vector<uint64_t>* file_sizes, size_t thread_count) {
  if (batches.empty()) {
    batches.reserve(state.files.size());
    for (size_t i = 0; i < state.files.size(); ++i) batches.push_back(FileBatch{{i}});
  }
  batches = order_batches(std::move(batches), state.files, thread_count, on_pool(pool), file_sizes);
  std::atomic<size_t> next_batch{0};
  size_t task_count = std::min(batches.size(), thread_count);
  std::vector<std::vector<FileFailure>> failures_per_task(task_count);
  // Each task's batch and its position in it, kept when the task goes on on a fresh thread
  // after a file that was cut short: the rest of the batch follows in order. One cache line
  // each, as every task updates its own after every file.
  struct alignas(64) Progress {
    size_t batch = kNoBatch;
    size_t position = 0;
  };
  std::vector<Progress> progress(task_count);
  const bool finished = pool.run_restarting(task_count, [&](size_t task) {
    Progress& at = progress[task];
    for (;;) {
      if (at.batch == kNoBatch) {
        at.batch = next_batch.fetch_add(1, std::memory_order_relaxed);
        at.position = 0;
        if (at.batch >= batches.size()) return false;
      }
      const std::vector<size_t>& files = batches[at.batch].files;
      while (at.position < files.size()) {
        size_t index = files[at.position++];
        std::optional<FileError> error = compile_file_alone(state.files[index], state.check, state.options);
        if (!error) continue;
        failures_per_task[task].push_back(
            {index, std::move(error->message), error->internal, error->cut_short && !error->internal});
        if (error->cut_short) return true;
      }
      at.batch = kNoBatch;
    }
  });
  std::vector<FileFailure> failures;
  for (auto& list : failures_per_task) {
    for (FileFailure& failure : list) failures.push_back(std::move(failure));
  }
  // Which of several files that need much memory at once get it depends on the run, and a task
  // may find no memory to go on with after a file that ran out. So each file that ran out beside
  // others is compiled again, and so is what the tasks left, one file at a time once the
  // workers' threads have ended (freeing what each holds): a file that runs out of memory then
  // fails for good.
  const bool ran_out_beside_others =
      task_count > 1 &&
      std::any_of(failures.begin(), failures.end(), [](const FileFailure& f) { return f.out_of_memory; });
  if (finished && !ran_out_beside_others) return failures;
  std::vector<bool> again(state.files.size(), false);
  if (ran_out_beside_others) {
    for (const FileFailure& failure : failures) again[failure.index] = failure.out_of_memory;
  }
  if (!finished) {
    for (const Progress& at : progress) {
      if (at.batch < batches.size() && at.position < batches[at.batch].files.size()) {
        again[batches[at.batch].files[at.position]] = true;
      }
    }
    for (size_t b = std::min(next_batch.load(), batches.size()); b < batches.size(); ++b) {
      if (!batches[b].files.empty()) again[batches[b].files.front()] = true;
    }
  }
  std::vector<size_t> rest = rest_of_batches(batches, again);
  if (rest.empty()) return failures;
  std::erase_if(failures, [&](const FileFailure& failure) { return again[failure.index]; });
  pool.end_threads();
  compile_in_turn(pool, state, rest, [&](size_t index, FileError error) {
    failures.push_back({index, std::move(error.message), error.internal});
  });
  return failures;
}

// The workers have finished and wait for work that never comes; the process ends soon after
// the compilation, and its exit ends them. Joining them first made each thread exit on its own
// (its stack unmapped, the address caches of the other cores flushed): some 0.5 ms of a parallel
// run, all of it before the exit that does the same for the whole process at once.
void leave_to_process_exit(std::unique_ptr<ThreadPool> pool) {
#if defined(TULO_ADDRESS_SANITIZER)
  pool.reset();  // the leak checker would report the pool
#else
  (void)pool.release();
#endif
}

int fatal(std::string_view message) {
  print_error(message);
  return kFatalErrorExitStatus;
}

}  // namespace

// The reports allocate nothing: they may follow a failed allocation.
void print_error(std::string_view message) {
  std::lock_guard lock(g_stderr_lock);
  (void)write_all(STDERR_FILENO, {"tulo: ", message, "\n"});
}

Result<void, std::string> print_summary(size_t count) {
  char digits[24];
  std::string_view number(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, count).ptr - digits));
  std::lock_guard lock(g_stdout_lock);
  int error = write_all(STDOUT_FILENO, {"Compiled ", number, count == 1 ? " file\n" : " files\n"});
  if (error != 0) return Err(os_error_text(error < 0 ? EIO : error));
  return {};
}

size_t available_cpus() {
  size_t cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
  if (cpus == 0) {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<size_t>(online) : 1;
  }
  if (size_t limit = cgroup_cpu_limit(); limit != 0) cpus = std::min(cpus, limit);
  return std::max<size_t>(cpus, 1);
}

Result<size_t, std::string> default_thread_count() {
  if (const char* text = std::getenv("TULO_NUM_THREADS")) {
    Result<size_t, std::string> count = parse_jobs(text);
    if (!count) {
      return Err(str_cat("invalid value '", shown_text(text), "' for the environment variable TULO_NUM_THREADS: ",
                         count.error()));
    }
    return count.value();
  }
  return available_cpus();
}

size_t worker_limit(size_t jobs, size_t file_count, size_t cpus) {
  return std::min({jobs, file_count, kMaxWorkersPerCpu * cpus});
}

namespace {

int run_command(int argc, char** argv) {
  ParsedCommandLine parsed = parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (!parsed.command) return parsed.exit_status;
  CompileCommand& command = *parsed.command;
  if (command.paths.empty()) command.paths.push_back(".");

  // The workers start as early as they can help: before discovery when there is a directory to
  // walk (as many as there are CPUs at most, the file count being unknown), otherwise before the
  // batches are formed. They list directories and query file status there; fewer batches than
  // workers leave some idle. A pool that cannot be started early is started again where the
  // compilation needs it, and its failure is reported there. Where the system cannot start as
  // many as asked (each stack is reserved whole), the run goes on with those that started.
  //
  // Under an address-space limit the stacks share the limit with the files' memory, sized to
  // the room there is when the workers start (ThreadPool::create): they start once, as many as
  // the compilation uses, and discovery and batching run on this thread before. A pool started
  // early, for as many workers as there are CPUs, would have smaller stacks than the compilation
  // needs fewer workers to have, and one replaced would leave behind memory its threads held,
  // the more the more of them the limit let start.
  const bool limited = address_space_limited();
  Result<size_t, std::string> default_count = default_thread_count();
  if (!default_count) return fatal(default_count.error());
  size_t cpus = default_count.value();
  size_t available = available_cpus();
  size_t jobs = command.jobs ? *command.jobs : cpus;
  std::unique_ptr<ThreadPool> pool;
  size_t pool_asked = 0;  // the workers the pool was asked for: asking as many again gets no more
  if (jobs >= 2 && !limited && std::any_of(command.paths.begin(), command.paths.end(), is_directory)) {
    pool_asked = worker_limit(jobs, cpus, available);
    pool = try_start_workers(pool_asked);
  }

  std::vector<FileBatch> batches;
  std::vector<uint64_t> file_sizes;
  bool have_sizes = false;
  std::vector<std::string> files;
  // Directories that could not be listed: each fails alone, and the rest is compiled.
  std::vector<std::string> walk_failures;
  for (const std::string& path : command.paths) {
    Result<void, std::string> found = pool ? discover(path, files, walk_failures, on_pool(*pool))
                                           : discover(path, files, walk_failures);
    if (!found) {
      for (const std::string& failure : walk_failures) print_error(failure);
      return fatal(found.error());
    }
  }
  for (const std::string& failure : walk_failures) print_error(failure);
  sort_and_dedup(files);
  if (files.empty()) return fatal("no Python files found");

  pipeline::CompileOptions options;
  options.python_version = command.python_version;
  RunState state{files, command.check, options};

  size_t thread_count = 1;
  if (files.size() > 1) {
    size_t worker_limit = cli::worker_limit(jobs, files.size(), available);
    if (worker_limit >= 2 && !limited && (!pool || pool_asked < worker_limit)) {
      pool.reset();
      pool_asked = worker_limit;
      pool = try_start_workers(worker_limit);
    }
    if (worker_limit >= 2 && !command.check) {
      // Sizes only count when there can be more batches than workers; they are queried in the
      // same pass over the files as the batch keys.
      have_sizes = files.size() > worker_limit;
      std::vector<uint64_t>* sizes = have_sizes ? &file_sizes : nullptr;
      batches = pool ? form_batches(files, command.python_version, on_pool(*pool), sizes)
                     : form_batches(files, command.python_version, for_each_in_turn, sizes);
      thread_count = std::min(batches.size(), worker_limit);
    } else {
      thread_count = worker_limit;
    }
  }

  // The compilation needs its workers' large stacks: without one, it does not start.
  if (!pool) {
    Result<std::unique_ptr<ThreadPool>, std::string> created = ThreadPool::create(thread_count);
    if (!created) return fatal(str_cat("failed to start compilation workers: ", created.error()));
    pool = std::move(created).value();
  }
  Tally tally;
  if (thread_count < 2) {
    // One worker: failures are printed as they happen. The main thread only waits.
    tally = compile_sequentially(*pool, state);
    leave_to_process_exit(std::move(pool));
  } else {
    // Fewer workers may have started than were asked for: the run goes on with those.
    thread_count = std::min(thread_count, pool->size());
    std::vector<FileFailure> failures =
        run_parallel(*pool, state, std::move(batches), have_sizes ? &file_sizes : nullptr, thread_count);
    leave_to_process_exit(std::move(pool));
    std::sort(failures.begin(), failures.end(),
              [](const FileFailure& a, const FileFailure& b) { return a.index < b.index; });
    for (const FileFailure& failure : failures) {
      print_error(failure.message);
      if (failure.internal) ++tally.internal;
    }
    tally.failures = failures.size();
  }

  std::string unlisted;
  if (!walk_failures.empty()) {
    unlisted = str_cat("failed to list ", walk_failures.size(), walk_failures.size() == 1 ? " directory" : " directories");
  }
  if (tally.failures != 0) {
    print_error(str_cat("failed to compile ", tally.failures, " of ", files.size(), " files",
                        unlisted.empty() ? "" : "; ", unlisted));
    // A broken invariant is a fault of the compiler: it outranks the files' own failures.
    return tally.internal != 0 ? kInternalErrorExitStatus : 1;
  }
  if (!unlisted.empty()) {
    print_error(str_cat(unlisted, "; compiled ", files.size(), files.size() == 1 ? " file" : " files"));
    return 1;
  }
  if (command.quiet) return 0;
  if (Result<void, std::string> written = print_summary(files.size()); !written) {
    return fatal(str_cat("failed to write to stdout: ", written.error()));
  }
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  handle_out_of_memory();
  // A closed output pipe is a failed write that the run reports, not a silent death; so is a
  // write past the file-size limit, which fails that one file.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  install_temp_file_cleanup();
  int status = run_command(argc, argv);
  restore_default_signal_actions();
  return status;
}

}  // namespace tulo::cli
