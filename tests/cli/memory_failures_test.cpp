// Running out of memory, in-process (the handlers) and in the program under an address-space
// limit.
#include <gmp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <vector>

#include "cli/cli.h"
#include "cli/thread_pool.h"
#include "common/invariant.h"
#include "common/out_of_memory.h"
#include "common/str_cat.h"
#include "test_support.h"

namespace tulo::cli {
namespace {

using testing::run_tulo;
using testing::TempDir;

constexpr const char* kNoLimitUnderAsan =
    "AddressSanitizer reserves terabytes of address space: an address-space limit leaves it none";

// In a child process that takes the handlers over: exits with status 3 when `runs_out` throws
// std::bad_alloc inside a file's scope.
template <typename RunsOut>
void catch_in_scope(RunsOut runs_out) {
  handle_out_of_memory();
  InvariantScope scope;
  try {
    runs_out();
  } catch (const std::bad_alloc&) {
    std::_Exit(3);
  }
  std::_Exit(0);
}

// The new handler comes to out_of_memory(), and a std::bad_alloc that reaches a function that
// cannot throw stops the run as running out outside a file does.
TEST(MemoryFailures, NewHandlerAndTerminateComeToOneHandling) {
  EXPECT_EXIT(catch_in_scope([] { std::get_new_handler()(); }), ::testing::ExitedWithCode(3), "^$");
  auto through_noexcept = []() noexcept {
    handle_out_of_memory();
    InvariantScope scope;
    out_of_memory();
  };
  EXPECT_EXIT(through_noexcept(), ::testing::ExitedWithCode(kFatalErrorExitStatus), "^tulo: out of memory\n$");
}

// GMP's allocations come to out_of_memory() too: a product of 2^36 bits under a limit a little
// above what the process holds.
TEST(MemoryFailures, GmpAllocationsComeToOneHandling) {
#if defined(TULO_ADDRESS_SANITIZER)
  GTEST_SKIP() << kNoLimitUnderAsan;
#else
  auto big_product = [] {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    struct rlimit limit = {used + (rlim_t{64} << 20), used + (rlim_t{64} << 20)};
    ::setrlimit(RLIMIT_AS, &limit);
    mpz_t x;
    mpz_init_set_ui(x, 1);
    mpz_mul_2exp(x, x, uint64_t{1} << 36);
  };
  EXPECT_EXIT(catch_in_scope(big_product), ::testing::ExitedWithCode(3), "^$");
#endif
}

#if !defined(TULO_ADDRESS_SANITIZER)
// The shell command that limits the address space to `mib` MiB.
std::string limit(size_t mib) { return "ulimit -v " + std::to_string(mib << 10); }

// The smallest address-space limit in MiB, to 4 MiB, above `low` and up to `high`, under which
// the program run with `args` in `dir` ends with status 0; 0 when not even `high` is.
size_t smallest_limit_that_compiles(const TempDir& dir, const std::vector<std::string>& args, size_t low,
                                    size_t high) {
  auto compiles = [&](size_t mib) { return run_tulo(args, dir.path(), {}, limit(mib)).status == 0; };
  if (!compiles(high)) return 0;
  while (high - low > 4) {
    size_t middle = (low + high) / 2;
    (compiles(middle) ? high : low) = middle;
  }
  return high;
}

// The smallest address-space limit, in MiB, under which the program compiles one small file.
size_t smallest_limit_that_fits(const TempDir& dir) {
  return smallest_limit_that_compiles(dir, {"compile", "-j", "1", "small/s0.py"}, 0, 8192);
}

// A module of lambdas nested as deep as marshal writes them: much memory to compile, and some
// stack.
std::string deepest_lambdas() {
  std::string lambdas = "f = ";
  for (int i = 0; i < 998; ++i) lambdas += "lambda: ";
  return lambdas + "1\n";
}

// Writes five small files into `dir`/small: the smallest limit under which one of them compiles
// (0 above 8 GiB), with none of them compiled.
size_t write_small_files(const TempDir& dir) {
  for (int i = 0; i < 5; ++i) dir.write("small/s" + std::to_string(i) + ".py", "x = " + std::to_string(i) + "\n");
  size_t fits = smallest_limit_that_fits(dir);
  std::filesystem::remove_all(dir / "small/__pycache__");
  return fits;
}
#endif

// Under an address-space limit: too little to start is one line and status 2 at every limit
// where the program runs at all; a run that fits compiles everything, whatever the worker
// count asked for, on workers with full stacks or, where no full stack fits, smaller ones; a
// file that does not fit fails alone with one line, nothing written for it (an old cache file
// kept), no temporary file left, and the others are compiled; so does a file nested deeper
// than the smaller stacks hold.
TEST(MemoryFailures, UnderAnAddressSpaceLimit) {
#if defined(TULO_ADDRESS_SANITIZER)
  GTEST_SKIP() << kNoLimitUnderAsan;
#else
  TempDir dir;
  size_t fits = write_small_files(dir);
  ASSERT_GT(fits, 0u) << "the program needs more than 8 GiB of address space";

  const std::string workers = "tulo: failed to start compilation workers: Cannot allocate memory (os error 12)\n";
  bool ran = false;
  // Below what fits: the program either cannot be loaded (only below every limit where it runs)
  // or reports one line.
  for (size_t mib = fits > 320 ? fits - 320 : 16; mib < fits; mib += 20) {
    SCOPED_TRACE(mib);
    testing::RunResult result = run_tulo({"compile", "-j", "1", "small"}, dir.path(), {}, limit(mib));
    // The system ends a program whose image it cannot map in with SIGSEGV, the loader one whose
    // libraries it cannot map with status 127.
    bool loaded = !(result.status == 128 + SIGSEGV && result.err.empty()) &&
                  !(result.status == 127 && result.err.find("error while loading shared libraries") != std::string::npos);
    if (!loaded && !ran) continue;
    ran = true;
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.err == workers || result.err == "tulo: out of memory\n") << result.err;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_TRUE(ran);
  // Just short of what fits: room for the smallest worker stack, but not for the thread's own
  // memory beside it.
  testing::RunResult short_of_workers = run_tulo({"compile", "-j", "1", "small"}, dir.path(), {}, limit(fits - 8));
  EXPECT_EQ(short_of_workers.status, 2);
  EXPECT_EQ(short_of_workers.err, workers);
  EXPECT_FALSE(std::filesystem::exists(dir / "small/__pycache__"));

  // Some 300 MB to compile, far more than the room left above what a small file needs.
  std::string big;
  for (int i = 0; i < 400000; ++i) big += "x" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  dir.write("big.py", big);
  // Calls nested as deep as 3.14 compiles them (Debian's 3.14.8), which needs some 70 MB of
  // stack: more than the smaller stacks hold, less than a full one.
  TempDir nested_dir;
  std::string nested_text = "x = f";
  for (int i = 0; i < 37200; ++i) nested_text += "()";
  nested_dir.write("d.py", nested_text + "\n");
  struct Case {
    const char* jobs;
    bool replace;
  };
  // Under the first limit no full stack fits (one is far larger than what a small file needs),
  // under the second one does.
  for (size_t mib : {fits + 32, fits + 320}) {
    SCOPED_TRACE(mib);
    const bool full_stacks = mib != fits + 32;
    testing::RunResult nested = run_tulo({"compile", "-j", "1", "d.py"}, nested_dir.path(), {}, limit(mib));
    EXPECT_EQ(nested.status, full_stacks ? 0 : 1);
    EXPECT_EQ(nested.err,
              full_stacks ? "" : "tulo: failed to compile d.py: out of memory\ntulo: failed to compile 1 of 1 files\n");
    EXPECT_EQ(std::filesystem::exists(nested_dir / "__pycache__/d.cpython-314.pyc"), full_stacks);
    EXPECT_TRUE(testing::temp_files_below(nested_dir.path()).empty());
    std::filesystem::remove_all(nested_dir / "__pycache__");
    for (Case c : {Case{"1", false}, Case{"3", false}, Case{"1", true}, Case{"3", true}}) {
      SCOPED_TRACE(std::string("-j ") + c.jobs + (c.replace ? ", replacing" : ""));
      std::filesystem::remove_all(dir / "__pycache__");
      std::filesystem::remove_all(dir / "small/__pycache__");
      if (c.replace) {
        dir.write("__pycache__/big.cpython-314.pyc", "old");
        for (int i = 0; i < 5; ++i) dir.write("small/__pycache__/s" + std::to_string(i) + ".cpython-314.pyc", "old");
      }
      testing::RunResult small = run_tulo({"compile", "-j", c.jobs, "small"}, dir.path(), {}, limit(mib));
      EXPECT_EQ(small.status, 0) << small.err;
      EXPECT_EQ(small.out, "Compiled 5 files\n");
      if (c.replace) {
        for (int i = 0; i < 5; ++i) dir.write("small/__pycache__/s" + std::to_string(i) + ".cpython-314.pyc", "old");
      }
      testing::RunResult all = run_tulo({"compile", "-j", c.jobs, "."}, dir.path(), {}, limit(mib));
      EXPECT_EQ(all.status, 1);
      EXPECT_EQ(all.err, "tulo: failed to compile ./big.py: out of memory\ntulo: failed to compile 1 of 6 files\n");
      EXPECT_EQ(all.out, "");
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(testing::read_file(dir / "small/__pycache__/s" + std::to_string(i) + ".cpython-314.pyc").substr(0, 4),
                  "\x2b\x0e\x0d\x0a");
      }
      EXPECT_EQ(std::filesystem::exists(dir / "__pycache__/big.cpython-314.pyc"), c.replace);
      if (c.replace) {
        EXPECT_EQ(testing::read_file(dir / "__pycache__/big.cpython-314.pyc"), "old");
      }
      EXPECT_TRUE(testing::temp_files_below(dir.path()).empty());
    }
  }
#endif
}

// Under a larger limit a file never fares worse. A file of lambdas nested as deep as 3.13
// compiles them (much memory, some stack), beside small files on one worker and on three, and a
// file of calls nested as deep as 3.14 compiles them (much stack) alone in a directory, which
// the workers that start by default would walk were there no limit: each fails with "out of
// memory" under the smaller limits and compiles under every limit from the first one where it
// does, up to one where a lone worker has a full stack; the small files compile under each.
TEST(MemoryFailures, ALargerLimitNeverFailsAFileThatASmallerOneCompiled) {
#if defined(TULO_ADDRESS_SANITIZER)
  GTEST_SKIP() << kNoLimitUnderAsan;
#else
  TempDir dir;
  size_t fits = write_small_files(dir);
  ASSERT_GT(fits, 0u) << "the program needs more than 8 GiB of address space";
  dir.write("small/deep.py", deepest_lambdas());
  std::string calls = "x = f";
  for (int i = 0; i < 37200; ++i) calls += "()";
  dir.write("alone/deep.py", calls + "\n");
  struct Case {
    const char* directory;
    const char* target;
    std::vector<std::string> jobs;
    size_t others;  // the small files beside it
  };
  for (const Case& c : {Case{"small", "3.13", {"-j", "1"}, 5}, Case{"small", "3.13", {"-j", "3"}, 5},
                        Case{"alone", "3.14", {}, 0}}) {
    SCOPED_TRACE(str_cat(c.directory, c.jobs.empty() ? ", default jobs" : ", -j " + c.jobs[1]));
    std::vector<std::string> args = {"compile", "-q", "--python-version", c.target, c.directory};
    args.insert(args.begin() + 1, c.jobs.begin(), c.jobs.end());
    const std::string pycache = dir / c.directory + "/__pycache__";
    std::string tag = str_cat(".cpython-3", std::string_view(c.target).substr(2), ".pyc");
    const std::string failed = str_cat("tulo: failed to compile ", c.directory, "/deep.py: out of memory\n",
                                       "tulo: failed to compile 1 of ", c.others + 1, " files\n");
    std::optional<size_t> compiled_from;
    for (size_t mib = fits; mib <= fits + 2 * (kWorkerStackSize >> 20) + 64; mib += 28) {
      SCOPED_TRACE(mib);
      std::filesystem::remove_all(pycache);
      testing::RunResult result = run_tulo(args, dir.path(), {"TULO_NUM_THREADS=8"}, limit(mib));
      for (size_t i = 0; i < c.others; ++i) {
        EXPECT_TRUE(std::filesystem::exists(pycache + "/s" + std::to_string(i) + tag));
      }
      if (result.status == 0) {
        if (!compiled_from) compiled_from = mib;
        EXPECT_TRUE(std::filesystem::exists(pycache + "/deep" + tag));
        continue;
      }
      EXPECT_FALSE(compiled_from) << "compiled under " << *compiled_from << " MiB";
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, failed);
    }
    ASSERT_TRUE(compiled_from);
    EXPECT_GT(*compiled_from, fits);
  }
#endif
}

// Three files that each need much memory, beside small files, on three workers, under limits
// from where a small file compiles to past where one of them compiles beside the small files: the
// run always goes on (never status 2) and compiles the small files; the three fare alike, each as
// one alone would, so every run under a limit ends alike, and from the limit where one of them
// compiles beside the small files all three do.
TEST(MemoryFailures, FilesThatNeedMuchMemoryAtOnceFareAsOneAlone) {
#if defined(TULO_ADDRESS_SANITIZER)
  GTEST_SKIP() << kNoLimitUnderAsan;
#else
  TempDir dir;
  size_t fits = write_small_files(dir);
  ASSERT_GT(fits, 0u) << "the program needs more than 8 GiB of address space";
  for (int i = 0; i < 3; ++i) dir.write("small/deep" + std::to_string(i) + ".py", deepest_lambdas());
  std::vector<std::string> one = {"compile", "-q", "-j", "3", "--python-version", "3.13", "small/deep0.py"};
  for (int i = 0; i < 5; ++i) one.push_back("small/s" + std::to_string(i) + ".py");
  const size_t alone = smallest_limit_that_compiles(dir, one, fits, fits + 2 * (kWorkerStackSize >> 20) + 64);
  ASSERT_GT(alone, fits);
  const std::string pycache = dir / "small/__pycache__";
  std::string failed;
  for (int i = 0; i < 3; ++i) failed += "tulo: failed to compile small/deep" + std::to_string(i) + ".py: out of memory\n";
  failed += "tulo: failed to compile 3 of 8 files\n";
  std::optional<size_t> compiled_from;
  for (size_t mib = fits; mib <= alone + 48; mib += 8) {
    SCOPED_TRACE(mib);
    std::optional<testing::RunResult> first;
    for (int run = 0; run < 2; ++run) {
      std::filesystem::remove_all(pycache);
      testing::RunResult result =
          run_tulo({"compile", "-q", "-j", "3", "--python-version", "3.13", "small"}, dir.path(), {}, limit(mib));
      ASSERT_TRUE(result.status == 0 || result.status == 1) << result.status << " " << result.err;
      EXPECT_EQ(result.out, "");
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(std::filesystem::exists(pycache + "/s" + std::to_string(i) + ".cpython-313.pyc"));
      }
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::filesystem::exists(pycache + "/deep" + std::to_string(i) + ".cpython-313.pyc"),
                  result.status == 0);
      }
      EXPECT_EQ(result.err, result.status == 0 ? "" : failed);
      if (first) {
        EXPECT_EQ(result.status, first->status);
      }
      first = result;
    }
    if (first->status == 0 && !compiled_from) compiled_from = mib;
    EXPECT_EQ(first->status, compiled_from ? 0 : 1) << "compiled from " << compiled_from.value_or(0) << " MiB";
    if (mib >= alone) {
      EXPECT_EQ(first->status, 0) << "one of the files compiles alone from " << alone << " MiB";
    }
  }
#endif
}

}  // namespace
}  // namespace tulo::cli
