// The stack guard. Every recursion whose depth the input decides (the parser, the validation
// walks, the symbol table, the code generator, folding, unparsing, cloning, marshal) calls
// check_stack() at the entry of each level. On a thread whose stack is guarded, a level that
// would start within kStackMargin of the stack's end runs out of memory instead
// (common/out_of_memory.h): inside a file's compilation std::bad_alloc fails that file alone.
// The workers' full-size stacks hold the deepest nesting a target accepts, so only a smaller
// stack (an address-space limit leaves no room for a full one) makes a check fail.
//
// Destructors do not check (a failure while unwinding stops the run, not the file): the syntax
// tree goes with its arena at once, and a tree of constants or code objects is destroyed no
// deeper than where it was built, which took more stack per level than destroying it takes.
#pragma once

#include <cstddef>
#include <cstdint>

// GCC defines __SANITIZE_ADDRESS__ under AddressSanitizer, older clang only the feature test.
#if defined(__SANITIZE_ADDRESS__)
#define TULO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TULO_ADDRESS_SANITIZER 1
#endif
#endif

namespace tulo {

// The stack left below the lowest level a check lets start: the frames between two checks, the
// deepest call made below the last one (the back end's passes for a unit, GMP's temporary
// space, the C library), and throwing the exception. The deepest inputs of every shape, run on
// stacks of every size, went at most some 7 KiB below that level (16 KiB under
// AddressSanitizer, whose frames are many times larger).
#if defined(TULO_ADDRESS_SANITIZER)
inline constexpr size_t kStackMargin = size_t{1} << 20;
#else
inline constexpr size_t kStackMargin = size_t{256} << 10;
#endif

namespace stack_guard_detail {
// The lowest frame address at which a check on this thread passes; 0 on a thread whose stack is
// not guarded.
extern constinit thread_local uintptr_t t_lowest_frame;
}  // namespace stack_guard_detail

// Runs out of memory (out_of_memory()): the stack has no room for another level.
[[noreturn]] void stack_exhausted();

// One compare with a thread-local value: cheap enough for every level of every walk.
inline void check_stack() {
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < stack_guard_detail::t_lowest_frame) [[unlikely]] {
    stack_exhausted();
  }
}

// Guards the calling thread's stack, which starts at `lowest` (its lowest usable address) and
// holds `size` bytes: from now on a check fails within kStackMargin of `lowest`, and every
// check fails when the stack is no larger than the margin.
void guard_stack(const void* lowest, size_t size);

// As guard_stack(), for the calling thread's stack as the system reports it; leaves the thread
// unguarded when the system cannot tell.
void guard_current_stack();

}  // namespace tulo
