/*
 * Checks the command line from both sides. Most tests start the program in a temporary directory
 * and compare its exit status and the text on its two output streams; one calls the parser
 * directly and reads the fields of the command it returns. The process tests thus cover messages,
 * escaping and colour, while the direct test covers exact values such as path bytes and defaults,
 * which the output would not show.
 */
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "test_support.h"

namespace tulo::cli {
namespace {

using testing::run_tulo;
using testing::TempDir;

// Each row is a separate process started in the directory holding these three files, so relative
// arguments such as a.py resolve there. bad.py has a return outside a function, which gives a
// compile failure (status 1) as opposed to a usage error (status 2).
TEST(CommandLine, UsageHelpAndVersion) {
  TempDir dir;
  dir.write("a.py", "x = 1\n");
  dir.write("bad.py", "return 1\n");
  dir.write("b.py", "y = 2\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    // Fragments to be found anywhere in the stream, in no particular order. An empty list is
    // stricter than it looks: the stream must then be exactly empty.
    std::vector<std::string> in_stdout;
    std::vector<std::string> in_stderr;
  };
  // Status 2 covers both rejected arguments and a path that cannot be inspected, so rows with `--`
  // tell the two apart by message. In {"a.py", "--", "--", "b.py"} the first `--` ends the options
  // and the second is a path that does not exist, hence "failed to inspect --". In the escaping
  // rows, the two bytes c2 85 are one character, U+0085, and appear as the single escape \x85.
  const Case cases[] = {
      {{}, 2, {}, {"Compile Python source to CPython bytecode.", "Usage: tulo <COMMAND>", "compile"}},
      {{"--version"}, 0, {"tulo 0.1.0\n"}, {}},
      {{"-V"}, 0, {"tulo 0.1.0\n"}, {}},
      {{"--help"}, 0, {"Compile Python source to CPython bytecode.", "compile", "help"}, {}},
      {{"help"}, 0, {"Usage: tulo <COMMAND>"}, {}},
      {{"compile", "--help"},
       0,
       {"Compile Python files to timestamp-invalidated .pyc files", "Usage: tulo compile [OPTIONS] [PATHS]...",
        "Python files or directories to compile [default: .]",
        "--python-version <PYTHON_VERSION>  Python language and bytecode version to target (3.12, 3.13, 3.14, or "
        "3.15) [default: 3.14]",
        "-j, --jobs <JOBS>", "Maximum number of files to compile in parallel [default: available CPUs]",
        "--check ", "Compile the sources without writing .pyc files", "-q, --quiet", "Suppress the success summary",
        "TULO_NUM_THREADS"},
       {}},
      {{"help", "compile"}, 0, {"Usage: tulo compile [OPTIONS] [PATHS]..."}, {}},
      {{"help", "frobnicate"}, 2, {}, {"error: unrecognized subcommand 'frobnicate'"}},
      {{"frobnicate"}, 2, {}, {"error: unrecognized subcommand 'frobnicate'", "Usage: tulo <COMMAND>"}},
      {{"--frobnicate"}, 2, {}, {"error: "}},
      {{"compile", "--frobnicate"}, 2, {}, {"error: ", "Usage: tulo compile [OPTIONS] [PATHS]..."}},
      {{"compile", "--python-version", "3.11", "a.py"},
       2,
       {},
       {"error: invalid value '3.11' for '--python-version <PYTHON_VERSION>': unsupported Python version 3.11; "
        "expected 3.12, 3.13, 3.14, or 3.15\n",
        "Usage: tulo compile"}},
      {{"compile", "--python-version", "3.14.0"}, 2, {}, {"unsupported Python version 3.14.0; expected"}},
      {{"compile", "--python-version", " 3.14"}, 2, {}, {"unsupported Python version  3.14; expected"}},
      {{"compile", "--python-version=3"}, 2, {}, {"unsupported Python version 3; expected"}},
      {{"compile", "--jobs", "0"}, 2, {}, {"invalid value '0' for '--jobs <JOBS>': number would be zero for non-zero type"}},
      {{"compile", "--jobs=-1"}, 2, {}, {"'--jobs <JOBS>': invalid digit found in string"}},
      {{"compile", "-j", ""}, 2, {}, {"'--jobs <JOBS>': cannot parse integer from empty string"}},
      {{"compile", "-j", "4x"}, 2, {}, {"invalid digit found in string"}},
      {{"compile", "-j", "99999999999999999999999"}, 2, {}, {"number too large to fit in target type"}},
      // An empty `=` value is the option's own invalid value, never the next argument.
      {{"compile", "--jobs=", "a.py"}, 2, {}, {"invalid value '' for '--jobs <JOBS>': cannot parse integer from empty string"}},
      {{"compile", "a.py", "--jobs="}, 2, {}, {"invalid value '' for '--jobs <JOBS>': cannot parse integer"}},
      {{"compile", "--python-version=", "a.py"},
       2,
       {},
       {"invalid value '' for '--python-version <PYTHON_VERSION>': unsupported Python version ; expected"}},
      // A flag takes no value.
      {{"compile", "--check=false", "a.py"},
       2,
       {},
       {"error: unexpected value 'false' for '--check' found; no more were expected", "Usage: tulo compile"}},
      {{"compile", "--quiet=", "a.py"}, 2, {}, {"unexpected value '' for '--quiet' found"}},
      {{"--version=1"}, 2, {}, {"unexpected value '1' for '--version' found", "Usage: tulo <COMMAND>"}},
      // After `--` every word is a path.
      {{"compile", "--check", "--", "--jobs="}, 2, {}, {"tulo: failed to inspect --jobs=: "}},
      {{"compile", "a.py", "--", "b.py"}, 0, {"Compiled 2 files\n"}, {}},
      {{"compile", "a.py", "--check", "--", "-q"}, 2, {}, {"tulo: failed to inspect -q: "}},
      {{"compile", "a.py", "--", "--", "b.py"}, 2, {}, {"tulo: failed to inspect --: "}},
      // A control character in an argument is shown escaped, never sent to the terminal.
      {{"compile", "--python-version", "3.1\x1b[2J"},
       2,
       {},
       {"invalid value '3.1\\x1b[2J' for '--python-version <PYTHON_VERSION>': unsupported Python version "
        "3.1\\x1b[2J; expected"}},
      {{"compile", "-j", "4\r"}, 2, {}, {"invalid value '4\\r' for '--jobs <JOBS>'"}},
      {{"comp\x1bile"}, 2, {}, {"error: unrecognized subcommand 'comp\\x1bile'"}},
      {{"help", "x\xc2\x85"}, 2, {}, {"error: unrecognized subcommand 'x\\x85'"}},
      {{"compile", "--bogus\x07"}, 2, {}, {"--bogus\\x07\n"}},
      // Accepted options reach the run.
      {{"compile", "-j", "+4", "--python-version", "3.12", "a.py"}, 0, {"Compiled 1 file\n"}, {}},
      {{"compile", "--check", "-q", "a.py"}, 0, {}, {}},
      {{"compile", "--check", "-q", "bad.py"}, 1, {}, {"tulo: failed to compile bad.py: ", "tulo: failed to compile 1 of 1 files\n"}},
  };
  for (const Case& c : cases) {
    // Brackets keep empty arguments and spaces visible in a failure trace: {"compile", "-j", ""}
    // shows as [compile] [-j] [].
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    testing::RunResult result = run_tulo(c.args, dir.path());
    EXPECT_EQ(result.status, c.status) << result.err;
    for (const std::string& text : c.in_stdout) EXPECT_NE(result.out.find(text), std::string::npos) << result.out;
    for (const std::string& text : c.in_stderr) EXPECT_NE(result.err.find(text), std::string::npos) << result.err;
    // With nothing listed, silence is the expectation. This is what makes the `--check -q a.py`
    // row a test of --quiet, as its status alone would be 0 either way.
    if (c.in_stdout.empty()) {
      EXPECT_EQ(result.out, "");
    }
    if (c.in_stderr.empty()) {
      EXPECT_EQ(result.err, "");
    }
    // Holds for every row, so it also catches the argument 3.1\x1b[2J being echoed raw: escaped,
    // it contains a backslash and "x1b[" but no ESC byte.
    EXPECT_EQ(result.err.find("\x1b["), std::string::npos) << "no colour without a terminal";
  }
}

TEST(CommandLine, ColourFollowsTheEnvironment) {
  TempDir dir;
  // Returns whether the error output holds a colour sequence. Version 2.7 is unsupported, so every
  // call ends in a usage error and there is always a message that could be coloured.
  auto coloured = [&](const std::vector<std::string>& env) {
    testing::RunResult result = run_tulo({"compile", "--python-version", "2.7"}, dir.path(), env);
    EXPECT_EQ(result.status, 2);
    return result.err.find("\x1b[") != std::string::npos;
  };
  EXPECT_TRUE(coloured({"CLICOLOR_FORCE=1"}));
  // Forcing wins over both NO_COLOR and a dumb terminal. The value matters too: the next check
  // shows that 0 does not force colour.
  EXPECT_TRUE(coloured({"CLICOLOR_FORCE=1", "NO_COLOR=1", "TERM=dumb"}));
  EXPECT_FALSE(coloured({"CLICOLOR_FORCE=0", "TERM=xterm"}));  // not a terminal
  EXPECT_FALSE(coloured({"NO_COLOR=1", "TERM=xterm"}));
}

TEST(CommandLine, TakesTheValuesIntoTheCommand) {
  // The first element is the program name, as in argv. The byte FF never occurs in valid UTF-8, so
  // b\xFF.py shows that paths pass through without being decoded or replaced.
  std::vector<std::string> args = {"tulo", "compile", "--python-version", "3.12", "-j", "+4", "--check",
                                   "-q", "b\xFF.py", "dir"};
  ParsedCommandLine parsed = parse_command_line(args);
  // A fatal assertion, because dereferencing an empty optional below would be undefined behaviour.
  ASSERT_TRUE(parsed.command.has_value());
  const CompileCommand& command = *parsed.command;
  EXPECT_EQ(command.paths, (std::vector<std::string>{"b\xFF.py", "dir"}));  // byte for byte
  EXPECT_EQ(command.python_version, PythonVersion::Py312);
  // A leading plus sign is accepted: "+4" gives 4.
  EXPECT_EQ(command.jobs, std::optional<size_t>(4));
  EXPECT_TRUE(command.check);
  EXPECT_TRUE(command.quiet);

  // Paths after `--` follow those before it, wherever `--` stands.
  ParsedCommandLine split = parse_command_line({"tulo", "compile", "b.py", "-q", "--", "-x.py", "--check", "a.py"});
  ASSERT_TRUE(split.command.has_value());
  // The second --check comes after `--`, so it is a path and leaves the check flag unset, while -q
  // before it still counts as an option.
  EXPECT_EQ(split.command->paths, (std::vector<std::string>{"b.py", "-x.py", "--check", "a.py"}));
  EXPECT_TRUE(split.command->quiet);
  EXPECT_FALSE(split.command->check);

  ParsedCommandLine defaults = parse_command_line({"tulo", "compile"});
  ASSERT_TRUE(defaults.command.has_value());
  // The parser leaves the list empty when no path is given; the "." that the help text names as
  // default is not filled in here.
  EXPECT_TRUE(defaults.command->paths.empty());
  EXPECT_EQ(defaults.command->python_version, PythonVersion::Py314);
  EXPECT_EQ(defaults.command->jobs, std::nullopt);
  EXPECT_FALSE(defaults.command->check);
  EXPECT_FALSE(defaults.command->quiet);

  // 3.12 and the default 3.14 are checked above, so these two complete the supported versions.
  // Converting back to text compares the parsed value with the argument itself.
  for (const char* version : {"3.13", "3.15"}) {
    ParsedCommandLine parsed_version = parse_command_line({"tulo", "compile", "--python-version", version});
    ASSERT_TRUE(parsed_version.command.has_value());
    EXPECT_EQ(version_text(parsed_version.command->python_version), version);
  }
}

#ifdef TULO_USE_MIMALLOC
// Built only when the allocator is configured in. MIMALLOC_SHOW_STATS makes mimalloc print its
// statistics when the process ends, so finding them in the error output shows that it is really
// linked and active.
TEST(CommandLine, RunsOnMimalloc) {
  TempDir dir;
  testing::RunResult result = run_tulo({"--version"}, dir.path(), {"MIMALLOC_SHOW_STATS=1"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("heap stats:"), std::string::npos) << result.err;
}
#endif

}  // namespace
}  // namespace tulo::cli
