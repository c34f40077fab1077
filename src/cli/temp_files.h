// Temporary cache files: created exclusively in the cache directory, registered while they
// exist so that an internal-error stop or a fatal signal removes them, and either renamed over
// the cache file or removed.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace tulo::cli {

class TempFile {
 public:
  // Creates ".tmpXXXXXX" in `dir` (made absolute against the working directory) with `mode`.
  // The error is the reason text of "failed to create a temporary cache file: {}".
  static Result<TempFile, std::string> create(std::string_view dir, unsigned mode);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();  // removes the file unless it was persisted

  const std::string& path() const { return path_; }

  // Writes `head` then `tail` with as few system calls as one buffer would need, so that a
  // caller need not join them into a fresh copy first. The reason text of "failed to write a
  // temporary cache file: {}" on failure.
  Result<void, std::string> write_all(std::string_view head, std::string_view tail);
  // Renames the file over `target`; the reason text of "failed to persist temporary file: {}".
  Result<void, std::string> persist(const std::string& target);

 private:
  TempFile(std::string path, int fd, int slot);
  void discard();

  std::string path_;
  int fd_ = -1;
  int slot_ = -1;
};

// `dir` made absolute against the working directory as it was at the first call of this
// process. The driver never changes directory, and the per-file cache writes should not ask
// the kernel for it every time.
std::string absolute_against_first_working_directory(std::string_view dir);

// Removes every registered temporary file; async-signal-safe.
void remove_registered_temp_files();

}  // namespace tulo::cli
