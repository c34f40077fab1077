// Running one stage of the compiler on a stack too small for its input: the stage's own
// recursion must check the stack (common/stack_guard.h), since in a whole compilation an
// earlier stage with larger frames runs out first.
#pragma once

#include <cstddef>
#include <functional>

namespace tulo::testing {

// Runs `stage` inside a file's scope on a new, guarded thread whose stack holds `room` bytes
// beside the guard's margin; whether it ran out of memory (threw std::bad_alloc).
bool runs_out_of_memory_on_small_stack(const std::function<void()>& stage, size_t room = size_t{64} << 10);

}  // namespace tulo::testing
