/*
 * One test, shared with invariant failures, decides between unwinding and stopping the process.
 */
#include "common/out_of_memory.h"

#include <new>

#include "common/invariant.h"

namespace tulo {

void out_of_memory() {
  if (failures_fail_the_input()) throw std::bad_alloc();
  stop_out_of_memory();
}

void stop_out_of_memory() { stop_process("out of memory", kFatalErrorExitStatus); }

}  // namespace tulo
