// Running out of memory. Inside the compilation of one input (an InvariantScope on the thread,
// common/invariant.h) it fails that input alone: std::bad_alloc unwinds out of the input's
// compilation, freeing what it holds, to the scope's owner. Anywhere else (start-up, starting
// the workers, the run's own bookkeeping) the process stops with "tulo: out of memory" on
// standard error and exit status 2, as other start-up failures do, after the registered
// clean-up. Every failed allocation comes here: operator new (the program's own in
// cli/main.cpp, or the new handler) and GMP's allocation functions (cli/memory_failures.cpp).
#pragma once

#include "common/invariant.h"  // kFatalErrorExitStatus

namespace tulo {

// Throws std::bad_alloc or stops the process, as above. Neither needs the heap: the stop
// writes its line from static text, and the runtime takes an exception that the heap cannot
// hold from its emergency pool.
[[noreturn]] void out_of_memory();

// The stop alone, where throwing is no way out (a std::bad_alloc that reached a function that
// cannot throw): "tulo: out of memory", exit status kFatalErrorExitStatus.
[[noreturn]] void stop_out_of_memory();

}  // namespace tulo
