#include "cli/temp_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>

#include "cli/cli.h"
#include "common/invariant.h"
#include "common/str_cat.h"
#include "common/write_all.h"

namespace tulo::cli {

// A registration that a stop can read from any thread or from a signal handler: slots are
// claimed with atomics and never freed, and hold the path inline. A path of PATH_MAX bytes or
// more cannot be created anyway.
struct TempFileSlot {
  std::atomic<bool> claimed{false};
  std::atomic<bool> live{false};  // the file at `path` exists and is ours
  char path[PATH_MAX];
  TempFileSlot* next = nullptr;
};

namespace {

std::atomic<TempFileSlot*> g_slots{nullptr};

// The stop protocol (see temp_files.h). Sequentially consistent: a section either sees the
// stop flag, or the stop sees the section counted and waits for it.
std::atomic<bool> g_stopping{false};
std::atomic<size_t> g_sections{0};

// The signals taken over, fixed before any other thread starts; empty until then.
sigset_t g_handled = {};
// Whether a handled signal can run its handler on a thread that enters sections (only when
// the waiting thread could not be started); sections then block the signals themselves.
std::atomic<bool> g_mask_sections{false};

[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

// A create, rename or remove of a temporary file, with its registration change.
class Section {
 public:
  Section() {
    if (g_mask_sections.load()) {
      ::pthread_sigmask(SIG_BLOCK, &g_handled, &saved_mask_);
      masked_ = true;
    }
    g_sections.fetch_add(1);
    if (g_stopping.load()) {
      g_sections.fetch_sub(1);
      wait_for_the_end();
    }
  }
  ~Section() {
    g_sections.fetch_sub(1);
    if (masked_) ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  sigset_t saved_mask_;
  bool masked_ = false;
};

TempFileSlot* claim_slot() {
  for (TempFileSlot* s = g_slots.load(); s != nullptr; s = s->next) {
    bool expected = false;
    if (s->claimed.compare_exchange_strong(expected, true)) return s;
  }
  auto* s = new TempFileSlot();
  s->claimed.store(true);
  TempFileSlot* head = g_slots.load();
  do {
    s->next = head;
  } while (!g_slots.compare_exchange_weak(head, s));
  return s;
}

void release_slot(TempFileSlot* slot) { slot->claimed.store(false); }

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

// Removes the files, then ends the process by `signal_number` with its default action.
// Async-signal-safe: runs on the waiting thread or, without one, in the signal's handler.
[[noreturn]] void stop_by_signal(int signal_number) {
  stop_and_remove_temp_files();
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);  // not reached: the default action of these signals ends the process
}

void on_signal(int signal_number) { stop_by_signal(signal_number); }

void* wait_for_signals(void*) {
  for (;;) {
    int signal_number = 0;
    if (::sigwait(&g_handled, &signal_number) == 0) stop_by_signal(signal_number);
  }
}

}  // namespace

void stop_and_remove_temp_files() {
  if (g_stopping.exchange(true)) wait_for_the_end();
  while (g_sections.load() != 0) ::sched_yield();
  for (TempFileSlot* s = g_slots.load(); s != nullptr; s = s->next) {
    if (s->live.load()) ::unlink(s->path);
  }
}

void install_temp_file_cleanup(bool waiting_thread) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  set_stop_cleanup(&stop_and_remove_temp_files);

  sigset_t blocked;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
  sigemptyset(&g_handled);
  bool any = false;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal that the parent process ignores stays ignored, one it blocks stays blocked.
    struct sigaction previous;
    if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    if (sigismember(&blocked, signal_number) == 1) continue;
    sigaddset(&g_handled, signal_number);
    any = true;
  }
  if (!any) return;

  // With the waiting thread, the handlers only run on a thread that some library started
  // before this call and that does not block the signals; such a thread enters no section.
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = &on_signal;
  action.sa_mask = g_handled;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&g_handled, signal_number) == 1) ::sigaction(signal_number, &action, nullptr);
  }

  if (!waiting_thread) {
    g_mask_sections.store(true);
    return;
  }
  ::pthread_sigmask(SIG_BLOCK, &g_handled, nullptr);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{1} << 20);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int error = ::pthread_create(&thread, &attr, &wait_for_signals, nullptr);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    g_mask_sections.store(true);
    ::pthread_sigmask(SIG_UNBLOCK, &g_handled, nullptr);
  }
}

void restore_default_signal_actions() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&g_handled, signal_number) == 1) ::sigaction(signal_number, &action, nullptr);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &g_handled, nullptr);
  if (g_stopping.load()) wait_for_the_end();
}

namespace {

// How an unnamed file is given its name: by its descriptor (allowed to its opener since Linux
// 6.10, before that only with a capability), through its /proc path, or not at all.
enum class LinkMethod : int { Descriptor, ProcPath, None };
std::atomic<LinkMethod> g_link_method{LinkMethod::Descriptor};

// Links the open file `fd` as `target`; 0 or the errno of the last attempt.
int link_descriptor(int fd, const std::string& target) {
  LinkMethod method = g_link_method.load(std::memory_order_relaxed);
  if (method == LinkMethod::Descriptor) {
    if (::linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) return 0;
    int error = errno;
    // Without the right to link by descriptor the call fails as if the path were empty.
    if (error != ENOENT && error != EPERM && error != EINVAL) return error;
    method = LinkMethod::ProcPath;
  }
  if (method == LinkMethod::ProcPath) {
    char proc_path[48];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc_path, AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      g_link_method.store(LinkMethod::ProcPath, std::memory_order_relaxed);
      return 0;
    }
    int error = errno;
    if (error != ENOENT && error != EPERM && error != EINVAL) return error;
  }
  g_link_method.store(LinkMethod::None, std::memory_order_relaxed);
  return ENOSYS;
}

}  // namespace

UnnamedWrite write_unnamed_and_link(const std::string& dir, const std::string& target, unsigned mode,
                                    std::string_view head, std::string_view tail) {
  UnnamedWrite outcome;
#ifdef O_TMPFILE
  if (g_link_method.load(std::memory_order_relaxed) == LinkMethod::None) return outcome;
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    outcome.open_error = errno;
    // A file system or kernel without unnamed files: the rest of the run names its files.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      g_link_method.store(LinkMethod::None, std::memory_order_relaxed);
    }
    return outcome;
  }
  // An unnamed file that was not linked goes with its descriptor, on every way out.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (write_all(fd, {head, tail}) == 0) {
    // Linking is a section: once a stop is under way no further cache file appears.
    Section section;
    int error = link_descriptor(fd, target);
    outcome.linked = error == 0;
    outcome.target_exists = error == EEXIST;
  }
#else
  (void)dir, (void)target, (void)mode, (void)head, (void)tail;
#endif
  return outcome;
}

Result<TempFile, std::string> TempFile::create(std::string_view dir, unsigned mode) {
  std::string base(dir);
  if (!base.empty() && base.back() != '/') base.push_back('/');
  std::minstd_rand& rng = thread_rng();
  TempFileSlot* slot = claim_slot();
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string path = base;
    path.append(".tmp");
    for (int i = 0; i < 6; ++i) path.push_back(random_name_char(rng));
    if (path.size() >= PATH_MAX) {
      release_slot(slot);
      return Err(str_cat(os_error_text(ENAMETOOLONG), " at path ", quoted_path(path)));
    }
    // The path is in the slot before the file exists, and the file is registered in the same
    // section that creates it.
    std::memcpy(slot->path, path.c_str(), path.size() + 1);
    int fd;
    int error = 0;
    {
      Section section;
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
      if (fd >= 0) {
        slot->live.store(true);
      } else {
        error = errno;
      }
    }
    if (fd >= 0) {
      TempFile file(slot, fd);
      file.path_ = std::move(path);
      return file;
    }
    if (error == EEXIST) continue;
    release_slot(slot);
    return Err(str_cat(os_error_text(error), " at path ", quoted_path(path)));
  }
  release_slot(slot);
  std::string shown_dir = base.size() > 1 ? base.substr(0, base.size() - 1) : base;
  return Err(str_cat("too many temporary files exist at path ", quoted_path(shown_dir)));
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), slot_(other.slot_), fd_(other.fd_) {
  other.slot_ = nullptr;
  other.fd_ = -1;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (slot_ != nullptr) {
    {
      Section section;
      ::unlink(path_.c_str());
      slot_->live.store(false);
    }
    release_slot(slot_);
    slot_ = nullptr;
  }
}

Result<void, std::string> TempFile::write_all(std::string_view head, std::string_view tail) {
  if (int error = ::tulo::write_all(fd_, {head, tail})) {
    if (error < 0) return Err(str_cat("failed to write whole buffer at path ", quoted_path(path_)));
    return Err(str_cat(os_error_text(error), " at path ", quoted_path(path_)));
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
  int result;
  int error = 0;
  {
    Section section;
    result = ::rename(path_.c_str(), target.c_str());
    if (result == 0) {
      slot_->live.store(false);
    } else {
      error = errno;
    }
  }
  if (result != 0) return Err(str_cat("failed to persist temporary file: ", os_error_text(error)));
  release_slot(slot_);
  slot_ = nullptr;
  return {};
}

}  // namespace tulo::cli
