#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>

#include "cli/cli.h"
#include "cli/temp_files.h"
#include "common/str_cat.h"
#include "target/mod.h"

namespace tulo::cli {

namespace {

void put_u32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Creates `dir` and its missing ancestors; an existing directory is fine.
int create_directories(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int error = errno;
  if (error == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return EEXIST;
  }
  if (error != ENOENT) return error;
  std::string parent(parent_path(dir));
  if (parent.empty() || parent == dir) return error;
  if (int parent_error = create_directories(parent)) return parent_error;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  error = errno;
  if (error == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  }
  return error;
}

}  // namespace

Result<std::string, std::string> cache_path(std::string_view source, PythonVersion version) {
  std::optional<std::string_view> name = file_name(source);
  if (!name) return Err(str_cat(shown_path(source), " has no file name"));
  std::string_view base = *name;
  std::string_view separator;
  if (size_t dot = name->rfind('.'); dot != std::string_view::npos) {
    std::string_view prefix = name->substr(0, dot);
    base = prefix.empty() ? name->substr(dot + 1) : prefix;
    separator = ".";
  }
  std::string file = str_cat(base, separator, target::target_for(version).cache_tag(), ".pyc");
  return join_path(join_path(parent_path(source), "__pycache__"), file);
}

uint32_t header_mtime(int64_t seconds, int64_t nanoseconds) {
  // The interpreter computes a float modification time and truncates it, so a time just
  // below a whole second can round up to it.
  double t = static_cast<double>(seconds) + static_cast<double>(nanoseconds) * 1e-9;
  double u = std::trunc(t);
  double r = u - std::trunc(u * 0x1p-32) * 0x1p32;
  if (r < 0) r += 0x1p32;
  if (!(r >= 0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(r);
}

std::string cache_header(PythonVersion version, uint32_t mtime_word, uint64_t size) {
  std::string header;
  header.reserve(16);
  put_u32(header, target::magic_word(version));
  put_u32(header, 0);
  put_u32(header, mtime_word);
  put_u32(header, static_cast<uint32_t>(size));
  return header;
}

Result<void, std::string> write_cache_file(const std::string& source, const SourceStatus& status,
                                           PythonVersion version, std::string_view code, CacheWriteHints* hints) {
  if (status.mtime_nanoseconds < 0 || status.mtime_nanoseconds >= 1000000000) {
    return Err(str_cat("failed to read the mtime for ", shown_path(source), ": invalid timestamp"));
  }
  // The header goes out with the code in one write, without copying the code after it.
  std::string header = cache_header(version, header_mtime(status.mtime_seconds, status.mtime_nanoseconds), status.size);

  TULO_TRY(const std::string cache_file, cache_path(source, version));
  std::string cache_dir(parent_path(cache_file));

  // The source's read and write bits, owner write added, nothing else.
  unsigned mode = (static_cast<unsigned>(status.mode) & 0666u) | 0200u;
  auto directory_error = [&](int error) {
    return Err(str_cat("failed to create ", shown_path(cache_dir), " for ", shown_path(source),
                       ": failed to create directory `", shown_path(cache_dir), "`: ", os_error_text(error)));
  };
  // A cache file that does not exist yet is written unnamed and linked into place: no
  // temporary name to create, register and rename, and one change of the directory instead of
  // three. One that exists is replaced through a named temporary file; after the first such
  // file the caller's hint skips the unnamed attempt. A directory that is missing is made as
  // below, with the same message.
  if (hints == nullptr || !hints->targets_exist) {
    UnnamedWrite unnamed = write_unnamed_and_link(cache_dir, cache_file, mode, header, code);
    if (unnamed.open_error == ENOENT) {
      if (int error = create_directories(cache_dir)) return directory_error(error);
      unnamed = write_unnamed_and_link(cache_dir, cache_file, mode, header, code);
    }
    if (unnamed.linked) return {};
    if (unnamed.target_exists && hints != nullptr) hints->targets_exist = true;
  }
  // The cache directory mostly exists already (an earlier file, another worker or an earlier
  // run made it), so the temporary file is tried first: making the directory costs a failing
  // mkdir and a stat, and takes the lock of the directory above it, which every worker writing
  // beside it then waits for. Any failure makes the directory and tries again, so the messages
  // are those of making it first.
  std::optional<Result<TempFile, std::string>> temp(TempFile::create(cache_dir, mode));
  if (!temp->ok()) {
    temp.reset();
    if (int error = create_directories(cache_dir)) return directory_error(error);
    temp.emplace(TempFile::create(cache_dir, mode));
  }
  if (!temp->ok()) {
    return Err(str_cat("failed to create a temporary cache file for ", shown_path(source), ": ", temp->error()));
  }
  if (auto written = temp->value().write_all(header, code); !written) {
    return Err(str_cat("failed to write a temporary cache file for ", shown_path(source), ": ", written.error()));
  }
  run_fault_hook(source, FaultPoint::TemporaryFileWritten);
  if (auto persisted = temp->value().persist(cache_file); !persisted) {
    return Err(str_cat("failed to replace ", shown_path(cache_file), " for ", shown_path(source), ": ",
                       persisted.error()));
  }
  return {};
}

}  // namespace tulo::cli
