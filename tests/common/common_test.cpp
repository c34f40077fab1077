/*
 * Checks the hash function, the iteration order of hash maps, typed indexes and the parsing of
 * Python versions. The order check spans processes: a test runs this same binary again with a
 * filter that picks one printing test and an environment variable that lets it run, reads the
 * order back through a pipe and compares it with its own.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "common/fx_hash.h"
#include "common/hash_map.h"
#include "common/python_version.h"
#include "common/typed_index.h"

namespace tulo {
namespace {

// Each word is added to the state, which starts at zero, and the sum is multiplied by k; the
// rotation comes once, at the end. Words 1 and 2 thus give (1 * k + 2) * k before rotating, with
// unsigned 64-bit wraparound.
TEST(FxHash, MatchesTheReferenceFormula) {
  // One word: rotl(word * K, 26).
  const uint64_t k = 0xf1357aea2e62a9c5ULL;
  EXPECT_EQ(fx_hash_u64(7), std::rotl(uint64_t{7} * k, 26));
  FxHasher two;
  two.write_u64(1);
  two.write_u64(2);
  EXPECT_EQ(two.finish(), std::rotl((uint64_t{1} * k + 2) * k, 26));
}

// Both hashers receive the bytes `abc` in all, so the results differ only if the hash also depends
// on where each piece ends.
TEST(FxHash, StringPiecesDoNotCollideAcrossBoundaries) {
  FxHasher a, b;
  a.write_str("ab");
  a.write_str("c");
  b.write_str("a");
  b.write_str("bc");
  EXPECT_NE(a.finish(), b.finish());
}

// The values of a map of 100 string keys in the map's iteration order, one line.
std::string string_map_order() {
  FxHashMap<std::string, int> map;
  // The keys go in in the same order every time, which leaves the hash as what could change the
  // iteration order between runs.
  for (int i = 0; i < 100; ++i) map.emplace("key" + std::to_string(i), i);
  std::string out;
  for (auto& [key, value] : map) out += std::to_string(value) + " ";
  return out;
}

constexpr const char* kOrderChildVariable = "TULO_TEST_PRINT_MAP_ORDER";

// Runs this test binary again as a child that prints its map order (the test below) and
// returns what it wrote.
std::string map_order_of_new_process() {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end. GoogleTest's own lines arrive there
  // too, which is why the result is searched for its `order: ` mark.
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=FxHashMap.PrintsItsOrderInAChildProcess";
  std::string env_entry = std::string(kOrderChildVariable) + "=1";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // The child's environment holds this one variable and inherits nothing.
  char* envp[] = {env_entry.data(), nullptr};
  pid_t pid;
  int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  std::string out;
  char buffer[4096];
  // Reads until end of file, which comes only because the parent has closed its own write end
  // first. Reading before waiting keeps the child from blocking on a full pipe.
  for (ssize_t n; spawned == 0 && (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(pipe_ends[0]);
  if (spawned != 0) return "spawn failed";
  int status = 0;
  ::waitpid(pid, &status, 0);
  size_t start = out.find("order: "), end = out.find('\n', start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || start == std::string::npos) return "child failed:\n" + out;
  // Skips the 7 characters of `order: ` and stops before the newline.
  return out.substr(start + 7, end - start - 7);
}

// Only as the child of the test below: prints the order for the parent to compare.
TEST(FxHashMap, PrintsItsOrderInAChildProcess) {
  if (std::getenv(kOrderChildVariable) == nullptr) GTEST_SKIP() << "runs only as a child of the next test";
  std::cout << "order: " << string_map_order() << "\n";
}

// A hash seeded per run (or by addresses) would give each process its own order: compare
// this process with two fresh ones.
TEST(FxHashMap, IterationOrderIsTheSameInEveryProcess) {
  const std::string here = string_map_order();
  // A failure to run the child comes back as text in place of an order, so it fails this
  // comparison and shows up in its output.
  EXPECT_EQ(map_order_of_new_process(), here);
  EXPECT_EQ(map_order_of_new_process(), here);
}

struct TestTag {
  static constexpr const char* kName = "test";
};

TEST(TypedIndex, PositionsAndRawValues) {
  using One = OneBasedIndex<TestTag>;
  using Zero = ZeroBasedIndex<TestTag>;
  EXPECT_EQ(One::from_position(0).raw(), 1u);
  EXPECT_EQ(One::from_raw(5).position(), 4u);
  EXPECT_EQ(Zero::from_position(3).raw(), 3u);
  EXPECT_LT(One::from_raw(2), One::from_raw(3));
}

// The raw value is the position plus one, so position 0xffffffff would need 0x100000000, one past
// 32 bits; the successor of raw 0xffffffff hits the same bound. Each statement exits in a child
// process, so the test itself goes on.
TEST(TypedIndexDeathTest, RefusesValuesPastItsRange) {
  using One = OneBasedIndex<TestTag>;
  EXPECT_EXIT(One::from_position(0xffffffffULL), testing::ExitedWithCode(101),
              "tulo: internal error: test index exceeds its 32-bit range");
  EXPECT_EXIT(One::from_raw(0xffffffffu).next(), testing::ExitedWithCode(101), "exceeds");
}

// Nothing is trimmed or matched by prefix: spaces, a patch number, a leading `v` or a missing dot
// each give no version.
TEST(PythonVersion, ParsesExactlyTheFourTexts) {
  struct Case {
    const char* text;
    std::optional<PythonVersion> expected;
  } cases[] = {
      {"3.12", PythonVersion::Py312}, {"3.13", PythonVersion::Py313}, {"3.14", PythonVersion::Py314},
      {"3.15", PythonVersion::Py315}, {"3.11", std::nullopt},         {"3.14.0", std::nullopt},
      {" 3.14", std::nullopt},        {"3.14 ", std::nullopt},        {"314", std::nullopt},
      {"", std::nullopt},             {"v3.14", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_python_version(c.text), c.expected) << c.text;
  EXPECT_EQ(ParsePythonVersionError{"3.11"}.message(),
            "unsupported Python version 3.11; expected 3.12, 3.13, 3.14, or 3.15");
}

}  // namespace
}  // namespace tulo
