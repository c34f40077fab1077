// Where running out of memory is routed (common/out_of_memory.h) besides the program's own
// operator new (main.cpp).
#include <gmp.h>

#include <cstdlib>
#include <exception>
#include <new>

#include "cli/cli.h"
#include "common/out_of_memory.h"

namespace tulo::cli {

namespace {

// GMP's own allocation functions print a message and abort when the heap is exhausted.
void* gmp_allocate(size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) out_of_memory();
  return p;
}

void* gmp_reallocate(void* p, size_t, size_t size) {
  void* q = std::realloc(p, size);
  if (q == nullptr && size != 0) out_of_memory();
  return q;
}

void gmp_free(void* p, size_t) { std::free(p); }

std::terminate_handler g_next_terminate = nullptr;

// A std::bad_alloc thrown where it cannot be (in a destructor, through a function that cannot
// throw) ends the run as running out of memory outside a file does; anything else goes to the
// handler that was there before.
[[noreturn]] void on_terminate() {
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      stop_out_of_memory();
    } catch (...) {
    }
  }
  if (g_next_terminate != nullptr) g_next_terminate();
  std::abort();
}

}  // namespace

void handle_out_of_memory() {
  std::set_new_handler([] { out_of_memory(); });
  mp_set_memory_functions(&gmp_allocate, &gmp_reallocate, &gmp_free);
  std::terminate_handler previous = std::set_terminate(&on_terminate);
  if (previous != &on_terminate) g_next_terminate = previous;
}

}  // namespace tulo::cli
