// Temporary cache files: created exclusively in the cache directory, registered while they
// exist so that an internal-error stop or an interrupting signal removes them, and either
// renamed over the cache file or removed. A new cache file is rather written unnamed and linked
// into place, where the system allows it: fewer directory operations, nothing to register.
//
// Creating, renaming and removing a temporary file, and linking an unnamed one, are short
// sections that a stop waits for:
// a stop first forbids new sections, then waits until the running ones have finished, and only
// then removes the registered files. So every file that exists is registered by then, and no
// file is removed by its temporary path after it was renamed. A thread that would begin a
// section once a stop is under way waits for the process to end instead.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace tulo::cli {

struct TempFileSlot;

class TempFile {
 public:
  // Creates ".tmpXXXXXX" in `dir` with `mode`. The directory is used as given: a relative one
  // stays relative, so the temporary path is never longer than a cache file's path in it. The
  // error is the reason text that follows "failed to create a temporary cache file for {}: ".
  static Result<TempFile, std::string> create(std::string_view dir, unsigned mode);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();  // removes the file unless it was persisted

  const std::string& path() const { return path_; }

  // Writes `head` then `tail` with as few system calls as one buffer would need, so that a
  // caller need not join them into a fresh copy first, then closes the file. The reason text
  // that follows "failed to write a temporary cache file for {}: " on failure.
  Result<void, std::string> write_all(std::string_view head, std::string_view tail);
  // Renames the file over `target`; the reason text "failed to persist temporary file: {}".
  Result<void, std::string> persist(const std::string& target);

 private:
  TempFile(TempFileSlot* slot, int fd) : slot_(slot), fd_(fd) {}
  void discard();

  std::string path_;
  TempFileSlot* slot_ = nullptr;  // the registration; null once renamed or removed
  int fd_ = -1;
};

// What writing a cache file as an unnamed file came to.
struct UnnamedWrite {
  bool linked = false;         // the file is in place, whole
  bool target_exists = false;  // a file of that name exists: replacing it takes a named one
  int open_error = 0;          // why the unnamed file could not be made (ENOENT: no directory)
};

// Writes `head` then `tail` to an unnamed file in `dir` (with `mode`, as the named temporary
// file would get it) and links it as `target`: the cache file appears whole at once, and an
// interruption leaves nothing behind, without registering anything. Nothing exists afterwards
// unless it was linked; then the caller writes through a named temporary file, whose failures
// are the ones reported. Where the file system or the kernel offers no unnamed files, or no
// way to link them, the first attempt tells and every later call returns at once.
UnnamedWrite write_unnamed_and_link(const std::string& dir, const std::string& target, unsigned mode,
                                    std::string_view head, std::string_view tail);

// Takes over SIGINT, SIGTERM and SIGHUP (those the parent did not ignore or block): on one of
// them the run stops as described above, and the process then ends by that same signal with
// its default action, so that the parent sees it killed by it. The signals are blocked in the
// calling thread and so in every thread it starts afterwards, and a thread of their own waits
// for them; without `waiting_thread` (or when that thread cannot start) they run a handler on
// whichever thread they interrupt, and the sections block them instead. Also makes the
// internal-error stop remove the registered files. Call once, before starting other threads.
void install_temp_file_cleanup(bool waiting_thread = true);

// For the end of the run, once no temporary file can exist any more: gives the signals taken
// over their default action again, so that one arriving from now on ends the process at once
// (a parent that interrupts a run just as it finishes still sees it killed by the signal). If
// a stop is already under way, waits for the process to end.
void restore_default_signal_actions();

// Stops every further temporary-file section, waits for those under way, and removes every
// registered temporary file. Async-signal-safe. If another stop is already under way, waits
// for the process to end instead.
void stop_and_remove_temp_files();

}  // namespace tulo::cli
