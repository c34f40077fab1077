// Internal invariant checks. A broken invariant is a bug, not a user error. Inside the
// compilation of one input (an InvariantScope on the thread) it fails that input alone: the
// check throws InvariantFailure, which unwinds out of the input's compilation, freeing what it
// holds, to the scope's owner. Anywhere else it stops the process with "tulo: internal error:
// {}" on standard error and exit status 101, after running the registered clean-up (which
// removes temporary cache files still open). Exhausted memory follows the same scopes
// (common/out_of_memory.h).
#pragma once

#include <string>
#include <string_view>

#include "common/str_cat.h"

namespace tulo {

inline constexpr int kInternalErrorExitStatus = 101;
// The exit status of a run that stops before compiling, or that cannot go on (running out of
// memory outside any file among them).
inline constexpr int kFatalErrorExitStatus = 2;

// Throws InvariantFailure when an InvariantScope is open on the calling thread (and no other
// exception is unwinding it); otherwise stops the process. Safe to call from any thread; only
// the first caller of a stop prints.
[[noreturn]] void invariant_failure(std::string_view message);

// What a broken invariant inside an InvariantScope throws. Not a std::exception, so that no
// handler meant for other failures takes it.
class InvariantFailure {
 public:
  explicit InvariantFailure(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// While one lives, a broken invariant on this thread throws instead of stopping the process,
// and so does exhausted memory (std::bad_alloc). Its owner catches both around the input's
// whole compilation. The thread's scratch state (buffers kept from input to input) may be left
// half-updated by the unwinding: compile no further input on that thread.
class [[nodiscard]] InvariantScope {
 public:
  InvariantScope();
  ~InvariantScope();
  InvariantScope(const InvariantScope&) = delete;
  InvariantScope& operator=(const InvariantScope&) = delete;
};

// Called once by a stop before exiting. The driver installs one that removes open temporary
// files. Not thread-safe to change while workers run: set it at start-up.
using StopCleanup = void (*)();
void set_stop_cleanup(StopCleanup cleanup);

// Whether a failure on this thread now fails the input being compiled (an InvariantScope is
// open and no exception is unwinding) rather than the process.
bool failures_fail_the_input();

// Stops the process: runs the clean-up, writes "tulo: {message}" and a line break to standard
// error without allocating (the stop may come from a failed allocation), and exits with
// `status`. Safe to call from any thread; only the first caller of a stop prints, a later one
// waits for the process to end.
[[noreturn]] void stop_process(std::string_view message, int status);

}  // namespace tulo

// Checks an invariant; the message pieces are only built when it fails.
#define TULO_CHECK(condition, ...)                               \
  do {                                                           \
    if (!(condition)) [[unlikely]] {                             \
      ::tulo::invariant_failure(::tulo::str_cat(__VA_ARGS__));   \
    }                                                            \
  } while (false)
