// Internal invariant checks. A broken invariant is a bug, not a user error: it stops the
// process with "tulo: internal error: {}" on standard error and exit status 101, after
// running the registered clean-up (which removes temporary cache files still open).
#pragma once

#include <string_view>

#include "common/str_cat.h"

namespace tulo {

inline constexpr int kInternalErrorExitStatus = 101;

// Stops the process. Safe to call from any thread; only the first caller prints.
[[noreturn]] void invariant_failure(std::string_view message);

// Called once by invariant_failure before exiting. The driver installs one that removes
// open temporary files. Not thread-safe to change while workers run: set it at start-up.
using StopCleanup = void (*)();
void set_stop_cleanup(StopCleanup cleanup);

}  // namespace tulo

// Checks an invariant; the message pieces are only built when it fails.
#define TULO_CHECK(condition, ...)                               \
  do {                                                           \
    if (!(condition)) [[unlikely]] {                             \
      ::tulo::invariant_failure(::tulo::str_cat(__VA_ARGS__));   \
    }                                                            \
  } while (false)
