#include "common/invariant.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace tulo {

namespace {
std::atomic<StopCleanup> g_cleanup{nullptr};
std::atomic<bool> g_stopping{false};
}  // namespace

void set_stop_cleanup(StopCleanup cleanup) { g_cleanup.store(cleanup); }

void invariant_failure(std::string_view message) {
  if (g_stopping.exchange(true)) {
    // Another thread is already stopping the process; wait for it to exit.
    for (;;) pause();
  }
  if (StopCleanup cleanup = g_cleanup.load()) cleanup();
  std::string line = str_cat("tulo: internal error: ", message, '\n');
  // Written in one call so that the line is not interleaved with other output.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::_Exit(kInternalErrorExitStatus);
}

}  // namespace tulo
