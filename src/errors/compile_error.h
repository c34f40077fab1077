// The error of compiling one module. Every stage between decoding and the finished code
// object returns its result or a CompileError; the first one ends that file's compilation
// and travels up to the per-file driver, which prints it with the file's path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/python_version.h"
#include "common/result.h"
#include "python/parse_error.h"
#include "python/text_range.h"
#include "source/source.h"

namespace tulo::compiler {

class CompileError {
 public:
  enum class Kind : uint8_t {
    InvalidFilename,
    Decode,
    Parse,
    InvalidPattern,
    InvalidSyntax,
    InvalidDocstring,
    Unsupported,
    Internal,
  };

  // The file name given to the code objects holds a NUL character.
  static CompileError invalid_filename();
  static CompileError decode(source::SourceDecodeError error);
  static CompileError parse(python::ParseError error);
  static CompileError invalid_pattern(std::string_view message, python::TextRange range);
  static CompileError invalid_syntax(std::string_view message, python::TextRange range);
  static CompileError invalid_docstring(std::string_view message, python::TextRange range);
  // A limit of CPython's formats ("module local count exceeds CPython's u32 limit").
  static CompileError unsupported(std::string text);
  // What the target's release itself fails with on a module it cannot compile (an Unsupported
  // error): "Python 3.13.15 cannot compile this module: {error}".
  static CompileError refused_by_release(PythonVersion target, std::string_view error);
  static CompileError internal(std::string text);

  Kind kind() const { return kind_; }

  // InvalidPattern, InvalidSyntax, InvalidDocstring: the message; Unsupported, Internal: the text.
  const std::string& text() const;
  // InvalidPattern, InvalidSyntax, InvalidDocstring: the source range (kept, never rendered).
  python::TextRange range() const;
  const source::SourceDecodeError& decode_error() const { return std::get<source::SourceDecodeError>(payload_); }
  const python::ParseError& parse_error() const { return std::get<python::ParseError>(payload_); }

  // The text the driver prints after "failed to compile {path}: ".
  std::string message() const;
  // Variant and field names, for test diagnostics: InvalidSyntax { message: "...", range: 3..5 }.
  std::string debug_string() const;

  bool operator==(const CompileError& other) const;

 private:
  struct Located {
    std::string message;
    python::TextRange range;
    bool operator==(const Located&) const = default;
  };

  CompileError(Kind kind, std::variant<std::monostate, source::SourceDecodeError, python::ParseError, Located,
                                       std::string> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::variant<std::monostate, source::SourceDecodeError, python::ParseError, Located, std::string> payload_;
};

template <typename T>
using CompileResult = Result<T, CompileError>;

}  // namespace tulo::compiler
