// The per-file driver: reads one source file, runs the module pipeline over its bytes
// (pipeline/pipeline.h) and writes the cache file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "cli/cli.h"
#include "common/invariant.h"
#include "common/str_cat.h"

namespace tulo::cli {

namespace {

// Source offsets are 32-bit, so larger files cannot be compiled.
constexpr uint64_t kMaxSourceSize = uint64_t{1} << 32;

std::string read_error(const std::string& path, std::string_view what, int error) {
  return str_cat("failed to read ", shown_path(path), ": ", what, " `", shown_path(path), "`: ", os_error_text(error));
}

// The bytes of a source file, in a buffer each worker thread keeps from file to file: it grows
// without being cleared first (the read fills what is used) and is never shrunk.
class ReadBuffer {
 public:
  char* data() { return data_.get(); }
  size_t capacity() const { return capacity_; }
  // Room for at least `size` bytes, keeping the first `keep`.
  void reserve(size_t size, size_t keep) {
    if (size <= capacity_) return;
    size_t grown = std::max(size, capacity_ + capacity_ / 2);
    std::unique_ptr<char[]> larger(new char[grown]);
    if (keep != 0) std::memcpy(larger.get(), data_.get(), keep);
    data_ = std::move(larger);
    capacity_ = grown;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

ReadBuffer& thread_read_buffer() {
  thread_local ReadBuffer buffer;
  return buffer;
}

std::string inspect_error(const std::string& path, int error) {
  return str_cat("failed to inspect ", shown_path(path), ": failed to query metadata of file `", shown_path(path),
                 "`: ", os_error_text(error));
}

// The whole file, in the thread's read buffer (valid until the thread's next read), and with
// `status` the source's status for the cache header. Kept out of line so that profiles show
// reading the source as a stage of its own.
//
// The status comes from the open file rather than from a query of the path before opening it:
// one lookup of the path instead of two. The messages stay those of querying first: when the
// open fails, the path is queried, and if that fails too, the failed query is reported.
[[gnu::noinline]] Result<std::string_view, std::string> read_whole_file(const std::string& path,
                                                                        SourceStatus* status) {
  // Non-blocking open: a path replaced by a FIFO after discovery must not hang the run.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int error = errno;
    struct stat st;
    if (status != nullptr && ::stat(path.c_str(), &st) != 0) return Err(inspect_error(path, errno));
    return Err(read_error(path, "failed to open file", error));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    if (status != nullptr) return Err(inspect_error(path, errno));
    return Err(read_error(path, "failed to read from file", errno));
  }
  if (status != nullptr) {
    status->mode = st.st_mode;
    status->size = static_cast<uint64_t>(st.st_size);
    status->mtime_seconds = st.st_mtim.tv_sec;
    status->mtime_nanoseconds = st.st_mtim.tv_nsec;
  }
  if (!S_ISREG(st.st_mode)) return Err(read_error(path, "failed to read from file", EINVAL));
  if (static_cast<uint64_t>(st.st_size) >= kMaxSourceSize) {
    return Err(str_cat("failed to read ", shown_path(path), ": source files of 4 GiB or more are not supported"));
  }
  ReadBuffer& buffer = thread_read_buffer();
  // One byte more than the size: a read that fills it tells that the file grew.
  buffer.reserve(static_cast<size_t>(st.st_size) + 1, 0);
  size_t filled = 0;
  for (;;) {
    if (filled == buffer.capacity()) buffer.reserve(filled + 4096 + filled / 8, filled);  // the file grew
    ssize_t got = ::read(fd, buffer.data() + filled, buffer.capacity() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err(read_error(path, "failed to read from file", errno));
    }
    if (got == 0) break;
    size_t asked = buffer.capacity() - filled;
    filled += static_cast<size_t>(got);
    if (filled >= kMaxSourceSize) {
      return Err(str_cat("failed to read ", shown_path(path), ": source files of 4 GiB or more are not supported"));
    }
    // A read of a regular file that stops short of what was asked stops at the end of the
    // file: when that is the size the status gave, the read that would return nothing is
    // left out. Any other short read (the file changed meanwhile) reads on to the end.
    if (static_cast<size_t>(got) < asked && filled == static_cast<size_t>(st.st_size)) break;
  }
  return std::string_view(buffer.data(), filled);
}

FaultHook g_fault_hook = nullptr;

}  // namespace

void set_fault_hook(FaultHook hook) { g_fault_hook = hook; }

void run_fault_hook(const std::string& path, FaultPoint point) {
  if (g_fault_hook != nullptr) [[unlikely]] g_fault_hook(path, point);
}

std::optional<FileError> compile_file_alone(const std::string& path, bool check,
                                            const pipeline::CompileOptions& options) {
  ErrorScope errors;  // the failure keeps a copy of its message
  try {
    InvariantScope invariants;
    Result<void, std::string> result = compile_file(path, check, options);
    if (!result) return FileError{std::move(result).error(), false, false};
    return std::nullopt;
  } catch (const InvariantFailure& failure) {
    return FileError{str_cat("internal error in ", shown_path(path), ": ", shown_text(failure.message())), true, true};
  } catch (const std::bad_alloc&) {
    // What the file held is freed by now, so the message has room.
    return FileError{str_cat("failed to compile ", shown_path(path), ": out of memory"), false, true};
  }
}

Result<void, std::string> compile_file(const std::string& path, bool check, const pipeline::CompileOptions& options) {
  SourceStatus status;
  Result<std::string_view, std::string> bytes = read_whole_file(path, check ? nullptr : &status);
  if (!bytes) return Err(std::move(bytes).error());
  Result<std::string_view, std::string> code = pipeline::compile_source(bytes.value(), path, options);
  if (!code) return Err(std::move(code).error());
  run_fault_hook(path, FaultPoint::Compiled);
  if (check) return {};
  thread_local CacheWriteHints hints;
  return write_cache_file(path, status, options.python_version, code.value(), &hints);
}

}  // namespace tulo::cli
