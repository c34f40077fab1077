// Writing whole texts to a file descriptor.
#pragma once

#include <cstddef>
#include <string_view>

namespace tulo {

inline constexpr size_t kMaxWritePieces = 8;

// Writes `pieces` in order to `fd`, in one system call where the system takes them all at once
// (so that a line written so is not interleaved with other writers' lines), going on after
// interrupted and partial writes. Allocates nothing: it serves the reports of failed
// allocations too. 0, the errno of a failed write, or -1 when a write took no bytes.
int write_pieces(int fd, const std::string_view* pieces, size_t count);

template <size_t N>
int write_all(int fd, const std::string_view (&pieces)[N]) {
  static_assert(N <= kMaxWritePieces);
  return write_pieces(fd, pieces, N);
}

}  // namespace tulo
