#ifdef TULO_USE_MIMALLOC
// Routes operator new and delete to mimalloc; malloc and free resolve to it because the
// program links mimalloc's shared library ahead of the C library.
#include <mimalloc-new-delete.h>
#include <mimalloc.h>

#include <cstdlib>
#include <memory>

#include "common/invariant.h"
#endif

#include "cli/cli.h"

int main(int argc, char** argv) {
#ifdef TULO_USE_MIMALLOC
  // A link-order change would silently put the C library's allocator back.
  void* raw = std::malloc(64);
  auto object = std::make_unique<int>(1);
  TULO_CHECK(mi_is_in_heap_region(raw) && mi_is_in_heap_region(object.get()), "the allocator is not mimalloc");
  std::free(raw);
#endif
  return tulo::cli::run(argc, argv);
}
