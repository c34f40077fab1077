#ifdef TULO_USE_MIMALLOC
#include <mimalloc-new-delete.h>
#endif

#include <cstdio>

int main() {
  std::fputs("tulo: not built yet\n", stderr);
  return 2;
}
