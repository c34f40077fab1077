// A growable array of trivially copyable elements: data, size and room, copied as bytes, with
// room that grows to at least twice what it was (and at least kMinCapacity). The classes built
// on it add their own appends, which stay inline: a call into std::vector's out-of-line append
// costs more than the append itself, and a std::vector constructs every element it inserts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace tulo {

template <typename T, size_t kMinCapacity>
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
    const size_t capacity = std::max<size_t>({needed, capacity_ * 2, kMinCapacity});
    T* data = std::allocator<T>().allocate(capacity);
    std::copy(data_, data_ + size_, data);
    const size_t size = size_;
    release();
    data_ = data;
    size_ = size;
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;

 private:
  void release() {
    if (data_ != nullptr) std::allocator<T>().deallocate(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }
};

}  // namespace tulo
