#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "cli/cli.h"
#include "common/invariant.h"
#include "common/str_cat.h"
#include "marshal/writer.h"
#include "python/lexer.h"
#include "source/source.h"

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

// The marshalled code object of the module, in the calling thread's marshal buffer.
std::string_view marshalled_module(const compiler::CompiledModule& module) {
  TULO_CHECK(module.code, "compiled module for ", version_text(module.python_version),
             " carries no code object to marshal");
  return marshal::write_module(*module.code, module.python_version, module.intern_state);
}

FaultHook g_fault_hook = nullptr;

}  // namespace

void set_fault_hook(FaultHook hook) { g_fault_hook = hook; }

void run_fault_hook(const std::string& path, FaultPoint point) {
  if (g_fault_hook != nullptr) [[unlikely]] g_fault_hook(path, point);
}

std::optional<FileError> compile_file_alone(const std::string& path, bool check,
                                            const compiler::CompileOptions& options) {
  ErrorScope errors;  // the failure keeps a copy of its message
  try {
    InvariantScope invariants;
    Result<void, std::string> result = compile_file(path, check, options);
    if (!result) return FileError{std::move(result).error(), false};
    return std::nullopt;
  } catch (const InvariantFailure& failure) {
    return FileError{str_cat("internal error in ", shown_path(path), ": ", shown_text(failure.message())), true};
  }
}

Result<void, std::string> compile_file(const std::string& path, bool check, const compiler::CompileOptions& options) {
  SourceStatus status;
  Result<std::string_view, std::string> bytes = read_whole_file(path, check ? nullptr : &status);
  if (!bytes) return Err(std::move(bytes).error());

  Result<std::string_view, std::string> code = compile_source_in_place(bytes.value(), path, options);
  if (!code) return Err(std::move(code).error());
  if (check) return {};
  thread_local CacheWriteHints hints;
  return write_cache_file(path, status, options.python_version, code.value(), &hints);
}

Result<std::string, std::string> compile_source_bytes(std::string_view bytes, const std::string& path,
                                                      const compiler::CompileOptions& options) {
  ErrorScope errors;  // the result below holds its error by value
  Result<std::string_view, std::string> code = compile_source_in_place(bytes, path, options);
  if (!code) return Err(std::move(code).error());
  return std::string(code.value());
}

Result<std::string_view, std::string> compile_source_in_place(std::string_view bytes, const std::string& path,
                                                              const compiler::CompileOptions& options) {
  auto file_name = compiler::SourceFileName::from_path(path);
  if (!file_name) return Err(str_cat("failed to compile ", shown_path(path), ": ", file_name.error().message()));

  source::DecodeOptions decode_options;
  decode_options.target = options.python_version;  // codec aliases and tables differ by release
  decode_options.invalid_utf8_in_comments = !at_least(options.python_version, PythonVersion::Py314);
  auto decoded = source::decode_source(bytes, decode_options);
  if (!decoded) return Err(str_cat("failed to decode ", shown_path(path), ": ", shown_text(decoded.error().message())));
  const source::DecodedSource& text = decoded.value();
  if (!text.replaced_bytes.empty() &&
      !python::offsets_inside_comments(text.text(), text.replaced_bytes, options.python_version)) {
    return Err(str_cat("failed to decode ", shown_path(path), ": ",
                       shown_text(source::SourceDecodeError::invalid_utf8(*text.replaced_error).message())));
  }

  // A declared codec makes the interpreter intern its names for this one compilation.
  bool add_codec_names = text.codec_module != source::CodecModule::None || text.codec_name.has_value();
  compiler::CompileResult<compiler::CompiledModule> module = [&] {
    if (!add_codec_names && !text.last_line_unterminated) {
      return compiler::orchestration::compile_module(text.text(), std::move(file_name).value(), options, text.ascii);
    }
    compiler::CompileOptions for_file = options;
    if (add_codec_names) {
      for_file.codec_module = text.codec_module;
      for_file.codec_name = text.codec_name;
    }
    for_file.last_line_unterminated = text.last_line_unterminated;
    return compiler::orchestration::compile_module(text.text(), std::move(file_name).value(), for_file, text.ascii);
  }();
  if (!module) return Err(str_cat("failed to compile ", shown_path(path), ": ", shown_text(module.error().message())));
  run_fault_hook(path, FaultPoint::Compiled);
  return marshalled_module(module.value());
}

}  // namespace tulo::cli
