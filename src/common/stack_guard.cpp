#include "common/stack_guard.h"

#include <pthread.h>

#include "common/out_of_memory.h"

namespace tulo {

namespace stack_guard_detail {
constinit thread_local uintptr_t t_lowest_frame = 0;
}  // namespace stack_guard_detail

void stack_exhausted() { out_of_memory(); }

void guard_stack(const void* lowest, size_t size) {
  uintptr_t low = reinterpret_cast<uintptr_t>(lowest);
  // A stack no larger than the margin lets no check pass.
  stack_guard_detail::t_lowest_frame = size > kStackMargin ? low + kStackMargin : UINTPTR_MAX;
}

void guard_current_stack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* lowest = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &lowest, &size) == 0) guard_stack(lowest, size);
  pthread_attr_destroy(&attr);
}

}  // namespace tulo
