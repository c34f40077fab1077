// The module pipeline: the one place where the compiler's stages are put together to turn
// the decoded text of one source file into its compiled module.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "code_object/code_object.h"
#include "common/python_version.h"
#include "errors/compile_error.h"
#include "marshal/initial_intern_state.h"
#include "source/source.h"

namespace tulo::compiler {

// The module's file name as every code object of the module carries it (co_filename): the
// source path, with each byte of an invalid UTF-8 sequence b stored as the lone surrogate
// U+DC00 + b (encoded as the three bytes ED, B0 | b >> 6, 80 | b & 3F), as the interpreter
// decodes file-system names.
struct SourceFileName {
  std::string text;
  bool has_surrogates = false;

  // Fails with InvalidFilename when the path holds a NUL byte.
  static CompileResult<std::shared_ptr<const SourceFileName>> from_path(std::string_view path);
};

// What every compilation of a run borrows.
struct CompileOptions {
  PythonVersion python_version = kDefaultPythonVersion;
  // The codec that the source's declaration made the interpreter import, and the name it
  // looked up; their strings count as interned for this one compilation.
  source::CodecModule codec_module = source::CodecModule::None;
  std::optional<std::string> codec_name;
  // The decoded text's last line lost its line break (source::DecodedSource).
  bool last_line_unterminated = false;
};

// The result of compiling one module: the module's code object with everything the marshal
// stage needs. Owned by the per-file driver until it has been written.
struct CompiledModule {
  PythonVersion python_version = kDefaultPythonVersion;
  // The module's code object, with its nested code objects and the intern bookkeeping.
  std::shared_ptr<const code_object::CodeObject> code;
  // The intern state the module was compiled against: the run's, with the names of the
  // source's codec added (marshal::initial_intern_state::with_codec_names).
  marshal::InternState intern_state;
};

namespace orchestration {

// Compiles the decoded text (valid UTF-8, "\n" line breaks, no NUL) of one module.
// `text_is_ascii`: what the decoder saw of the text's bytes, when it knows.
CompileResult<CompiledModule> compile_module(std::string_view text, std::shared_ptr<const SourceFileName> file_name,
                                             const CompileOptions& options,
                                             std::optional<bool> text_is_ascii = std::nullopt);

}  // namespace orchestration

}  // namespace tulo::compiler
