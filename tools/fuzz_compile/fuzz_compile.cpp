// libFuzzer entry over the whole pipeline: the first byte chooses the target, the rest is the
// source file's bytes. Decoding, parsing, validation, scope analysis, code generation, the
// passes, the final layout and marshalling must either produce the cache file's code bytes or
// report an error; a broken invariant, a crash, a leak or a hang is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/invariant.h"
#include "cli/cli.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A broken invariant ends the process with _Exit, which libFuzzer does not see: abort
  // instead, so that the input is saved.
  tulo::set_stop_cleanup([] { std::abort(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto target = static_cast<tulo::PythonVersion>(data[0] & 3);
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  tulo::compiler::CompileOptions options;
  options.python_version = target;
  auto code = tulo::cli::compile_source_bytes(bytes, "fuzz.py", options);
  // Internal errors reported as values are findings too.
  if (!code && code.error().find("internal compiler error") != std::string::npos) std::abort();
  return 0;
}
