#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "cli/cli.h"
#include "cli/temp_files.h"
#include "common/invariant.h"
#include "support/fixture_file.h"
#include "test_support.h"

namespace tulo::cli {
namespace {

using testing::TempDir;

using testing::from_hex;

PythonVersion version_of(const std::string& text) { return *parse_python_version(text); }

// Lines written by CPython's importlib for every target (see tools/cli/gen_cache_fixtures.py);
// paths stay in hex, as some are not valid UTF-8.
std::vector<std::vector<std::string>> fixture_lines(const std::string& kind) {
  std::vector<std::vector<std::string>> lines;
  for (auto& row : testing::read_rows("cli/cache_fixtures.txt", {.split = testing::RowFormat::Split::Spaces})) {
    if (!row.fields.empty() && row.fields[0] == kind) lines.push_back(std::move(row.fields));
  }
  return lines;
}

TEST(CachePath, MatchesImportlib) {
  auto lines = fixture_lines("path");
  ASSERT_EQ(lines.size(), 4u * 13u);
  for (const auto& f : lines) {
    std::string source = from_hex(f[2]);
    Result<std::string, std::string> path = cache_path(source, version_of(f[1]));
    ASSERT_TRUE(path.ok()) << source;
    EXPECT_EQ(path.value(), from_hex(f[3])) << f[1] << " " << source;
  }
  for (const char* no_name : {"..", "/", "a/..", "."}) {
    Result<std::string, std::string> path = cache_path(no_name, PythonVersion::Py312);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(), std::string(no_name) + " has no file name");
  }
}

TEST(CacheHeader, MatchesImportlib) {
  auto lines = fixture_lines("header");
  ASSERT_EQ(lines.size(), 4u * 8u);
  for (const auto& f : lines) {
    int64_t seconds = std::stoll(f[2]);
    int64_t nanos = std::stoll(f[3]);
    uint64_t size = std::stoull(f[4]);
    EXPECT_EQ(cache_header(version_of(f[1]), header_mtime(seconds, nanos), size), from_hex(f[5]))
        << f[1] << " " << seconds << "." << nanos;
  }
}

TEST(CacheFile, PermissionBitsMatchImportlib) {
  auto lines = fixture_lines("mode");
  ASSERT_FALSE(lines.empty());
  TempDir dir;
  std::string source = dir.write("m.py", "pass\n");
  mode_t old_mask = ::umask(0);
  for (const auto& f : lines) {
    SourceStatus status{static_cast<mode_t>(std::stoul(f[2], nullptr, 8)), 5, 1700000000, 0};
    ASSERT_TRUE(write_cache_file(source, status, version_of(f[1]), "code").ok());
    struct stat st;
    ASSERT_EQ(::stat(cache_path(source, version_of(f[1])).value().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, std::stoul(f[3], nullptr, 8)) << "source mode " << f[2];
  }
  ::umask(old_mask);
}

// A new cache file (written unnamed and linked) and a replaced one (through a named temporary
// file) get the same mode, the umask applied as the interpreter's open() applies it; a worker
// that met an existing file keeps writing new ones whole.
TEST(CacheFile, NewAndReplacedFilesGetTheSameModeUnderTheUmask) {
  auto lines = fixture_lines("mode");
  ASSERT_FALSE(lines.empty());
  TempDir dir;
  mode_t old_mask = ::umask(0);
  int case_number = 0;
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    ::umask(mask);
    for (const auto& f : lines) {
      std::string source = dir.write("m" + std::to_string(case_number++) + "/m.py", "pass\n");
      SourceStatus status{static_cast<mode_t>(std::stoul(f[2], nullptr, 8)), 5, 1700000000, 0};
      std::string cache = cache_path(source, version_of(f[1])).value();
      CacheWriteHints hints;
      for (const char* step : {"new", "replaced"}) {
        ASSERT_TRUE(write_cache_file(source, status, version_of(f[1]), step, &hints).ok()) << step;
        struct stat st;
        ASSERT_EQ(::stat(cache.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, std::stoul(f[3], nullptr, 8) & ~mask)
            << step << " source mode " << f[2] << " umask " << mask;
        EXPECT_EQ(testing::read_file(cache).substr(16), step);
      }
      EXPECT_TRUE(hints.targets_exist);
      std::string other = dir.write("m" + std::to_string(case_number++) + "/m.py", "pass\n");
      ASSERT_TRUE(write_cache_file(other, status, version_of(f[1]), "after", &hints).ok());
      EXPECT_EQ(testing::read_file(cache_path(other, version_of(f[1])).value()).substr(16), "after");
    }
  }
  ::umask(old_mask);
  EXPECT_TRUE(testing::temp_files_below(dir.path()).empty());
}

TEST(CacheFile, ReplacesAtomically) {
  TempDir dir;
  std::string source = dir.write("pkg/m.py", "pass\n");
  SourceStatus status{0644, 10, 1700000000, 0};
  ASSERT_TRUE(write_cache_file(source, status, PythonVersion::Py314, "first").ok());
  std::string cache = dir / "pkg/__pycache__/m.cpython-314.pyc";
  EXPECT_EQ(testing::read_file(cache), from_hex("2b0e0d0a0000000000f153650a000000") + "first");
  int reader = ::open(cache.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(write_cache_file(source, status, PythonVersion::Py314, "second, longer").ok());
  // A reader of the old file keeps seeing it whole; the path names the new one.
  char buffer[64];
  ssize_t got = ::pread(reader, buffer, sizeof buffer, 0);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), from_hex("2b0e0d0a0000000000f153650a000000") + "first");
  EXPECT_EQ(testing::read_file(cache).substr(16), "second, longer");
  EXPECT_TRUE(testing::temp_files_below(dir.path()).empty());
}

TEST(CacheFile, FailuresLeaveNothingBehind) {
  TempDir dir;
  SourceStatus status{0644, 10, 1700000000, 0};
  // __pycache__ is a regular file.
  std::string blocked = dir.write("blocked/m.py", "");
  dir.write("blocked/__pycache__", "");
  auto created = write_cache_file(blocked, status, PythonVersion::Py313, "x");
  ASSERT_FALSE(created.ok());
  std::string cache_dir = dir / "blocked/__pycache__";
  EXPECT_EQ(created.error(), "failed to create " + cache_dir + " for " + blocked + ": failed to create directory `" +
                                 cache_dir + "`: File exists (os error 17)");
  // The cache path is a directory: the rename fails and the temporary file goes.
  std::string source = dir.write("occupied/m.py", "");
  std::filesystem::create_directories(dir / "occupied/__pycache__/m.cpython-313.pyc/inner");
  auto replaced = write_cache_file(source, status, PythonVersion::Py313, "x");
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), "failed to replace " + (dir / "occupied/__pycache__/m.cpython-313.pyc") + " for " +
                                  source + ": failed to persist temporary file: Is a directory (os error 21)");
  // An impossible modification time.
  auto mtime = write_cache_file(source, SourceStatus{0644, 1, 5, 1000000000}, PythonVersion::Py313, "x");
  ASSERT_FALSE(mtime.ok());
  EXPECT_EQ(mtime.error(), "failed to read the mtime for " + source + ": invalid timestamp");
  if (::geteuid() != 0) {
    std::string readonly = dir.write("readonly/m.py", "");
    std::filesystem::create_directories(dir / "readonly/__pycache__");
    ::chmod((dir / "readonly/__pycache__").c_str(), 0555);
    auto denied = write_cache_file(readonly, status, PythonVersion::Py313, "x");
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().rfind("failed to create a temporary cache file for " + readonly +
                                       ": Permission denied (os error 13) at path \"" + dir.path() +
                                       "/readonly/__pycache__/.tmp",
                                   0),
              0u)
        << denied.error();
  }
  EXPECT_TRUE(testing::temp_files_below(dir.path()).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "blocked/__pycache__/m.cpython-313.pyc"));
}

// The header records the status of the file that was read, and the messages of a source that
// cannot be read tell a failed status query (not with --check, which queries none) from a
// failed open or read.
TEST(CompileFile, HeaderAndSourceFailures) {
  TempDir dir;
  std::string source = dir.write("m.py", "x = 1\n");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  pipeline::CompileOptions options;
  options.python_version = PythonVersion::Py314;
  ASSERT_TRUE(compile_file(source, false, options).ok());
  EXPECT_EQ(testing::read_file(dir / "__pycache__/m.cpython-314.pyc").substr(0, 16),
            from_hex("2b0e0d0a0000000001f1536506000000"));

  std::string missing = dir / "missing.py";
  std::string shown_error = ": No such file or directory (os error 2)";
  struct Case {
    std::string path;
    bool check;
    std::string message;
  };
  std::vector<Case> cases = {
      {missing, false, "failed to inspect " + missing + ": failed to query metadata of file `" + missing + "`" + shown_error},
      {missing, true, "failed to read " + missing + ": failed to open file `" + missing + "`" + shown_error},
      {dir.path(), false, "failed to read " + dir.path() + ": failed to read from file `" + dir.path() +
                              "`: Invalid argument (os error 22)"},
      {dir.path(), true, "failed to read " + dir.path() + ": failed to read from file `" + dir.path() +
                             "`: Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    auto result = compile_file(c.path, c.check, options);
    ASSERT_FALSE(result.ok()) << c.path;
    EXPECT_EQ(result.error(), c.message) << "check " << c.check;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "__pycache__/missing.cpython-314.pyc"));
}

// The temporary file goes into the cache directory as the cache path spells it, so its path
// is never longer than the cache file's: a relative directory stays relative.
TEST(CacheFile, TemporaryPathsKeepTheDirectoryAsGiven) {
  TempDir dir;
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string missing_error, made_path;
  {
    Result<TempFile, std::string> missing = TempFile::create("sub", 0600);  // "sub" does not exist
    if (!missing.ok()) missing_error = missing.error();
    Result<TempFile, std::string> made = TempFile::create(".", 0600);
    if (made.ok()) made_path = made.value().path();
  }
  std::filesystem::current_path(cwd);
  EXPECT_EQ(testing::mask_temp_names(missing_error),
            "No such file or directory (os error 2) at path \"sub/.tmpXXXXXX\"");
  EXPECT_EQ(testing::mask_temp_names(made_path), "./.tmpXXXXXX");
  EXPECT_TRUE(testing::temp_files_below(dir.path()).empty());
}

TEST(CacheFileDeathTest, InternalStopRemovesOpenTemporaryFiles) {
  TempDir dir;
  auto stop_with_open_file = [&] {
    install_temp_file_cleanup();
    Result<TempFile, std::string> temp = TempFile::create(dir.path(), 0644);
    if (!temp.ok()) std::_Exit(3);
    TULO_CHECK(false, "stopping with ", temp.value().path(), " open");
  };
  EXPECT_EXIT(stop_with_open_file(), ::testing::ExitedWithCode(101),
              "tulo: internal error: stopping with .*/\\.tmp.* open");
  EXPECT_TRUE(testing::temp_files_below(dir.path()).empty());
}

// Stops of a process whose threads create, write, rename and remove temporary files as fast
// as they can: whenever the stop comes, no temporary file is left, and every renamed file is
// whole.
class TempFileStopTest : public ::testing::Test {
 protected:
  static constexpr int kThreads = 4;

  static std::string content_of(int thread) { return std::string(8192 + thread, static_cast<char>('a' + thread)); }

  // Starts the threads and returns; they run until the process ends.
  void churn() const {
    for (int t = 0; t < kThreads; ++t) {
      std::thread([dir = dir_.path(), t] {
        std::string content = content_of(t);
        std::string_view head = std::string_view(content).substr(0, 16);
        std::string_view tail = std::string_view(content).substr(16);
        for (unsigned i = 0;; ++i) {
          Result<TempFile, std::string> temp = TempFile::create(dir, 0644);
          if (!temp.ok()) std::_Exit(3);
          if (!temp.value().write_all(head, tail).ok()) std::_Exit(4);
          // Two of three are renamed over one of a few targets, the third is removed.
          std::string target = dir + "/out" + std::to_string(t) + "-" + std::to_string(i % 5);
          if (i % 3 != 2 && !temp.value().persist(target).ok()) std::_Exit(5);
        }
      }).detach();
    }
  }

  void wait_a_little(unsigned round) const {
    ::usleep((round * 7919u) % 12000u);
  }

  void expect_clean(unsigned round) const {
    EXPECT_TRUE(testing::temp_files_below(dir_.path()).empty()) << "round " << round;
    for (int t = 0; t < kThreads; ++t) {
      for (int k = 0; k < 5; ++k) {
        std::string target = dir_ / ("out" + std::to_string(t) + "-" + std::to_string(k));
        if (std::filesystem::exists(target)) {
          EXPECT_EQ(testing::read_file(target), content_of(t)) << target;
        }
      }
    }
  }

  TempDir dir_;
};

TEST_F(TempFileStopTest, SignalsEndTheProcessByThemselvesAndRemoveEveryTemporaryFile) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (bool waiting_thread : {true, false}) {
    for (unsigned round = 0; round < 12; ++round) {
      int signal_number = signals[round % 3];
      auto interrupted = [&] {
        // The default action, whatever this process inherited (a shell's background job
        // ignores SIGINT); IgnoredSignalsStayIgnored covers a signal that the parent ignores.
        ::signal(signal_number, SIG_DFL);
        install_temp_file_cleanup(waiting_thread);
        churn();
        wait_a_little(round);
        ::kill(::getpid(), signal_number);
        for (;;) ::pause();
      };
      EXPECT_EXIT(interrupted(), ::testing::KilledBySignal(signal_number), "") << "waiting thread " << waiting_thread;
      expect_clean(round);
    }
  }
}

TEST_F(TempFileStopTest, InternalStopWaitsForTheOtherThreads) {
  for (unsigned round = 0; round < 12; ++round) {
    auto stopped = [&] {
      install_temp_file_cleanup();
      churn();
      wait_a_little(round);
      TULO_CHECK(false, "stop in round ", round);
    };
    EXPECT_EXIT(stopped(), ::testing::ExitedWithCode(101), "tulo: internal error: stop in round");
    expect_clean(round);
  }
}

// A parent's choice to ignore a signal holds.
TEST(TempFileSignalsDeathTest, IgnoredSignalsStayIgnored) {
  auto ignoring = [] {
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGTERM, SIG_DFL);
    install_temp_file_cleanup();
    ::kill(::getpid(), SIGHUP);
    ::usleep(20000);
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
  };
  EXPECT_EXIT(ignoring(), ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace tulo::cli
