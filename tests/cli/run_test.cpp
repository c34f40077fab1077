#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace tulo::cli {
namespace {

using testing::run_tulo;
using testing::TempDir;

// What a module-level `return` gives.
const std::string kReturnOutside = ": failed to parse Python source: 'return' outside function\n";

TEST(Run, FatalErrorsStopTheRunWithStatus2) {
  TempDir dir;
  dir.write("good.py", "x = 1\n");
  dir.write("only/__pycache__/a.py", "");
  dir.write("only/notes.txt", "");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"compile", "good.py", "missing.py"},
       "tulo: failed to inspect missing.py: failed to query metadata of file `missing.py`: No such file or directory "
       "(os error 2)\n"},
      {{"compile", "fifo", "good.py"}, "tulo: fifo is neither a file nor a directory\n"},
      {{"compile", "only"}, "tulo: no Python files found\n"},
      {{"compile", "bad\xFF/x.py"},
       "tulo: failed to inspect bad\\udcff/x.py: failed to query metadata of file `bad\\udcff/x.py`: No such file or "
       "directory (os error 2)\n"},
      {{"compile", "good.py", "line\nbreak.py"},
       "tulo: failed to inspect line\\nbreak.py: failed to query metadata of file `line\\nbreak.py`: No such file or "
       "directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    testing::RunResult result = run_tulo(c.args, dir.path());
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
}

TEST(Run, ReportsEveryFileInListOrderWhateverTheWorkerCount) {
  TempDir dir;
  // Twenty files over several directories: some cannot be decoded, some are refused by the
  // compiler, the rest compile.
  for (int i = 0; i < 20; ++i) {
    std::string name = std::string(i % 3 == 0 ? "pkg/" : i % 3 == 1 ? ".hidden/" : "") + "m" + std::to_string(i) + ".py";
    dir.write(name, i % 4 == 0 ? "s = '\xFF'\n" : i % 4 == 1 ? "return 1\n" : "x = 1\n");
  }
  dir.write("pkg/__pycache__/skipped.py", "");
  dir.write("latin.py", "# coding: latin-1\ns = '\xE9'\n");
  dir.write("nul.py", std::string("x = 1\0\n", 7));

  auto run = [&](const std::string& jobs) { return run_tulo({"compile", "-j", jobs, "--python-version", "3.13"}, dir.path()); };
  testing::RunResult one = run("1");
  testing::RunResult eight = run("8");
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(eight.status, 1);
  EXPECT_EQ(one.err, eight.err);
  EXPECT_EQ(one.out, "");
  EXPECT_EQ(eight.out, "");
  // Spot checks of the order and the wording.
  EXPECT_EQ(one.err.rfind("tulo: failed to compile ./.hidden/m1.py" + kReturnOutside, 0), 0u) << one.err;
  EXPECT_NE(one.err.find("tulo: failed to compile ./m5.py" + kReturnOutside + "tulo: failed to decode ./m8.py"),
            std::string::npos) << one.err;
  EXPECT_NE(one.err.find("tulo: failed to decode ./m8.py: source is not valid UTF-8: invalid utf-8 sequence of 1 "
                         "bytes from index 5\n"),
            std::string::npos);
  EXPECT_NE(one.err.find("tulo: failed to decode ./nul.py: source code string cannot contain null bytes\n"),
            std::string::npos);
  EXPECT_NE(one.err.find("tulo: failed to decode ./pkg/m0.py"), std::string::npos);
  EXPECT_EQ(one.err.find("skipped"), std::string::npos);
  EXPECT_EQ(one.err.find("latin.py"), std::string::npos);
  EXPECT_EQ(one.err.substr(one.err.size() - 39), "tulo: failed to compile 11 of 22 files\n");
  // Every file that compiled has its cache file; the refused ones have none.
  EXPECT_TRUE(std::filesystem::exists(dir / "__pycache__/latin.cpython-313.pyc"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".hidden/__pycache__/m10.cpython-313.pyc"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".hidden/__pycache__/m1.cpython-313.pyc"));
  EXPECT_TRUE(testing::temp_files_below(dir.path()).empty());
}

// A broken invariant fails its own file: one line naming it (its text escaped like a path's),
// nothing written for it and no temporary file left, every other file compiled, status 101
// (above the 1 of the other failures). Running out of memory in the middle of a file does the
// same with its own line and status 1. On one worker and on several, the files after it on the
// same worker and in the same batch are compiled too.
TEST(Run, FailuresInTheMiddleOfAFileFailItAlone) {
  struct Fault {
    const char* prefix;  // of the names that the fault program fails (tests/fault/fault_main.cpp)
    int status;
    std::string (*line)(const std::string& path, const char* where);
  };
  const Fault faults[] = {
      {"break_", 101,
       [](const std::string& path, const char* where) {
         return "tulo: internal error in " + path + ": injected fault \\x1b[2J at " + where + "\n";
       }},
      {"oom_", 1,
       [](const std::string& path, const char*) { return "tulo: failed to compile " + path + ": out of memory\n"; }},
  };
  struct Case {
    const char* jobs;
    bool replace;  // the cache files exist already: written through temporary files
  };
  const Case cases[] = {{"1", false}, {"4", false}, {"1", true}, {"4", true}};
  for (const Fault& fault : faults) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(fault.prefix) + " -j " + c.jobs + (c.replace ? ", replacing" : ""));
      std::string prefix = fault.prefix;
      TempDir dir;
      for (int i = 0; i < 12; ++i) dir.write("pkg/m" + std::to_string(i) + ".py", "x = " + std::to_string(i) + "\n");
      dir.write("pkg/" + prefix + "compile_1.py", "y = 1\n");
      dir.write("pkg/" + prefix + "compile_2.py", "y = 2\n");
      dir.write("pkg/" + prefix + "write.py", "y = 3\n");
      dir.write("pkg/sub/" + prefix + "compile_3.py", "y = 4\n");
      dir.write("pkg/sub/return.py", "return 1\n");
      std::string old_cache = dir / ("pkg/__pycache__/" + prefix + "write.cpython-314.pyc");
      if (c.replace) {
        ASSERT_EQ(run_tulo({"compile", "-q", "pkg"}, dir.path()).status, 1);
        std::filesystem::remove_all(dir / "pkg/__pycache__");
        std::filesystem::remove_all(dir / "pkg/sub/__pycache__");
        dir.write("pkg/__pycache__/" + prefix + "write.cpython-314.pyc", "old");
        for (int i = 0; i < 12; ++i) dir.write("pkg/__pycache__/m" + std::to_string(i) + ".cpython-314.pyc", "old");
      }
      testing::RunResult result = run_tulo({"compile", "-j", c.jobs, "pkg"}, dir.path(), {}, "", TULO_FAULT_BINARY);
      EXPECT_EQ(result.status, fault.status);
      std::string write_line = c.replace ? fault.line("pkg/" + prefix + "write.py", "write") : std::string();
      EXPECT_EQ(result.err, fault.line("pkg/" + prefix + "compile_1.py", "compile") +
                                fault.line("pkg/" + prefix + "compile_2.py", "compile") + write_line +
                                fault.line("pkg/sub/" + prefix + "compile_3.py", "compile") +
                                "tulo: failed to compile pkg/sub/return.py" + kReturnOutside +
                                "tulo: failed to compile " + (c.replace ? "5" : "4") + " of 17 files\n");
      EXPECT_EQ(result.out, "");
      for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(testing::read_file(dir / "pkg/__pycache__/m" + std::to_string(i) + ".cpython-314.pyc").substr(0, 4),
                  "\x2b\x0e\x0d\x0a");
      }
      EXPECT_FALSE(std::filesystem::exists(dir / ("pkg/__pycache__/" + prefix + "compile_1.cpython-314.pyc")));
      EXPECT_FALSE(std::filesystem::exists(dir / ("pkg/sub/__pycache__/" + prefix + "compile_3.cpython-314.pyc")));
      EXPECT_EQ(testing::read_file(old_cache).substr(0, 4), c.replace ? "old" : "\x2b\x0e\x0d\x0a");
      EXPECT_TRUE(testing::temp_files_below(dir.path()).empty());
    }
  }
}

// A failure reason that quotes the source shows its non-printable characters as a path shows
// them (str.isprintable), so that a source cannot send commands to the terminal or break the
// one line of its failure; backslashes and quotes are kept as written.
TEST(Run, SourceTextInMessagesIsEscaped) {
  struct Case {
    const char* source;
    const char* line;
  };
  const Case cases[] = {
      {"x = 1\x1b[2J\n", "compile m.py: failed to parse Python source: Got unexpected token \\x1b at byte range 5..6"},
      {"def f(\x0b):\n  pass\n", "compile m.py: failed to parse Python source: Got unexpected token \\x0b at byte range 6..7"},
      {"x = a\x1c" "b\n", "compile m.py: failed to parse Python source: Got unexpected token \\x1c at byte range 5..6"},
      {"x = \xc2\x85\n", "compile m.py: failed to parse Python source: Got unexpected token \\x85 at byte range 4..6"},
      {"x = \xe2\x80\xa8 1\n", "compile m.py: failed to parse Python source: Got unexpected token \\u2028 at byte range 4..7"},
      {"x = \xe2\x80\xa9\n", "compile m.py: failed to parse Python source: Got unexpected token \\u2029 at byte range 4..7"},
      {"x = \xef\xbb\xbf\n", "compile m.py: failed to parse Python source: Got unexpected token \\ufeff at byte range 4..7"},
      {"x = 1 \\ $\n", "compile m.py: failed to parse Python source: Expected a newline after line continuation character at byte range 7..8"},
      {"x = 1 $\n", "compile m.py: failed to parse Python source: Got unexpected token $ at byte range 6..7"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("m.py", c.source);
    testing::RunResult result = run_tulo({"compile", "m.py"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string("tulo: failed to ") + c.line + "\ntulo: failed to compile 1 of 1 files\n") << c.source;
  }
}

// A malformed TULO_NUM_THREADS is a usage error naming it, before any file is looked at; a
// --jobs far above the file count runs no more workers than files.
TEST(Run, WorkerCounts) {
  TempDir dir;
  for (int i = 0; i < 40; ++i) dir.write("m" + std::to_string(i) + ".py", "x = 1\n");
  for (const char* value : {"abc", "-3", "0", ""}) {
    testing::RunResult result = run_tulo({"compile", "."}, dir.path(), {std::string("TULO_NUM_THREADS=") + value});
    EXPECT_EQ(result.status, 2) << value;
    EXPECT_EQ(result.err.rfind(std::string("tulo: invalid value '") + value +
                                   "' for the environment variable TULO_NUM_THREADS: ",
                               0),
              0u)
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "__pycache__"));
  }
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{}, {"TULO_NUM_THREADS=100000"}, {"TULO_NUM_THREADS=+2"}}) {
    testing::RunResult result = run_tulo({"compile", "-j", "100000", "."}, dir.path(), env);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Compiled 40 files\n");
    result = run_tulo({"compile", "."}, dir.path(), env);
    EXPECT_EQ(result.status, 0) << result.err;
  }
}

// A directory below an argument that cannot be listed (here: its path is past the system's
// limit, which stops root too) fails alone: one line for it, after the walk, and the other files
// are compiled; status 1. With nothing else to compile the run still finds no files (status 2).
TEST(Run, UnlistableDirectoriesFailAlone) {
  TempDir dir;
  dir.write("t/a.py", "x = 1\n");
  dir.write("t/deep/b.py", "x = 1\n");
  dir.write("t/z/bad.py", "return 1\n");
  testing::make_chain(dir / "t/deep", std::string(250, 'd'), 18);
  ASSERT_EQ(::mkdir((dir / "u").c_str(), 0755), 0);
  testing::make_chain(dir / "u", std::string(250, 'e'), 18);
  std::string long_dir = "t/deep";
  while (long_dir.size() < 4096) long_dir += "/" + std::string(250, 'd');
  std::string unlisted = "tulo: failed to list " + long_dir + ": IO error for operation on " + long_dir +
                         ": File name too long (os error 36)\n";
  for (const char* jobs : {"1", "4"}) {
    testing::RunResult result = run_tulo({"compile", "-j", jobs, "t"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, unlisted + "tulo: failed to compile t/z/bad.py" + kReturnOutside +
                              "tulo: failed to compile 1 of 3 files; failed to list 1 directory\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "t/__pycache__/a.cpython-314.pyc"));
    EXPECT_TRUE(std::filesystem::exists(dir / "t/deep/__pycache__/b.cpython-314.pyc"));
  }
  testing::RunResult only_listing = run_tulo({"compile", "t/a.py", "t/deep"}, dir.path());
  EXPECT_EQ(only_listing.status, 1);
  EXPECT_EQ(only_listing.out, "");
  EXPECT_EQ(only_listing.err, unlisted + "tulo: failed to list 1 directory; compiled 2 files\n");
  testing::RunResult nothing = run_tulo({"compile", "u"}, dir.path());
  EXPECT_EQ(nothing.status, 2);
  EXPECT_EQ(nothing.err.substr(nothing.err.size() - 29), "\ntulo: no Python files found\n");
  for (const char* top : {"t/deep", "u"}) testing::remove_below(::open((dir / top).c_str(), O_RDONLY | O_DIRECTORY));
}

TEST(Run, SameFileTwiceUnderOneSpellingIsCompiledOnce) {
  TempDir dir;
  dir.write("a.py", "x = 1\n");
  testing::RunResult result = run_tulo({"compile", "--python-version", "3.13", "a.py", "a.py", "./a.py", ".//./a.py"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Compiled 2 files\n");
  EXPECT_EQ(result.err, "");
}

// A module whose marshal stream nests deeper than the target's marshal writes (999 nested
// lambdas) fails as py_compile fails on it: one line, no cache file, the other files go on.
TEST(Run, ModuleTooDeepToMarshalFailsAlone) {
  TempDir dir;
  std::string deep = "f = ";
  for (int i = 0; i < 999; ++i) deep += "lambda: ";
  dir.write("deep.py", deep + "1\n");
  dir.write("good.py", "x = 1\n");
  testing::RunResult result = run_tulo({"compile", "--python-version", "3.13", "deep.py", "good.py"}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "tulo: failed to compile deep.py: Python 3.13.15 cannot compile this module: ValueError: "
                        "object too deeply nested to marshal\n"
                        "tulo: failed to compile 1 of 2 files\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "__pycache__/deep.cpython-313.pyc"));
  EXPECT_TRUE(std::filesystem::exists(dir / "__pycache__/good.cpython-313.pyc"));
  EXPECT_TRUE(testing::temp_files_below(dir.path()).empty());
}

TEST(Run, UnreadableFilesFailAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  TempDir dir;
  dir.write("a.py", "x = 1\n");
  dir.write("b.py", "x = 1\n");
  ::chmod((dir / "a.py").c_str(), 0);
  testing::RunResult result = run_tulo({"compile", "."}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "tulo: failed to read ./a.py: failed to open file `./a.py`: Permission denied (os error 13)\n"
                        "tulo: failed to compile 1 of 2 files\n");
}

// 3.12 and 3.13 never decode the bytes of a comment, so invalid UTF-8 there is no error; 3.14
// decodes the whole file, and everywhere else such bytes are an error on every target.
TEST(Run, InvalidUtf8IsAnErrorOutsideCommentsAndFrom314On) {
  struct Case {
    const char* source;
    const char* version;
    bool decoded;
  };
  const Case cases[] = {
      {"x = 1  # caf\xe9\n", "3.12", true},
      {"# caf\xe9\r\nx = 1\r\n# \xed\xa0\x80\n", "3.13", true},
      {"\xef\xbb\xbfx = f'{1 # \xc3\n}'  # \xff\n", "3.13", true},
      {"# coding: utf_8\nx = 1  # \xe9\n", "3.12", true},
      {"x = 1  # caf\xe9\n", "3.14", false},
      {"x = 1  # caf\xe9\n", "3.15", false},
      {"x = 'caf\xe9'  # fine\n", "3.12", false},
      {"caf\xe9 = 1\n", "3.13", false},
      {"\"\"\"\n# caf\xe9\n\"\"\"\n", "3.12", false},
      {"# coding: utf8\nx = 1  # \xe9\n", "3.12", false},  // decoded by the codec registry
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("m.py", c.source);
    testing::RunResult result = run_tulo({"compile", "--python-version", c.version, "m.py"}, dir.path());
    EXPECT_EQ(result.status, c.decoded ? 0 : 1);
    bool decode_failed = result.err.rfind("tulo: failed to decode m.py: source is not valid UTF-8: ", 0) == 0;
    EXPECT_EQ(decode_failed, !c.decoded) << c.version << " " << c.source << "\n" << result.err;
  }
}

}  // namespace
}  // namespace tulo::cli

