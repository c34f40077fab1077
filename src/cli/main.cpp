#ifdef TULO_USE_MIMALLOC
#include <mimalloc.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#include "common/invariant.h"
#include "common/out_of_memory.h"
#endif

#include "cli/cli.h"

#ifdef TULO_USE_MIMALLOC
// operator new and delete go to mimalloc; malloc and free resolve to it because the program
// links mimalloc's shared library ahead of the C library. A failed allocation goes to
// out_of_memory(), which fails the file being compiled or stops the run with a message: the
// allocator's own operator new (mimalloc-new-delete.h) aborts the process when an allocation
// fails, whatever new handler is set.
namespace {

void* allocate(std::size_t size) {
  // Nearly every allocation is small: mimalloc's small-block entry spares its size test.
  void* p = size <= MI_SMALL_SIZE_MAX ? mi_malloc_small(size) : mi_malloc(size);
  if (p == nullptr) [[unlikely]] tulo::out_of_memory();
  return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  void* p = mi_malloc_aligned(size, static_cast<std::size_t>(alignment));
  if (p == nullptr) [[unlikely]] tulo::out_of_memory();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return mi_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return mi_malloc(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* p) noexcept { mi_free(p); }
void operator delete[](void* p) noexcept { mi_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { mi_free(p); }
// A sized delete frees as an unsized one does: mimalloc reads the size from the block itself
// (mi_free_size checks the size given only in its debug builds, then calls mi_free).
void operator delete(void* p, std::size_t) noexcept { mi_free(p); }
void operator delete[](void* p, std::size_t) noexcept { mi_free(p); }
void operator delete(void* p, std::align_val_t alignment) noexcept {
  mi_free_aligned(p, static_cast<std::size_t>(alignment));
}
void operator delete[](void* p, std::align_val_t alignment) noexcept {
  mi_free_aligned(p, static_cast<std::size_t>(alignment));
}
void operator delete(void* p, std::size_t size, std::align_val_t alignment) noexcept {
  mi_free_size_aligned(p, size, static_cast<std::size_t>(alignment));
}
void operator delete[](void* p, std::size_t size, std::align_val_t alignment) noexcept {
  mi_free_size_aligned(p, size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  mi_free_aligned(p, static_cast<std::size_t>(alignment));
}
void operator delete[](void* p, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  mi_free_aligned(p, static_cast<std::size_t>(alignment));
}
#endif

int main(int argc, char** argv) {
#ifdef TULO_USE_MIMALLOC
  // A link-order change would silently put the C library's allocator back.
  void* raw = std::malloc(64);
  auto object = std::make_unique<int>(1);
  TULO_CHECK(mi_is_in_heap_region(raw) && mi_is_in_heap_region(object.get()), "the allocator is not mimalloc");
  std::free(raw);
  // Memory a file freed stays with the process for the next file instead of going back to the
  // system after a short delay: on a virtual machine every first touch of a page is a costly
  // fault, and the workers' footprint is only what their largest file needs.
  mi_option_disable(mi_option_allow_decommit);
#endif
  return tulo::cli::run(argc, argv);
}
