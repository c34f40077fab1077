#include "cli/temp_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include "cli/cli.h"
#include "common/invariant.h"
#include "common/str_cat.h"

namespace tulo::cli {

namespace {

// A registry that a signal handler can read: slots are claimed with atomics, never freed,
// and hold the path inline. Paths of PATH_MAX bytes or more cannot be created anyway.
struct Slot {
  std::atomic<bool> claimed{false};
  std::atomic<bool> live{false};
  char path[PATH_MAX];
  std::atomic<Slot*> next{nullptr};
};

std::atomic<Slot*> g_slots{nullptr};
std::atomic<bool> g_removing{false};

Slot* claim_slot() {
  for (Slot* s = g_slots.load(); s != nullptr; s = s->next.load()) {
    bool expected = false;
    if (s->claimed.compare_exchange_strong(expected, true)) return s;
  }
  auto* s = new Slot();
  s->claimed.store(true);
  Slot* head = g_slots.load();
  do {
    s->next.store(head);
  } while (!g_slots.compare_exchange_weak(head, s));
  return s;
}

// One slot per thread, returned when the thread ends.
struct ThreadSlot {
  Slot* slot = claim_slot();
  ~ThreadSlot() { slot->claimed.store(false); }
};

Slot* this_thread_slot() {
  thread_local ThreadSlot slot;
  return slot.slot;
}

// Registers a created file. If the removal has already begun (another thread is stopping the
// process), removes it at once and waits for the process to end.
bool register_path(Slot* slot, const std::string& path) {
  if (path.size() >= PATH_MAX) return false;
  std::memcpy(slot->path, path.c_str(), path.size() + 1);
  slot->live.store(true);
  if (g_removing.load()) {
    ::unlink(path.c_str());
    for (;;) ::pause();
  }
  return true;
}

char random_name_char(std::minstd_rand& rng) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return kChars[std::uniform_int_distribution<int>(0, 61)(rng)];
}

std::minstd_rand& thread_rng() {
  thread_local std::minstd_rand rng([] {
    std::random_device device;
    return device() ^ static_cast<unsigned>(::getpid()) ^
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(&device) >> 4);
  }());
  return rng;
}

std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20 || b == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return source::utf8_lossy(out);
}

std::string working_directory() {
  std::vector<char> buffer(PATH_MAX);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr && errno == ERANGE) buffer.resize(buffer.size() * 2);
  return buffer.data();
}

std::string absolute_dir(std::string_view dir) {
  if (!dir.empty() && dir.front() == '/') return std::string(dir);
  return join_path(working_directory(), dir);
}

void signal_cleanup(int signal_number) {
  remove_registered_temp_files();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

std::string absolute_against_first_working_directory(std::string_view dir) {
  if (!dir.empty() && dir.front() == '/') return std::string(dir);
  static const std::string first = working_directory();
  return join_path(first, dir);
}

void remove_registered_temp_files() {
  g_removing.store(true);
  for (Slot* s = g_slots.load(); s != nullptr; s = s->next.load()) {
    if (s->live.load()) ::unlink(s->path);
  }
}

void install_temp_file_cleanup() {
  set_stop_cleanup(&remove_registered_temp_files);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = &signal_cleanup;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous;
    // Keep a signal that the parent process chose to ignore ignored.
    if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

Result<TempFile, std::string> TempFile::create(std::string_view dir, unsigned mode) {
  std::string base = absolute_dir(dir);
  if (!base.empty() && base.back() != '/') base.push_back('/');
  Slot* slot = this_thread_slot();
  std::minstd_rand& rng = thread_rng();
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string path = base;
    path.append(".tmp");
    for (int i = 0; i < 6; ++i) path.push_back(random_name_char(rng));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Err(str_cat(os_error_text(errno), " at path ", quoted_path(path)));
    }
    register_path(slot, path);
    return TempFile(std::move(path), fd, 0);
  }
  std::string shown_dir = base.size() > 1 ? base.substr(0, base.size() - 1) : base;
  return Err(str_cat("too many temporary files exist at path ", quoted_path(shown_dir)));
}

TempFile::TempFile(std::string path, int fd, int slot) : path_(std::move(path)), fd_(fd), slot_(slot) {}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_), slot_(other.slot_) {
  other.fd_ = -1;
  other.slot_ = -1;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (slot_ >= 0) {
    ::unlink(path_.c_str());
    this_thread_slot()->live.store(false);
    slot_ = -1;
  }
}

Result<void, std::string> TempFile::write_all(std::string_view head, std::string_view tail) {
  std::string_view parts[2] = {head, tail};
  size_t part = 0;
  while (part < 2) {
    if (parts[part].empty()) {
      ++part;
      continue;
    }
    struct iovec vec[2];
    int count = 0;
    for (size_t i = part; i < 2; ++i) {
      if (parts[i].empty()) continue;
      vec[count].iov_base = const_cast<char*>(parts[i].data());
      vec[count].iov_len = parts[i].size();
      ++count;
    }
    ssize_t written = ::writev(fd_, vec, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return Err(str_cat(os_error_text(errno), " at path ", quoted_path(path_)));
    }
    if (written == 0) return Err(str_cat("failed to write whole buffer at path ", quoted_path(path_)));
    auto left = static_cast<size_t>(written);
    while (part < 2 && left >= parts[part].size()) {
      left -= parts[part].size();
      ++part;
    }
    if (part < 2) parts[part].remove_prefix(left);
  }
  // Closing can report a delayed write error; the file must be complete before it is renamed.
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    return Err(str_cat(os_error_text(errno), " at path ", quoted_path(path_)));
  }
  return {};
}

Result<void, std::string> TempFile::persist(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return Err(str_cat("failed to persist temporary file: ", os_error_text(errno)));
  }
  this_thread_slot()->live.store(false);
  slot_ = -1;
  return {};
}

}  // namespace tulo::cli
