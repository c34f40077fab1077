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
  // Memory a file freed stays with the process for the next file instead of going back to the
  // system after a short delay: on a virtual machine every first touch of a page is a costly
  // fault, and the workers' footprint is only what their largest file needs.
  mi_option_disable(mi_option_allow_decommit);
#endif
  return tulo::cli::run(argc, argv);
}
