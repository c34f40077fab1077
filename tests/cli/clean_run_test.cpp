// Whatever stops a run or a file, the tree is left clean: no temporary file, and every cache
// file present is whole. Failure lines name the source file and stay one line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "test_support.h"

namespace tulo::cli {
namespace {

using testing::run_tulo;
using testing::TempDir;

// Every cache file below `dir` with its bytes.
std::map<std::string, std::string> cache_files_below(const std::string& dir) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().extension() == ".pyc") found[entry.path().string()] = testing::read_file(entry.path().string());
  }
  return found;
}

void remove_cache_directories(const std::string& dir) {
  std::vector<std::filesystem::path> caches;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().filename() == "__pycache__") caches.push_back(entry.path());
  }
  for (const auto& cache : caches) std::filesystem::remove_all(cache);
}

// Runs of 1,500 small files on four workers, each stopped by SIGINT, SIGTERM or SIGHUP
// at a random moment of its run (or not at all, when the signal comes after the end). The
// moments are spread over the length of an uninterrupted run, so the test takes the same share
// of a run whatever the build.
TEST(CleanRun, InterruptedParallelRunsLeaveNoTemporaryFileAndOnlyWholeCacheFiles) {
  TempDir dir;
  for (int d = 0; d < 30; ++d) {
    for (int f = 0; f < 50; ++f) {
      dir.write("tree/p" + std::to_string(d) + "/m" + std::to_string(f) + ".py",
                "x = " + std::to_string(d * 100 + f) + "\ndef f(a):\n    return a + " + std::to_string(f) + "\n");
    }
  }
  const std::string tree = dir / "tree";
  const std::vector<std::string> args = {"compile", "-q", "-j4", "--python-version", "3.13", "."};

  auto start = std::chrono::steady_clock::now();
  testing::RunResult clean = run_tulo(args, tree);
  auto run_length = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(clean.status, 0) << clean.err;
  const std::map<std::string, std::string> reference = cache_files_below(tree);
  ASSERT_EQ(reference.size(), 1500u);
  remove_cache_directories(tree);

  unsigned seed = std::random_device()();
  std::mt19937 rng(seed);
  auto longest = std::chrono::duration_cast<std::chrono::microseconds>(run_length).count() * 6 / 5;
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  const int kRounds = 8;
  int interrupted = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", round " << round);
    int signal_number = signals[rng() % 3];
    pid_t pid = testing::spawn_tulo(args, tree);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long long>(0, longest)(rng)));
    ::kill(pid, signal_number);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), signal_number);
      ++interrupted;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_EQ(testing::temp_files_below(tree), std::vector<std::string>{});
    for (const auto& [path, bytes] : cache_files_below(tree)) {
      auto expected = reference.find(path);
      ASSERT_NE(expected, reference.end()) << path;
      EXPECT_EQ(bytes, expected->second) << path;
    }
    // Every other round starts from no cache directories, the others replace cache files.
    if (round % 2 == 1) remove_cache_directories(tree);
  }
  std::cout << "[          ] " << interrupted << " of " << kRounds << " runs interrupted (seed " << seed << ")\n";
}

// Creates the directories of the relative path `dirs` below `base`, one component at a time,
// so that no path handed to the system is longer than a component.
void make_directories_at(int base, const std::string& dirs) {
  int fd = ::dup(base);
  size_t start = 0;
  while (start < dirs.size()) {
    size_t end = dirs.find('/', start);
    if (end == std::string::npos) end = dirs.size();
    std::string name = dirs.substr(start, end - start);
    ::mkdirat(fd, name.c_str(), 0755);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    start = end + 1;
  }
  ::close(fd);
}

// Removes `name` below the directory `dir` and everything in it, however deep.
void remove_tree_at(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0) {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd/" + std::to_string(fd))) {
      entries.push_back(entry.path().filename().string());
    }
    for (const std::string& entry : entries) {
      if (::unlinkat(fd, entry.c_str(), 0) != 0) remove_tree_at(fd, entry);
    }
    ::close(fd);
  }
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// A relative path whose cache path just fits PATH_MAX must work, though its absolute form is
// longer; a cache name of NAME_MAX bytes works, one byte more fails for that file alone.
TEST(CleanRun, LongRelativePathsWorkUpToTheSystemLimits) {
  TempDir dir;
  int base = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(base, 0);
  // Directory names of NAME_MAX bytes, the last one shorter, so that
  // "{dirs}/__pycache__/m.cpython-314.pyc" is PATH_MAX - 1 bytes long.
  const std::string cache_tail = "/__pycache__/m.cpython-314.pyc";
  size_t dirs_length = PATH_MAX - 1 - cache_tail.size();
  std::string deep;
  char letter = 'a';
  while (deep.size() < dirs_length) {
    if (!deep.empty()) deep.push_back('/');
    deep.append(std::min<size_t>(NAME_MAX, dirs_length - deep.size()), letter++);
  }
  ASSERT_EQ(deep.size() + cache_tail.size(), size_t{PATH_MAX - 1});
  ASSERT_GT(dir.path().size() + 1 + deep.size() + cache_tail.size(), size_t{PATH_MAX - 1});
  make_directories_at(base, deep);
  // The last of these gives a cache name one byte over NAME_MAX.
  const std::string fits(NAME_MAX - std::string(".cpython-314.pyc").size(), 'n');
  const std::string over = fits + "o";
  make_directories_at(base, "names");
  for (const std::string& path : {deep + "/m.py", "names/" + fits + ".py", "names/" + over + ".py"}) {
    int fd = ::openat(base, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path.size();
    ASSERT_EQ(::write(fd, "x = 1\n", 6), 6);
    ::close(fd);
  }

  testing::RunResult deep_run = run_tulo({"compile", "-q", deep + "/m.py"}, dir.path());
  EXPECT_EQ(deep_run.status, 0) << deep_run.err.substr(0, 300);
  EXPECT_EQ(deep_run.err, "");
  EXPECT_EQ(::faccessat(base, (deep + cache_tail).c_str(), F_OK, 0), 0);

  testing::RunResult names_run = run_tulo({"compile", "-q", "names"}, dir.path());
  EXPECT_EQ(names_run.status, 1);
  EXPECT_EQ(names_run.err, "tulo: failed to replace names/__pycache__/" + over + ".cpython-314.pyc for names/" + over +
                               ".py: failed to persist temporary file: File name too long (os error 36)\n"
                               "tulo: failed to compile 1 of 2 files\n");
  EXPECT_EQ(::faccessat(base, ("names/__pycache__/" + fits + ".cpython-314.pyc").c_str(), F_OK, 0), 0);
  EXPECT_EQ(testing::temp_files_below(dir / "names"), std::vector<std::string>{});

  remove_tree_at(base, deep.substr(0, deep.find('/')));
  ::close(base);
}

// A full disk, as a file-size limit: the line names the source and the temporary file, and the
// temporary file is gone.
TEST(CleanRun, WriteFailuresNameTheSourceAndLeaveNothing) {
  TempDir dir;
  std::string big = "x = (";
  for (int i = 0; i < 300; ++i) big += std::to_string(i * 1000003) + ", ";
  dir.write("big\n.py", big + ")\n");
  dir.write("small.py", "x = 1\n");
  // 512 bytes at most per file; the cache file of big\n.py is larger, that of small.py is not.
  // Going past the limit is a failed write, not SIGXFSZ.
  testing::RunResult result = run_tulo({"compile", "-j2", "."}, dir.path(), {}, "ulimit -f 1");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(testing::mask_temp_names(result.err),
            "tulo: failed to write a temporary cache file for ./big\\n.py: File too large (os error 27) at path "
            "\"./__pycache__/.tmpXXXXXX\"\n"
            "tulo: failed to compile 1 of 2 files\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "__pycache__/small.cpython-314.pyc"));
  EXPECT_FALSE(std::filesystem::exists(dir / "__pycache__/big\n.cpython-314.pyc"));
  EXPECT_EQ(testing::temp_files_below(dir.path()), std::vector<std::string>{});
}

// Names as failure lines show them: what repr() shows of the name the interpreter decodes from
// the bytes, between the quotes (taken from CPython 3.13).
TEST(CleanRun, FailureLinesEscapeNamesAsRepr) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"a\nb.py", "a\\nb.py"},
      {"t\tab.py", "t\\tab.py"},
      {"cr\r.py", "cr\\r.py"},
      {"esc\x1b[31m.py", "esc\\x1b[31m.py"},
      {"del\x7f.py", "del\\x7f.py"},
      {"back\\slash.py", "back\\\\slash.py"},
      {"bad\xff.py", "bad\\udcff.py"},
      {"surr\xed\xa0\x80.py", "surr\\udced\\udca0\\udc80.py"},
      {"trunc\xe2\x82.py", "trunc\\udce2\\udc82.py"},
      {"c1\xc2\x85.py", "c1\\x85.py"},
      {"nbsp\xc2\xa0.py", "nbsp\\xa0.py"},
      {"ls\xe2\x80\xa8.py", "ls\\u2028.py"},
      {"zw\xe2\x80\x8b.py", "zw\\u200b.py"},
      {"pua\xee\x80\x80.py", "pua\\ue000.py"},
      {"quote\"'.py", "quote\"'.py"},
      {"caf\xc3\xa9.py", "caf\xc3\xa9.py"},
      {"emoji\xf0\x9f\x98\x80.py", "emoji\xf0\x9f\x98\x80.py"},
  };
  TempDir dir;
  for (const Case& c : cases) dir.write("src/" + c.name, "return 1\n");
  testing::RunResult result = run_tulo({"compile", "-j4", "src"}, dir.path());
  EXPECT_EQ(result.status, 1);
  for (const Case& c : cases) {
    EXPECT_NE(result.err.find("tulo: failed to compile src/" + c.shown +
                              ": failed to parse Python source: 'return' outside function\n"),
              std::string::npos)
        << c.shown << "\n" << result.err;
  }
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), std::size(cases) + 1) << result.err;

  // The cache-file steps escape the same way, the temporary path included.
  dir.write("made\x1b/m.py", "x = 1\n");
  dir.write("made\x1b/__pycache__", "");
  testing::RunResult made = run_tulo({"compile", "made\x1b/m.py"}, dir.path());
  EXPECT_EQ(made.err, "tulo: failed to create made\\x1b/__pycache__ for made\\x1b/m.py: failed to create directory "
                      "`made\\x1b/__pycache__`: File exists (os error 17)\n"
                      "tulo: failed to compile 1 of 1 files\n");
}

}  // namespace
}  // namespace tulo::cli
