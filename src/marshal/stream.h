// The bytes of a module's marshal stream while the planner writes them.
//
// They go through a raw cursor into a buffer of the worker thread that is kept between
// modules and never cleared (only the bytes written are read): one store per byte, no
// capacity check per append and no zero-fill of room that is never used. One stream writes at
// a time on a thread: opening a stream starts the buffer over, so the bytes of a stream stay
// readable until the thread opens its next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tulo::marshal {

class MarshalStream {
 public:
  // Starts the thread's buffer over.
  void open();
  // Where the next `n` bytes go; the caller then moves the end past them with `advance_to`.
  char* room(size_t n) {
    if (static_cast<size_t>(end_ - pos_) < n) [[unlikely]] grow(n);
    return pos_;
  }
  void advance_to(char* p) { pos_ = p; }
  size_t size() const { return static_cast<size_t>(pos_ - begin_); }
  char* data() const { return begin_; }
  std::string_view view() const { return {begin_, size()}; }

 private:
  void grow(size_t n);

  char* begin_ = nullptr;
  char* pos_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace tulo::marshal
