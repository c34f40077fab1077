// Helpers for the command-line tests: temporary trees and running the built program.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/fixture_file.h"

extern char** environ;

namespace tulo::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tulo-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // Restore permissions a test may have taken away, so the tree can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes a file, creating its parent directories.
  std::string write(std::string_view name, std::string_view bytes) const {
    std::string full = *this / name;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << bytes;
    return full;
  }

 private:
  std::string path_;
};

// Every entry below `dir` whose name starts with ".tmp".
inline std::vector<std::string> temp_files_below(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->path().filename().string().rfind(".tmp", 0) == 0) found.push_back(it->path().string());
  }
  return found;
}

// `text` with the six random characters of every temporary name (".tmp" and six letters or
// digits) replaced by "XXXXXX", so that messages can be compared whole.
inline std::string mask_temp_names(std::string text) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  for (size_t at = text.find(".tmp"); at != std::string::npos; at = text.find(".tmp", at + 4)) {
    if (at + 10 <= text.size() && std::all_of(text.begin() + at + 4, text.begin() + at + 10, alnum)) {
      text.replace(at + 4, 6, "XXXXXX");
    }
  }
  return text;
}

// A chain of `depth` directories named `component` below `dir`, made through descriptors so
// that the whole path may exceed the system's path limit; removed the same way.
inline void make_chain(const std::string& dir, const std::string& component, int depth) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    ::mkdirat(fd, component.c_str(), 0755);
    int below = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = below;
  }
  if (fd >= 0) ::close(fd);
}

inline void remove_below(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) return;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    int below = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (below >= 0) remove_below(below);
    ::unlinkat(::dirfd(dir), name.c_str(), below >= 0 ? AT_REMOVEDIR : 0);
  }
  ::closedir(dir);
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built program (or `binary`) in `cwd` with `args`; `env` entries ("NAME=value") are added to a
// clean environment (PATH only), so the caller's colour settings cannot leak in. `setup` runs
// in the shell that starts the program, before it does ("ulimit -f 1", say).
inline RunResult run_tulo(const std::vector<std::string>& args, const std::string& cwd,
                          const std::vector<std::string>& env = {}, const std::string& setup = "",
                          const char* binary = TULO_BINARY) {
  TempDir io;
  std::string out_path = io / "out", err_path = io / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string command = "cd \"$0\" && " + (setup.empty() ? "" : setup + " && ") + "exec \"$@\"";
  std::vector<std::string> argv_text = {"/bin/sh", "-c", command, cwd, binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"PATH=/usr/bin:/bin"};
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  RunResult result;
  if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

// Starts the built program in `cwd` with `args` and its output going nowhere, with no signal
// blocked and the default action for SIGINT, SIGTERM and SIGHUP whatever this process has; the
// process id, or -1 when it cannot start.
inline pid_t spawn_tulo(const std::vector<std::string>& args, const std::string& cwd) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal_number);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::vector<std::string> argv_text = {TULO_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path_variable = "PATH=/usr/bin:/bin";
  char* envp[] = {path_variable.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, TULO_BINARY, &actions, &attributes, argv.data(), envp) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

}  // namespace tulo::testing
