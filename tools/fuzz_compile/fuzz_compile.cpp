// libFuzzer entry over the whole pipeline: the first byte chooses the target, the rest is the
// source file's bytes. Decoding, parsing, validation, scope analysis, code generation, the
// passes, the final layout and marshalling must either produce the cache file's code bytes or
// report an error; a broken invariant, a crash, a leak or a hang is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cli/thread_pool.h"
#include "common/invariant.h"
#include "pipeline/pipeline.h"

namespace {

// The inputs are compiled on one thread with a compile worker's stack, as the program compiles
// files: the main thread's stack is too small for the deepest nesting the targets accept (the
// program itself compiles 3,200 unary minus signs on 3.12, which recurse in constant folding).
// One thread for the whole run, so that the state a worker keeps from file to file is kept from
// input to input here too.
std::unique_ptr<tulo::cli::ThreadPool> g_worker;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A broken invariant ends the process with _Exit, which libFuzzer does not see: abort
  // instead, so that the input is saved.
  tulo::set_stop_cleanup([] { std::abort(); });
  auto created = tulo::cli::ThreadPool::create(1);
  if (!created) std::abort();
  g_worker = std::move(created).value();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto target = static_cast<tulo::PythonVersion>(data[0] & 3);
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  g_worker->run(1, [&](size_t) {
    tulo::pipeline::CompileOptions options;
    options.python_version = target;
    auto code = tulo::pipeline::compile_source_bytes(bytes, "fuzz.py", options);
    // Internal errors reported as values are findings too.
    if (!code && code.error().find("internal compiler error") != std::string::npos) std::abort();
  });
  return 0;
}
