// compile_as BUILD compile --python-version V [-q] [--suffix S] PATH...
//
// Compiles the Python files under each PATH (a file, or a directory walked as tulo walks it) and
// writes their cache files as `tulo compile` does (with --suffix, to the cache file's path with S
// appended, beside tulo's own), but by the class-cell fixes of the reference
// build BUILD of the target's line (target::ClassCellFixes): 3.13.2 and 3.14.2 (none of them),
// 3.14.8 (all three); the exact releases (3.12.14, 3.13.15, 3.14.5, 3.15.0rc2) and the builds that
// have their fixes (3.12.7, 3.13.15, 3.15.0rc1, 3.15.0) compile as tulo does. Each file that
// fails gets tulo's line on standard error ("tulo: failed to compile PATH: ..."); the exit status
// is 1 where one failed. The tables judge what it writes against BUILD itself: where the model
// reproduces every build of a line with that build's fixes, the exact release's own set, shown by
// no build, is the model's too.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "common/python_version.h"
#include "target/changes.h"

namespace {

using tulo::PythonVersion;
using tulo::target::ClassCellFixes;

struct Build {
  const char* name;
  PythonVersion line;
  std::optional<ClassCellFixes> fixes;  // absent: the exact release's
};

const Build kBuilds[] = {
    {"3.12.7", PythonVersion::Py312, std::nullopt},
    {"3.12.14", PythonVersion::Py312, std::nullopt},
    {"3.13.2", PythonVersion::Py313, ClassCellFixes{}},
    {"3.13.15", PythonVersion::Py313, std::nullopt},
    {"3.14.2", PythonVersion::Py314, ClassCellFixes{}},
    {"3.14.5", PythonVersion::Py314, std::nullopt},
    {"3.14.8", PythonVersion::Py314, tulo::target::later_class_cell_fixes()},
    {"3.15.0rc1", PythonVersion::Py315, std::nullopt},
    {"3.15.0rc2", PythonVersion::Py315, std::nullopt},
    {"3.15.0", PythonVersion::Py315, std::nullopt},
};

int usage() {
  std::cerr << "usage: compile_as BUILD compile --python-version V [-q] [--suffix S] PATH...\n  BUILD:";
  for (const Build& b : kBuilds) std::cerr << " " << b.name;
  std::cerr << "\n";
  return 2;
}

// The cache file of `path` written to its cache path with `suffix` appended: the header (with
// the source's size and modification time) and the marshalled module.
tulo::Result<void, std::string> compile_beside(const std::string& path, const std::string& suffix,
                                               const tulo::pipeline::CompileOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tulo::Err("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tulo::Err("cannot stat " + path);
  auto code = tulo::pipeline::compile_source_bytes(text.str(), path, options);
  if (!code) return tulo::Err(std::move(code).error());
  auto cache = tulo::cli::cache_path(path, options.python_version);
  if (!cache) return tulo::Err(std::move(cache).error());
  const std::string target = cache.value() + suffix;
  const std::string dir = target.substr(0, target.rfind('/'));
  ::mkdir(dir.c_str(), 0777);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << tulo::cli::cache_header(options.python_version,
                                 tulo::cli::header_mtime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                                 static_cast<uint64_t>(st.st_size))
      << code.value();
  if (!out) return tulo::Err("cannot write " + target);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::string(argv[2]) != "compile" || std::string(argv[3]) != "--python-version") return usage();
  const Build* build = nullptr;
  for (const Build& b : kBuilds) {
    if (argv[1] == std::string(b.name)) build = &b;
  }
  std::optional<PythonVersion> version = tulo::parse_python_version(argv[4]);
  if (build == nullptr || !version || *version != build->line) return usage();
  std::vector<std::string> files;
  std::vector<std::string> failures;
  std::string suffix;
  for (int i = 5; i < argc; ++i) {
    if (std::string(argv[i]) == "-q") continue;
    if (std::string(argv[i]) == "--suffix" && i + 1 < argc) {
      suffix = argv[++i];
      continue;
    }
    auto found = tulo::cli::discover(argv[i], files, failures);
    if (!found) {
      std::cerr << "compile_as: " << found.error() << "\n";
      return 2;
    }
  }
  tulo::cli::sort_and_dedup(files);
  tulo::pipeline::CompileOptions options{.python_version = *version, .class_cell_fixes = build->fixes};
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{!failures.empty()};
  std::mutex out;
  for (const std::string& f : failures) std::cerr << "tulo: " << f << "\n";
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      auto result = suffix.empty() ? tulo::cli::compile_file(files[i], false, options)
                                   : compile_beside(files[i], suffix, options);
      if (result) continue;
      failed = true;
      std::lock_guard<std::mutex> lock(out);
      std::cerr << "tulo: " << result.error() << "\n";
    }
  };
  const unsigned n = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  return failed ? 1 : 0;
}
