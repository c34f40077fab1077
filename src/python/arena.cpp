#include "python/arena.h"

#include <algorithm>

namespace tulo::python {

void* Arena::allocate_slow(size_t size, size_t align) {
  if (cursor_ != nullptr) used_before_current_ += cursor_ - block_start_;
  // Blocks grow geometrically up to 4 MiB so that a big module costs few system calls;
  // an oversized request gets a block of its own size.
  size_t block = std::max(next_block_size_, size + align);
  next_block_size_ = std::min<size_t>(next_block_size_ * 2, 4u << 20);
  blocks_.emplace_back(new char[block]);
  reserved_ += block;
  block_start_ = blocks_.back().get();
  cursor_ = block_start_;
  limit_ = block_start_ + block;
  uintptr_t p = (reinterpret_cast<uintptr_t>(cursor_) + (align - 1)) & ~(uintptr_t{align} - 1);
  cursor_ = reinterpret_cast<char*>(p + size);
  return reinterpret_cast<void*>(p);
}

}  // namespace tulo::python
