// A bump allocator for the syntax tree of one module: nodes, lists and decoded texts are
// carved out of large blocks and freed all at once when the arena goes away. Nothing
// allocated here has its destructor run, so only trivially destructible data may live in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tulo::python {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&&) = default;
  Arena& operator=(Arena&&) = default;

  // Uninitialised, `align`-aligned memory (align is a power of two, at most 16; size is not
  // zero, so that before the first block, with cursor and limit null, the request never fits).
  // Requests are rounded up to a multiple of kGrain bytes and blocks start 16-aligned, so the
  // cursor is always kGrain-aligned: a node's request (of a constant size, aligned to at most
  // kGrain) moves the cursor without rounding it.
  void* allocate(size_t size, size_t align = alignof(std::max_align_t)) {
    size = (size + (kGrain - 1)) & ~(kGrain - 1);
    uintptr_t p = reinterpret_cast<uintptr_t>(cursor_);
    if (align > kGrain) p = (p + (align - 1)) & ~(uintptr_t{align} - 1);
    if (p + size > reinterpret_cast<uintptr_t>(limit_)) {
      return allocate_slow(size, align);
    }
    cursor_ = reinterpret_cast<char*>(p + size);
    return reinterpret_cast<void*>(p);
  }

  // A zero-initialised array of `count` T.
  template <typename T>
  T* allocate_array(size_t count) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (count == 0) return nullptr;
    void* p = allocate(sizeof(T) * count, alignof(T));
    std::memset(p, 0, sizeof(T) * count);
    return static_cast<T*>(p);
  }

  template <typename T>
  T* copy_array(std::span<const T> items) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (items.empty()) return nullptr;
    void* p = allocate(sizeof(T) * items.size(), alignof(T));
    // Most lists of the syntax tree hold one item: copied without a call.
    if (items.size() == 1) return new (p) T(items[0]);
    std::memcpy(p, items.data(), sizeof(T) * items.size());
    return static_cast<T*>(p);
  }

  // A copy of `text` that lives as long as the arena.
  std::string_view copy_text(std::string_view text) {
    if (text.empty()) return std::string_view();
    char* p = static_cast<char*>(allocate(text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return std::string_view(p, text.size());
  }

  // Bytes handed out so far, alignment padding included (not the blocks' spare room).
  size_t bytes_used() const { return used_before_current_ + (cursor_ - block_start_); }
  // Bytes reserved from the system.
  size_t bytes_reserved() const { return reserved_; }

 private:
  static constexpr size_t kGrain = 8;

  // `size` is a multiple of kGrain.
  void* allocate_slow(size_t size, size_t align);

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_start_ = nullptr;
  char* cursor_ = nullptr;
  char* limit_ = nullptr;
  size_t used_before_current_ = 0;
  size_t reserved_ = 0;
  size_t next_block_size_ = 64 * 1024;
};

}  // namespace tulo::python
