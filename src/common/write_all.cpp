/*
 * Drains a list of text pieces through writev, moving a cursor over the iovec array until nothing
 * is left or a write fails.
 */
#include "common/write_all.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace tulo {

int write_pieces(int fd, const std::string_view* pieces, size_t count) {
  struct iovec parts[kMaxWritePieces];
  int left = 0;
  for (size_t i = 0; i < count && i < kMaxWritePieces; ++i) {
    // Empty pieces are left out, so a zero return from writev means no progress, not an empty
    // request.
    if (!pieces[i].empty()) parts[left++] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  }
  struct iovec* next = parts;
  while (left > 0) {
    ssize_t written = ::writev(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return -1;
    auto done = static_cast<size_t>(written);
    // With pieces of 3 and 5 bytes and 4 written, the first is dropped and the second resumes at
    // offset 1 with 4 left.
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return 0;
}

}  // namespace tulo
