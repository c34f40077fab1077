#include "common/invariant.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>

namespace tulo {

namespace {
std::atomic<StopCleanup> g_cleanup{nullptr};
std::atomic<bool> g_stopping{false};
thread_local int t_open_scopes = 0;

[[noreturn]] void stop_process(std::string_view message) {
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

}  // namespace

InvariantScope::InvariantScope() { ++t_open_scopes; }
InvariantScope::~InvariantScope() { --t_open_scopes; }

void set_stop_cleanup(StopCleanup cleanup) { g_cleanup.store(cleanup); }

void invariant_failure(std::string_view message) {
  // A check that breaks while another exception unwinds (in a destructor) cannot throw.
  if (t_open_scopes > 0 && std::uncaught_exceptions() == 0) throw InvariantFailure(std::string(message));
  stop_process(message);
}

}  // namespace tulo
