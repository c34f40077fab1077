// A growable array of trivially copyable elements: data, size and room, copied as bytes, with
// room that grows to at least twice what it was (and at least kMinCapacity). The classes built
// on it add their own appends, which stay inline: a call into std::vector's out-of-line append
// costs more than the append itself, and a std::vector constructs every element it inserts.
//
// A pooled array (kPooled) made and dropped once per code unit gives its buffer to a small
// per-thread pool of spare buffers of its element type when it is destroyed, and takes one
// from there for its first element: unit after unit then reuses a few buffers instead of
// allocating and growing anew.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace tulo {

namespace detail {

// The spare buffers of one element type on this thread (at most kSpareBuffers, of at most
// kMaxSpareBytes each: a buffer given back to a full pool, or one that only an unusually large
// unit needed, is freed).
template <typename T>
class SpareBuffers {
 public:
  static constexpr size_t kSpareBuffers = 8;
  static constexpr size_t kMaxSpareBytes = size_t{4} << 20;

  ~SpareBuffers() {
    for (size_t i = 0; i < count_; ++i) std::allocator<T>().deallocate(buffers_[i], capacities_[i]);
    count_ = 0;
    closed_ = true;
  }
  // A spare buffer (nullptr when there is none) and its room.
  T* take(size_t& capacity) {
    if (count_ == 0) return nullptr;
    --count_;
    capacity = capacities_[count_];
    return buffers_[count_];
  }
  void give(T* buffer, size_t capacity) {
    // A pool already destroyed at the thread's end takes nothing more.
    if (count_ == kSpareBuffers || closed_ || capacity > kMaxSpareBytes / sizeof(T)) {
      std::allocator<T>().deallocate(buffer, capacity);
      return;
    }
    buffers_[count_] = buffer;
    capacities_[count_] = capacity;
    ++count_;
  }

  static SpareBuffers& of_thread() {
    thread_local SpareBuffers pool;
    return pool;
  }

 private:
  T* buffers_[kSpareBuffers] = {};
  size_t capacities_[kSpareBuffers] = {};
  size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace detail

template <typename T, size_t kMinCapacity, bool kPooled = false>
class TrivialArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "elements are copied as bytes");

 public:
  TrivialArray() = default;
  TrivialArray(const TrivialArray& other) { *this = other; }
  TrivialArray(TrivialArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  TrivialArray& operator=(const TrivialArray& other) {
    if (this != &other) {
      size_ = 0;
      reserve(other.size_);
      std::copy(other.data_, other.data_ + other.size_, data_);
      size_ = other.size_;
    }
    return *this;
  }
  TrivialArray& operator=(TrivialArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~TrivialArray() { release(); }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  // Room for `capacity` elements in all.
  void reserve(size_t capacity) {
    if (capacity > capacity_) grow(capacity);
  }
  // Forgets the elements (the buffer stays for the next ones).
  void clear() { size_ = 0; }

 protected:
  // Room for at least `needed` elements (twice the current room when that is more). Out of
  // line: the appends that call it stay small.
  [[gnu::noinline]] void grow(size_t needed) {
    if constexpr (kPooled) {
      if (data_ == nullptr) {
        size_t spare_capacity = 0;
        if (T* spare = detail::SpareBuffers<T>::of_thread().take(spare_capacity)) {
          if (spare_capacity >= needed) {
            data_ = spare;
            capacity_ = spare_capacity;
            return;
          }
          std::allocator<T>().deallocate(spare, spare_capacity);
        }
      }
    }
    const size_t capacity = std::max<size_t>({needed, capacity_ * 2, kMinCapacity});
    T* data = std::allocator<T>().allocate(capacity);
    std::copy(data_, data_ + size_, data);
    // The outgrown buffer is freed, not pooled: the pool keeps the buffers that were large
    // enough for a whole unit.
    if (data_ != nullptr) std::allocator<T>().deallocate(data_, capacity_);
    data_ = data;
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;

 private:
  void release() {
    if (data_ != nullptr) {
      if constexpr (kPooled) {
        detail::SpareBuffers<T>::of_thread().give(data_, capacity_);
      } else {
        std::allocator<T>().deallocate(data_, capacity_);
      }
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }
};

}  // namespace tulo
