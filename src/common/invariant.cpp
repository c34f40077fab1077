#include "common/invariant.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/write_all.h"

namespace tulo {

namespace {
std::atomic<StopCleanup> g_cleanup{nullptr};
std::atomic<bool> g_stopping{false};
thread_local int t_open_scopes = 0;

[[noreturn]] void stop_with(std::string_view first, std::string_view second, int status) {
  if (g_stopping.exchange(true)) {
    // Another thread is already stopping the process; wait for it to exit.
    for (;;) pause();
  }
  if (StopCleanup cleanup = g_cleanup.load()) cleanup();
  // Nothing allocated: a stop may come from a failed allocation.
  (void)write_all(STDERR_FILENO, {"tulo: ", first, second, "\n"});
  std::_Exit(status);
}

}  // namespace

InvariantScope::InvariantScope() { ++t_open_scopes; }
InvariantScope::~InvariantScope() { --t_open_scopes; }

void set_stop_cleanup(StopCleanup cleanup) { g_cleanup.store(cleanup); }

bool failures_fail_the_input() { return t_open_scopes > 0 && std::uncaught_exceptions() == 0; }

void stop_process(std::string_view message, int status) { stop_with(message, "", status); }

void invariant_failure(std::string_view message) {
  // A check that breaks while another exception unwinds (in a destructor) cannot throw.
  if (failures_fail_the_input()) throw InvariantFailure(std::string(message));
  stop_with("internal error: ", message, kInternalErrorExitStatus);
}

}  // namespace tulo
