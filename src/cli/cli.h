// The command-line program: the `compile` command, discovery and ordering of the source
// files, the sequential and parallel runs, the per-file driver and the cache files it writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/python_version.h"
#include "common/result.h"
#include "pipeline/messages.h"
#include "pipeline/pipeline.h"

namespace tulo::cli {

// ---- Command line ------------------------------------------------------------------------

struct CompileCommand {
  std::vector<std::string> paths;  // raw bytes, command-line order; may be empty
  PythonVersion python_version = kDefaultPythonVersion;
  std::optional<size_t> jobs;  // never 0
  bool check = false;
  bool quiet = false;
};

// Either the command to run, or the exit status of a run that the parser finished itself
// (help and version: 0; usage errors: 2, after printing them on standard error).
struct ParsedCommandLine {
  std::optional<CompileCommand> command;
  int exit_status = 0;
};
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// The --jobs value: an optional "+" and decimal digits, a positive machine word.
Result<size_t, std::string> parse_jobs(std::string_view text);

// Whether help and usage errors written to `fd` are coloured (CLICOLOR, CLICOLOR_FORCE,
// NO_COLOR, TERM, and whether `fd` is a terminal).
bool use_colour(int fd);

// ---- Run driver --------------------------------------------------------------------------

// The whole program; returns the exit status.
int run(int argc, char** argv);

// Makes every way of running out of memory end in out_of_memory() (common/out_of_memory.h):
// the new handler of the C++ library's own operator new, GMP's allocation functions, and the
// terminate handler, for a std::bad_alloc that reached a function that cannot throw. run()
// calls it first.
void handle_out_of_memory();

// "tulo: {message}" on standard error, as one write under the standard-error lock.
void print_error(std::string_view message);
// "Compiled {count} file(s)" on standard output; the write error's text on failure.
Result<void, std::string> print_summary(size_t count);


// Path order: component by component (root < "." < ".." < names, names as bytes).
int compare_paths(std::string_view a, std::string_view b);
// Sorts stably by path order and drops every path equal to its predecessor.
void sort_and_dedup(std::vector<std::string>& files);

// Joins like the interpreter's os.path.join: an absolute `name` replaces `dir`.
std::string join_path(std::string_view dir, std::string_view name);
// The last component when it is a normal name (not "/", ".", ".." or empty).
std::optional<std::string_view> file_name(std::string_view path);
// The path without its last component and the separators before it ("" when none).
std::string_view parent_path(std::string_view path);

// How failure messages show paths and quoted text (pipeline/messages.h).
using pipeline::quoted_path;
using pipeline::shown_path;
using pipeline::shown_text;

struct FileFailure {
  size_t index;           // in the sorted file list
  std::string message;    // without the program prefix
  bool internal = false;  // a broken invariant of the compiler: the run ends with status 101
  bool out_of_memory = false;  // the file needed more memory than it found
};

// Files that one worker compiles one after another because their cache files might be the
// same file; indices into the file list, ascending.
struct FileBatch {
  std::vector<size_t> files;
};

// Calls `body(i)` for every i below `count`, in any order and possibly on several threads at
// once: how forming and ordering the batches spread their file-status queries.
using ForEachIndex = std::function<void(size_t count, const std::function<void(size_t)>& body)>;
// The same calls one after another on the calling thread.
void for_each_in_turn(size_t count, const std::function<void(size_t)>& body);

// Appends the source files that one path argument stands for; a fatal message when the
// argument cannot be inspected, is neither a file nor a directory, or is a directory that
// cannot be listed. A directory below it that cannot be listed whole (or is its own ancestor)
// does not stop the walk: its message is appended to `failures` ("failed to list {dir}: ..."),
// and the rest is walked. The directories of one depth are listed through
// `for_each`.
Result<void, std::string> discover(const std::string& path, std::vector<std::string>& files,
                                   std::vector<std::string>& failures, const ForEachIndex& for_each = for_each_in_turn);

// With `file_sizes`, also queries the size of every file (0 when the query fails) in the same
// pass, for order_batches.
std::vector<FileBatch> form_batches(const std::vector<std::string>& files, PythonVersion version,
                                    const ForEachIndex& for_each = for_each_in_turn,
                                    std::vector<uint64_t>* file_sizes = nullptr);
// Queries the sizes of the files of the batches, unless `file_sizes` holds them already.
std::vector<FileBatch> order_batches(std::vector<FileBatch> batches, const std::vector<std::string>& files,
                                     size_t thread_count, const ForEachIndex& for_each = for_each_in_turn,
                                     const std::vector<uint64_t>* file_sizes = nullptr);

// The CPUs available to the process (affinity and cgroup quota), 1 when unknown.
size_t available_cpus();
// The default worker count: TULO_NUM_THREADS when it is set, otherwise available_cpus(). A value
// that is not a positive integer (as --jobs takes) is an error: the message of the run's usage
// error, naming the variable.
Result<size_t, std::string> default_thread_count();

// A run starts no more workers than this many per available CPU: past the CPUs, more threads
// only cost memory (each has a large stack) and time to start.
inline constexpr size_t kMaxWorkersPerCpu = 4;
// The most workers a run of `file_count` files starts for `jobs` (--jobs or the default) with
// `cpus` available CPUs: no more than files, nor than kMaxWorkersPerCpu per CPU.
size_t worker_limit(size_t jobs, size_t file_count, size_t cpus);

// ---- Per-file driver and cache file ------------------------------------------------------

// Compiles one source file and, unless `check`, replaces its cache file: reads it, runs the
// module pipeline over its bytes (pipeline::compile_source) and writes the cache file. The
// message of the first failure, without the program prefix.
Result<void, std::string> compile_file(const std::string& path, bool check, const pipeline::CompileOptions& options);

// A failed file: its message without the program prefix, whether a broken invariant of the
// compiler made it fail, and whether its compilation was cut short in the middle (a broken
// invariant, exhausted memory), which may leave the thread's scratch state half-updated.
struct FileError {
  std::string message;
  bool internal = false;
  bool cut_short = false;
};

// compile_file with a broken invariant of the compiler or exhausted memory failing this file
// alone: its message is then "internal error in {path}: {what broke}" or "failed to compile
// {path}: out of memory", and nothing is written for it (a temporary file that existed is
// removed). The calling thread may then hold half-updated scratch state: compile no other file
// on it (InvariantScope). Releases the errors made inside.
std::optional<FileError> compile_file_alone(const std::string& path, bool check,
                                            const pipeline::CompileOptions& options);

// Where a test may break an invariant in the middle of one file's compilation: once the module
// is compiled and marshalled, and once its temporary cache file is written whole but not yet
// renamed. Only a test program installs one; set it before the run starts.
enum class FaultPoint : uint8_t { Compiled, TemporaryFileWritten };
using FaultHook = void (*)(const std::string& path, FaultPoint point);
void set_fault_hook(FaultHook hook);
void run_fault_hook(const std::string& path, FaultPoint point);

// "{dir}/__pycache__/{base}{sep}cpython-3NN.pyc", or "{path} has no file name".
Result<std::string, std::string> cache_path(std::string_view source, PythonVersion version);

// What the cache file's header records of the source.
struct SourceStatus {
  mode_t mode = 0;
  uint64_t size = 0;
  int64_t mtime_seconds = 0;
  int64_t mtime_nanoseconds = 0;
};

// The header's modification-time word: the integer part of the floating-point time, mod 2^32.
uint32_t header_mtime(int64_t seconds, int64_t nanoseconds);
// The 16-byte header: magic word, flags 0, modification time, size mod 2^32.
std::string cache_header(PythonVersion version, uint32_t mtime_word, uint64_t size);

// What one worker learnt from the cache files it wrote, for the next ones.
struct CacheWriteHints {
  bool targets_exist = false;  // a cache file existed already: replace the next ones directly
};

// Steps after marshalling: header check, cache directory, then the file written whole before
// it takes the cache file's name (linked when new, else renamed over the old one). `code` is
// the marshalled module that follows the header.
Result<void, std::string> write_cache_file(const std::string& source, const SourceStatus& status,
                                           PythonVersion version, std::string_view code,
                                           CacheWriteHints* hints = nullptr);

// File-system error texts: "{description} (os error {errno})".
std::string os_error_text(int error_number);

}  // namespace tulo::cli
