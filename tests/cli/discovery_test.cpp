/*
 * Tests how path arguments become work: which files are found below them, in what order, how they
 * are grouped into batches, and how many threads take them. The discovery tests build real trees
 * in a TempDir and call discover, which appends to the caller's file and failure lists; the lists
 * are compared with literal ones, after sort_and_dedup or, where the walk's own order is the
 * point, without it. form_batches and order_batches work on indices into the file list, so that
 * list must stay unchanged while batches refer to it. Walks, batch forming and ordering can take a
 * ForEachIndex that spreads them over a ThreadPool, and such a run must give the same result as
 * the run in turn.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <atomic>

#include "cli/cli.h"
#include "cli/thread_pool.h"
#include "test_support.h"

namespace tulo::cli {
namespace {

using testing::TempDir;

// Strips `prefix` only where it starts the path. A path outside the prefix is kept whole, so it
// shows up in the comparison instead of being cut to something plausible.
std::vector<std::string> relative(const std::vector<std::string>& files, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& f : files) out.push_back(f.rfind(prefix, 0) == 0 ? f.substr(prefix.size()) : f);
  return out;
}

// Hidden directories are walked, __pycache__ is skipped at any depth, and a walk takes the exact
// suffix ".py": "g.PY" is left out, while a file named just ".py" is in.
TEST(Discovery, WalksTheTreeAsSpecified) {
  TempDir dir;
  dir.write("tree/a.py", "");
  dir.write("tree/b.txt", "");
  dir.write("tree/g.PY", "");
  dir.write("tree/.py", "");
  dir.write("tree/.hidden/c.py", "");
  dir.write("tree/__pycache__/d.py", "");
  dir.write("tree/sub/__pycache__/e.py", "");
  dir.write("tree/sub/f.py", "");
  dir.write("tree/sub/deeper/h.py", "");
  // A link to a file is listed under the link's own name. The dangling link, both links to a
  // directory (even the one named like a source file) and the fifo are passed over without a
  // failure, which the check on `failures` at the end of the test confirms.
  ASSERT_EQ(::symlink("a.py", (dir / "tree/link_to_a.py").c_str()), 0);
  ASSERT_EQ(::symlink("missing.py", (dir / "tree/dangling.py").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (dir / "tree/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (dir / "tree/linkdir.py").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "tree/fifo.py").c_str(), 0644), 0);

  std::vector<std::string> files, failures;
  ASSERT_TRUE(discover(dir / "tree", files, failures).ok());
  sort_and_dedup(files);
  // ".hidden/c.py" comes before ".py" because the first components differ at 'h' < 'p'.
  EXPECT_EQ(relative(files, dir.path() + "/"),
            (std::vector<std::string>{"tree/.hidden/c.py", "tree/.py", "tree/a.py", "tree/link_to_a.py",
                                      "tree/sub/deeper/h.py", "tree/sub/f.py"}));

  // A trailing separator joins like os.path.join; a link to a directory given as an argument is followed.
  std::vector<std::string> with_slash;
  ASSERT_TRUE(discover(dir / "tree/sub/", with_slash, failures).ok());
  sort_and_dedup(with_slash);
  EXPECT_EQ(relative(with_slash, dir.path() + "/"), (std::vector<std::string>{"tree/sub/deeper/h.py", "tree/sub/f.py"}));
  std::vector<std::string> through_link;
  // The walk of "tree" above passed this same link over; as an argument it is entered, and the
  // files keep the link's name in their paths rather than the target's.
  ASSERT_TRUE(discover(dir / "tree/linkdir", through_link, failures).ok());
  sort_and_dedup(through_link);
  EXPECT_EQ(relative(through_link, dir.path() + "/"),
            (std::vector<std::string>{"tree/linkdir/deeper/h.py", "tree/linkdir/f.py"}));

  // An argument named __pycache__ contributes nothing; a file argument is taken whatever its name.
  std::vector<std::string> other;
  ASSERT_TRUE(discover(dir / "tree/__pycache__", other, failures).ok());
  // Both calls append to `other`, so its single entry shows that the __pycache__ argument added
  // nothing.
  ASSERT_TRUE(discover(dir / "tree/b.txt", other, failures).ok());
  EXPECT_EQ(relative(other, dir.path() + "/"), (std::vector<std::string>{"tree/b.txt"}));
  EXPECT_TRUE(failures.empty());
}

// A walk yields its files in path order already, whatever the order of the listings: names
// that are prefixes of others, separators' neighbours in byte order, upper case, non-ASCII.
TEST(Discovery, WalksYieldFilesInPathOrder) {
  TempDir dir;
  for (const char* name : {"t/a-b.py", "t/a.py", "t/a/x.py", "t/a/-.py", "t/a0/y.py", "t/A.py", "t/\xC3\xA9.py",
                           "t/.py", "t/a.b/z.py", "t/_.py", "t/a/b/c/d.py", "t/ab.py"}) {
    dir.write(name, "");
  }
  auto pool = ThreadPool::create(3);
  ASSERT_TRUE(pool.ok());
  // Holds `pool` by reference, so the pool must outlive every call that is given `spread`.
  ForEachIndex spread = [&](size_t count, const std::function<void(size_t)>& body) {
    pool.value()->for_each_index(count, body);
  };
  std::vector<std::string> in_turn, on_pool, failures;
  ASSERT_TRUE(discover(dir / "t", in_turn, failures).ok());
  // The trailing slash gives the pooled walk a differently spelled root; the resulting paths must
  // still match the walk in turn.
  ASSERT_TRUE(discover(dir / "t/", on_pool, failures, spread).ok());
  std::vector<std::string> sorted = in_turn;
  // Sorting starts from the reverse of the walk's order, so the comparison below doesn't rest on
  // the sort leaving its input alone.
  std::reverse(sorted.begin(), sorted.end());
  sort_and_dedup(sorted);
  EXPECT_EQ(in_turn, sorted);
  EXPECT_EQ(relative(on_pool, dir.path() + "/t/"), relative(in_turn, dir.path() + "/t/"));
  // Plain byte order would put "a-b.py" before "a/x.py", since '-' (0x2D) is below '/' (0x2F).
  // Here the component "a" is compared with "a-b.py" and, being its prefix, comes first, so all of
  // a/ precedes it.
  EXPECT_EQ(relative(in_turn, dir.path() + "/t/"),
            (std::vector<std::string>{".py", "A.py", "_.py", "a/-.py", "a/b/c/d.py", "a/x.py", "a-b.py", "a.b/z.py",
                                      "a.py", "a0/y.py", "ab.py", "\xC3\xA9.py"}));
}

TEST(Discovery, FatalErrorsNameThePath) {
  TempDir dir;
  // The same kind of entry that a walk skips silently is an error when it is the argument itself.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::vector<std::string> files, failures;
  auto missing = discover(dir / "missing.py", files, failures);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "failed to inspect " + (dir / "missing.py") + ": failed to query metadata of file `" +
                                 (dir / "missing.py") + "`: No such file or directory (os error 2)");
  auto fifo = discover(dir / "fifo", files, failures);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(), (dir / "fifo") + " is neither a file nor a directory");
  if (::geteuid() != 0) {  // permissions do not stop root
    // A directory below the argument that cannot be listed fails alone; the argument itself
    // stops the run.
    dir.write("tree/locked/x.py", "");
    dir.write("tree/z.py", "");
    ::chmod((dir / "tree/locked").c_str(), 0);
    // Still the vectors that the two fatal calls were given: the exact contents checked below also
    // show that those calls added neither a file nor a failure.
    ASSERT_TRUE(discover(dir / "tree", files, failures).ok());
    EXPECT_EQ(files, std::vector<std::string>{dir / "tree/z.py"});
    EXPECT_EQ(failures, std::vector<std::string>{"failed to list " + (dir / "tree/locked") +
                                                 ": IO error for operation on " + (dir / "tree/locked") +
                                                 ": Permission denied (os error 13)"});
    // The directory that was one entry in `failures` above now makes discover itself fail, with
    // "failed to walk" instead of "failed to list".
    auto locked = discover(dir / "tree/locked", files, failures);
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error(), "failed to walk " + (dir / "tree/locked") + ": IO error for operation on " +
                                  (dir / "tree/locked") + ": Permission denied (os error 13)");
  }
}

TEST(Discovery, ListingOnAPoolGivesTheFilesAndFailuresOfADepthFirstWalk) {
  TempDir dir;
  for (int i = 0; i < 12; ++i) {
    std::string sub = "tree/d" + std::to_string(i);
    dir.write(sub + "/m.py", "");
    // The name varies with i % 3, so the subdirectories differ between neighbouring branches:
    // d0/e0, d1/e1, d2/e2, d3/e0.
    dir.write(sub + "/e" + std::to_string(i % 3) + "/n.py", "");
    dir.write(sub + "/e" + std::to_string(i % 3) + "/f/g/o.py", "");
  }
  dir.write("tree/top.py", "");
  auto pool = ThreadPool::create(4);
  ASSERT_TRUE(pool.ok());
  ForEachIndex spread = [&](size_t count, const std::function<void(size_t)>& body) {
    pool.value()->for_each_index(count, body);
  };
  std::vector<std::string> in_turn, on_pool, failures;
  ASSERT_TRUE(discover(dir / "tree", in_turn, failures).ok());
  ASSERT_TRUE(discover(dir / "tree", on_pool, failures, spread).ok());
  // Twelve branches of three files each, plus top.py: 12 * 3 + 1 = 37.
  EXPECT_EQ(in_turn.size(), 37u);
  EXPECT_EQ(on_pool, in_turn);  // the same files in the same (unsorted) order
  // Each directory's files come right after it, before those of the directories listed after it.
  for (size_t i = 1; i < in_turn.size(); ++i) {
    std::string_view previous = parent_path(in_turn[i - 1]), here = parent_path(in_turn[i]);
    if (here.substr(0, previous.size()) != previous) {
      EXPECT_EQ(std::count(in_turn.begin() + static_cast<ptrdiff_t>(i), in_turn.end(), in_turn[i - 1]), 0);
    }
  }

  EXPECT_TRUE(failures.empty());

  // Two branches too deep to open, beside files that can be compiled: each fails on its own, in
  // path order whatever the listing order, and the walk goes on.
  ASSERT_EQ(::mkdir((dir / "deep").c_str(), 0755), 0);
  testing::make_chain(dir / "deep", "a", 1);
  testing::make_chain(dir / "deep", "b", 1);
  // Each name stays within the 255 bytes a component may have; it is the whole path that grows too
  // long. 22 levels of 200 characters and a separator add 4422 bytes, and 18 levels of 250 add
  // 4518, both beyond Linux's limit of 4096.
  testing::make_chain(dir / "deep/a", std::string(200, 'x'), 22);
  testing::make_chain(dir / "deep/b", std::string(250, 'y'), 18);
  dir.write("deep/a/m.py", "");
  dir.write("deep/n.py", "");
  std::vector<std::string> sequential, spread_out, sequential_failures, spread_failures;
  ASSERT_TRUE(discover(dir / "deep", sequential, sequential_failures).ok());
  ASSERT_TRUE(discover(dir / "deep", spread_out, spread_failures, spread).ok());
  EXPECT_EQ(sequential, (std::vector<std::string>{dir / "deep/a/m.py", dir / "deep/n.py"}));
  EXPECT_EQ(spread_out, sequential);
  EXPECT_EQ(spread_failures, sequential_failures);
  ASSERT_EQ(sequential_failures.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string& failure = sequential_failures[i];
    std::string branch = i == 0 ? "deep/a/" + std::string(200, 'x') : "deep/b/" + std::string(250, 'y');
    // Only the start of the path is checked, because the level at which opening fails depends on
    // the length of the temporary directory's own path.
    EXPECT_EQ(failure.rfind("failed to list " + (dir / branch), 0), 0u) << failure;
    EXPECT_NE(failure.find(": IO error for operation on " + (dir / branch)), std::string::npos);
    // 34 is the length of the expected ending; change both together.
    EXPECT_EQ(failure.substr(failure.size() - 34), ": File name too long (os error 36)");
  }
  // The chains' full paths are too long for calls that take a path, so the removal starts from an
  // open descriptor of the directory.
  testing::remove_below(::open((dir / "deep").c_str(), O_RDONLY | O_DIRECTORY));
}

TEST(PathOrder, ComparesComponentByComponent) {
  // Thirteen entries become ten: the second "b.py" goes, and "a//b.py" and "a/./b.py" count as the
  // same path as "a/b.py". A leading "." does count, so "./a.py" and "a.py" both stay.
  std::vector<std::string> files = {"b.py", "a/b.py", "a.py",   "./a.py", "/z.py",   "../y.py", "a//b.py",
                                    "a/./b.py", "a-b.py", "A.py", "b.py",   "a/b/c.py", "\xC3\xA9.py"};
  sort_and_dedup(files);
  // The root comes first, then a leading ".", then "..", then ordinary names by bytes. "a/b/c.py"
  // precedes "a/b.py" because its second component "b" is a prefix of "b.py".
  EXPECT_EQ(files, (std::vector<std::string>{"/z.py", "./a.py", "../y.py", "A.py", "a/b/c.py", "a/b.py", "a-b.py",
                                             "a.py", "b.py", "\xC3\xA9.py"}));
  EXPECT_EQ(compare_paths("a/", "a"), 0);
  EXPECT_LT(compare_paths("a", "a/b"), 0);

  // Shared prefixes that end inside a component, or hold "." and repeated separators.
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // In "./a/b.py" against "./a/.b.py", the dot after the shared text begins a name and is not a
  // "." component to drop, so 'b' > '.' decides. In "a/../b.py" against "a/..b.py" one side has a
  // real "..", which sorts before ordinary names.
  for (const Case& c : std::initializer_list<Case>{{"a/./x.py", "a/x.py", 0},
                                                  {"a//x.py", "a/x.py", 0},
                                                  {"a/b/", "a/b", 0},
                                                  {"./a.py", ".py", -1},
                                                  {"./a/b.py", "./a/.b.py", 1},
                                                  {"../a.py", "..a.py", -1},
                                                  {"a/../b.py", "a/..b.py", -1},
                                                  {"/a/b.py", "/a/./c.py", -1},
                                                  {"/a/b.py", "/", 1},
                                                  {"x/ab.py", "x/a/b.py", 1},
                                                  {"x/a.py", "x/a", 1},
                                                  {"x/a", "x/a.py", -1}}) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Compared by value, not by sign: compare_paths has to return exactly -1, 0 or 1 here, and the
    // negated value when the arguments are swapped.
    EXPECT_EQ(compare_paths(c.a, c.b), c.order);
    EXPECT_EQ(compare_paths(c.b, c.a), -c.order);
  }
}

TEST(Paths, JoinNameAndParent) {
  // A separator is added only where the base lacks one, an empty base adds none, and an absolute
  // second part replaces the base.
  EXPECT_EQ(join_path("src/", "x.py"), "src/x.py");
  EXPECT_EQ(join_path("src", "x.py"), "src/x.py");
  EXPECT_EQ(join_path(".", "x.py"), "./x.py");
  EXPECT_EQ(join_path("", "x.py"), "x.py");
  EXPECT_EQ(join_path("src", "/abs"), "/abs");
  // A trailing separator or "." is ignored when looking for the name; ".." and "/" have no name at
  // all, which is nullopt and not an empty string.
  EXPECT_EQ(file_name("a/b.py/"), std::optional<std::string_view>("b.py"));
  EXPECT_EQ(file_name(".."), std::nullopt);
  EXPECT_EQ(file_name("a/."), std::optional<std::string_view>("a"));
  EXPECT_EQ(file_name("/"), std::nullopt);
  EXPECT_EQ(parent_path("pkg/mod.py"), "pkg");
  // A bare name has an empty parent, not ".", while an explicit "./" is kept as ".".
  EXPECT_EQ(parent_path("mod.py"), "");
  EXPECT_EQ(parent_path("/mod.py"), "/");
  EXPECT_EQ(parent_path("a//b.py"), "a");
  EXPECT_EQ(parent_path("./a.py"), ".");
}

TEST(Batches, GroupFilesWhoseCacheFilesMayCoincide) {
  TempDir dir;
  for (const char* name : {"one/A.py", "one/a.py", "one/b.py", "one/B.PY", "two/a.py", "two/c.py", "three/x.py",
                           "three/\xC3\xA9.py", "three/y.py"}) {
    dir.write(name, "");
  }
  std::vector<std::string> files, failures;
  for (const char* d : {"one", "two", "three"}) ASSERT_TRUE(discover(dir / d, files, failures).ok());
  // Given as an argument because a walk passes over the upper-case suffix.
  ASSERT_TRUE(discover(dir / "one/B.PY", files, failures).ok());
  sort_and_dedup(files);
  // one/A.py one/B.PY one/a.py one/b.py three/x.py three/y.py three/é.py two/a.py two/c.py
  ASSERT_EQ(files.size(), 9u);
  std::vector<FileBatch> batches = form_batches(files, PythonVersion::Py314);
  std::vector<std::vector<size_t>> groups;
  for (const FileBatch& b : batches) groups.push_back(b.files);
  // Names that differ only in case share a batch: A.py with a.py (0, 2), and B.PY with b.py (1,
  // 3), as the suffix doesn't separate them. The non-ASCII name in three/ draws that whole
  // directory into one batch (4, 5, 6). Equal names in different directories stay apart.
  EXPECT_EQ(groups, (std::vector<std::vector<size_t>>{{0, 2}, {1, 3}, {4, 5, 6}, {7}, {8}}));
}

TEST(Batches, LargestFirstWhenThereAreMoreBatchesThanThreads) {
  TempDir dir;
  std::vector<std::string> files = {dir.write("a.py", std::string(10, 'x')), dir.write("b.py", std::string(30, 'x')),
                                    dir.write("c.py", std::string(10, 'x')), dir.write("d.py", std::string(20, 'x'))};
  std::vector<FileBatch> batches = {{{0}}, {{1}}, {{2}}, {{3}}};
  auto order = [&](size_t threads) {
    std::vector<size_t> firsts;
    for (const FileBatch& b : order_batches(batches, files, threads)) firsts.push_back(b.files.front());
    return firsts;
  };
  // Sizes are 10, 30, 10 and 20, so batch 1 leads, then 3; batches 0 and 2 tie at 10 and keep
  // their earlier order.
  EXPECT_EQ(order(2), (std::vector<size_t>{1, 3, 0, 2}));
  EXPECT_EQ(order(4), (std::vector<size_t>{0, 1, 2, 3}));  // enough threads: unchanged
}

// The variable takes what --jobs takes; anything else is the run's usage error, naming it.
TEST(ThreadCount, HonoursTheEnvironmentOverride) {
  ErrorScope errors;
  struct Case {
    const char* value;
    size_t count;         // 0: refused
    // Text the message must contain, not the whole message.
    const char* reason;
  };
  const Case cases[] = {
      {"3", 3, ""},
      {"+12", 12, ""},
      {"100000", 100000, ""},  // the run's worker limit bounds it
      {"zero", 0, "'zero' for the environment variable TULO_NUM_THREADS: invalid digit found in string"},
      {"0", 0, "'0' for the environment variable TULO_NUM_THREADS: number would be zero for non-zero type"},
      {"-3", 0, "'-3' for the environment variable TULO_NUM_THREADS: invalid digit found in string"},
      {"", 0, "'' for the environment variable TULO_NUM_THREADS: cannot parse integer from empty string"},
      {" 4", 0, "' 4' for the environment variable TULO_NUM_THREADS: invalid digit found in string"},
      {"99999999999999999999999", 0, "number too large to fit in target type"},
      {"4\x1b", 0, "'4\\x1b' for the environment variable"},
  };
  for (const Case& c : cases) {
    ::setenv("TULO_NUM_THREADS", c.value, 1);
    Result<size_t, std::string> count = default_thread_count();
    if (c.count != 0) {
      ASSERT_TRUE(count.ok()) << c.value;
      EXPECT_EQ(count.value(), c.count);
    } else {
      ASSERT_FALSE(count.ok()) << c.value;
      EXPECT_EQ(count.error().rfind("invalid value '", 0), 0u) << count.error();
      // The control character in the last case must appear escaped, as the four characters \x1b,
      // and not raw in the message.
      EXPECT_NE(count.error().find(c.reason), std::string::npos) << count.error();
    }
  }
  ::unsetenv("TULO_NUM_THREADS");
  // Unset is not the same as empty: the empty value was refused above, while without the variable
  // the CPU count is used.
  ASSERT_TRUE(default_thread_count().ok());
  EXPECT_EQ(default_thread_count().value(), available_cpus());
}

// No more workers than files, nor than a few per CPU, whatever --jobs asks for.
TEST(ThreadCount, WorkerLimit) {
  // The arguments are the workers asked for, the files and the CPUs; the smallest of the three
  // bounds wins. This line needs 8 * kMaxWorkersPerCpu to be at most 626, and the last one needs
  // kMaxWorkersPerCpu to be at most 64, so raising the constant past that breaks the test.
  EXPECT_EQ(worker_limit(100000, 626, 8), 8 * kMaxWorkersPerCpu);
  EXPECT_EQ(worker_limit(100000, 3, 8), 3u);
  EXPECT_EQ(worker_limit(5, 626, 8), 5u);
  EXPECT_EQ(worker_limit(1, 626, 8), 1u);
  EXPECT_EQ(worker_limit(64, 626, 1), kMaxWorkersPerCpu);
}

TEST(Batches, QueriesSpreadOverAPoolGiveTheSameBatchesAndOrder) {
  TempDir dir;
  std::vector<std::string> files;
  for (int d = 0; d < 30; ++d) {
    std::string sub = "d" + std::to_string(d) + "/";
    // The small moduli give many files of equal size, so the comparisons below also cover how ties
    // are ordered.
    files.push_back(dir.write(sub + "a.py", std::string(static_cast<size_t>(d % 7), 'x')));
    files.push_back(dir.write(sub + "A.py", std::string(static_cast<size_t>(d % 5), 'x')));
    files.push_back(dir.write(sub + "b.py", std::string(static_cast<size_t>(d % 3), 'x')));
    if (d % 4 == 0) ::mkdir((dir / sub + "__pycache__").c_str(), 0755);  // both kinds of cache identity
  }
  files.push_back(dir.write("e/\xC3\xA9.py", ""));  // a non-ASCII name: one batch for its directory
  files.push_back(dir.write("e/y.py", "yy"));
  // Only the path is made; no file is written.
  files.push_back(dir / "d1/gone.py");  // its size query fails: it adds nothing
  sort_and_dedup(files);
  auto pool = ThreadPool::create(4);
  ASSERT_TRUE(pool.ok());
  ForEachIndex spread = [&](size_t count, const std::function<void(size_t)>& body) {
    pool.value()->for_each_index(count, body);
  };
  auto groups = [](const std::vector<FileBatch>& batches) {
    std::vector<std::vector<size_t>> out;
    for (const FileBatch& b : batches) out.push_back(b.files);
    return out;
  };
  std::vector<FileBatch> in_turn = form_batches(files, PythonVersion::Py314);
  EXPECT_EQ(groups(form_batches(files, PythonVersion::Py314, spread)), groups(in_turn));
  EXPECT_EQ(in_turn.size(), 62u);
  std::vector<std::vector<size_t>> ordered = groups(order_batches(in_turn, files, 4));
  EXPECT_EQ(groups(order_batches(in_turn, files, 4, spread)), ordered);
  // The sizes queried while forming the batches order them the same way.
  std::vector<uint64_t> sizes;
  std::vector<FileBatch> with_sizes = form_batches(files, PythonVersion::Py314, spread, &sizes);
  EXPECT_EQ(groups(with_sizes), groups(in_turn));
  EXPECT_EQ(groups(order_batches(with_sizes, files, 4, spread, &sizes)), ordered);
  // sizes[i] belongs to files[i], so the list must not be sorted again between forming the batches
  // and ordering them with these sizes. The missing file has size 0.
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(sizes[i], file_name(files[i]) == std::optional<std::string_view>("gone.py") ? 0 : testing::read_file(files[i]).size());
  }
}

TEST(ThreadPool, ForEachIndexCallsEveryIndexOnce) {
  auto pool = ThreadPool::create(3);
  ASSERT_TRUE(pool.ok());
  // Covers no work at all, fewer indices than the pool's three threads, and far more.
  for (size_t count : {0, 1, 7, 8, 9, 1000}) {
    std::vector<std::atomic<int>> calls(count);
    // for_each_index may return only once all calls of the body have ended: `calls` is read right
    // after it and destroyed at the end of this pass.
    pool.value()->for_each_index(count, [&](size_t i) { calls[i].fetch_add(1); });
    // Exactly 1 catches both a skipped index and one handed to two threads.
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << count << " " << i;
  }
}

}  // namespace
}  // namespace tulo::cli
