// The module pipeline: every stage of one source file, from its bytes to the marshalled module
// that follows the cache file's header, in one place (pipeline.cpp):
//
//   decode -> check the decoded text -> parse (with the bracket-depth pre-check) -> validate
//   and analyse scopes -> generate code (each closed unit through the flow graph, the passes
//   and the final layout) -> record the module's facts for marshal -> marshal
//
// The command line (cli/compile_file.cpp) reads the file, calls compile_source and writes the
// cache file; tests, tools and fuzzers call the same entries.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "code_object/code_object.h"
#include "common/python_version.h"
#include "common/result.h"
#include "errors/compile_error.h"
#include "marshal/interning/start_up.h"
#include "source/source.h"
#include "target/changes.h"

namespace tulo::pipeline {

// The module's file name as every code object of the module carries it (co_filename): the
// source path, with each byte of an invalid UTF-8 sequence b stored as the lone surrogate
// U+DC00 + b (encoded as the three bytes ED, B0 | b >> 6, 80 | b & 3F), as the interpreter
// decodes file-system names.
struct SourceFileName {
  std::string text;
  bool has_surrogates = false;

  // Fails with InvalidFilename when the path holds a NUL byte.
  static compiler::CompileResult<std::shared_ptr<const SourceFileName>> from_path(std::string_view path);
};

// What every compilation of a run borrows.
struct CompileOptions {
  PythonVersion python_version = kDefaultPythonVersion;
  // Tools only: the class-cell fixes of another build of the target's line to compile by (see
  // target::ClassCellFixes); the exact release's where absent.
  std::optional<target::ClassCellFixes> class_cell_fixes = std::nullopt;
};

// The result of compiling one module: the module's code object with everything the marshal
// stage needs.
struct CompiledModule {
  PythonVersion python_version = kDefaultPythonVersion;
  // The module's code object, with its nested code objects and the intern bookkeeping.
  std::shared_ptr<const code_object::CodeObject> code;
  // The intern state the module was compiled against: the run's, with the names of the
  // source's codec and of the Unicode database module, where reading the source loaded it,
  // added (marshal::interning::with_codec_names).
  marshal::InternState intern_state;
};

// The whole pipeline: the bytes of the source file at `path` (used for messages and
// co_filename) to the marshalled module (without the cache file's 16-byte header), or the
// one-line failure message the run prints for it ("failed to decode PATH: ...", "failed to
// compile PATH: ..."). The marshalled bytes stay in a buffer of the calling thread, valid until
// the thread compiles its next source. A small result: an ErrorScope of the caller's must
// outlive reading its error.
Result<std::string_view, std::string> compile_source(std::string_view bytes, std::string_view path,
                                                     const CompileOptions& options);
// The same with the marshalled bytes copied out, and the error held by value (tests, tools,
// fuzzers).
Result<std::string, std::string> compile_source_bytes(std::string_view bytes, std::string_view path,
                                                      const CompileOptions& options);

// The stages from the parse to the module's record, over the decoded source.
compiler::CompileResult<CompiledModule> compile_module(const source::DecodedSource& source,
                                                       std::shared_ptr<const SourceFileName> file_name,
                                                       const CompileOptions& options);
// The same over a text that needed no decoding (valid UTF-8, "\n" line breaks, no NUL), as a
// UTF-8 source without a coding declaration reads: what tests compile.
compiler::CompileResult<CompiledModule> compile_module(std::string_view text,
                                                       std::shared_ptr<const SourceFileName> file_name,
                                                       const CompileOptions& options);

}  // namespace tulo::pipeline
