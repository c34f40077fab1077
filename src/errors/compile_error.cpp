/*
 * Builds, renders and compares the errors of a compilation. Each factory pairs a kind with one
 * payload alternative, and the rest of the code switches on the kind to pick the accessor that
 * reads that alternative. The pairing is therefore the invariant everything rests on: std::get
 * throws std::bad_variant_access when an accessor is called for a kind with another payload. A new
 * kind needs a factory and a case in each switch.
 */
#include "errors/compile_error.h"

#include "common/str_cat.h"
#include "target/mod.h"

namespace tulo::compiler {

namespace {

std::string_view kind_name(CompileError::Kind kind) {
  switch (kind) {
    case CompileError::Kind::InvalidFilename: return "InvalidFilename";
    case CompileError::Kind::Decode: return "Decode";
    case CompileError::Kind::Parse: return "Parse";
    case CompileError::Kind::InvalidPattern: return "InvalidPattern";
    case CompileError::Kind::InvalidSyntax: return "InvalidSyntax";
    case CompileError::Kind::InvalidDocstring: return "InvalidDocstring";
    case CompileError::Kind::Unsupported: return "Unsupported";
    case CompileError::Kind::Internal: return "Internal";
  }
  // Reached only by a value outside the enumerators; with no default above, a compiler that checks
  // enum switches can report a kind left out.
  return "";
}

// Escapes just the quote and the backslash, so a"b becomes "a\"b"; other characters, line breaks
// included, are copied as they are.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// The kind says everything here, so the payload is the empty monostate and neither text() nor
// range() may be called on this error.
CompileError CompileError::invalid_filename() { return CompileError(Kind::InvalidFilename, std::monostate{}); }
CompileError CompileError::decode(source::SourceDecodeError error) { return CompileError(Kind::Decode, std::move(error)); }
CompileError CompileError::parse(python::ParseError error) { return CompileError(Kind::Parse, std::move(error)); }
CompileError CompileError::invalid_pattern(std::string_view message, python::TextRange range) {
  // The view is copied into an owned string, so the caller's buffer need not outlive the error.
  return CompileError(Kind::InvalidPattern, Located{std::string(message), range});
}
CompileError CompileError::invalid_syntax(std::string_view message, python::TextRange range) {
  return CompileError(Kind::InvalidSyntax, Located{std::string(message), range});
}
CompileError CompileError::invalid_docstring(std::string_view message, python::TextRange range) {
  return CompileError(Kind::InvalidDocstring, Located{std::string(message), range});
}
CompileError CompileError::unsupported(std::string text) { return CompileError(Kind::Unsupported, std::move(text)); }
// The result has kind Unsupported, so message() returns this sentence with no prefix, and it
// equals an unsupported() error of the same text.
CompileError CompileError::refused_by_release(PythonVersion target, std::string_view error) {
  return unsupported(str_cat("Python ", target::release_text(target), " cannot compile this module: ", error));
}
CompileError CompileError::internal(std::string text) { return CompileError(Kind::Internal, std::move(text)); }

// Serves both payloads that carry plain text: Located is tried first, then the bare string. The
// reference points into this error, so it must not be used after the error is destroyed or
// assigned to.
const std::string& CompileError::text() const {
  if (const auto* located = std::get_if<Located>(&payload_)) return located->message;
  return std::get<std::string>(payload_);
}

python::TextRange CompileError::range() const { return std::get<Located>(payload_).range; }

std::string CompileError::message() const {
  switch (kind_) {
    case Kind::InvalidFilename: return "embedded null character";
    case Kind::Decode: return str_cat("failed to decode Python source: ", decode_error().message());
    case Kind::Parse: return str_cat("failed to parse Python source: ", parse_error().message());
    case Kind::InvalidPattern:
    // These share the prefix of Parse, so a user sees one wording for all syntax failures: text
    // "bad" gives "failed to parse Python source: bad". The range is left out.
    case Kind::InvalidSyntax: return str_cat("failed to parse Python source: ", text());
    case Kind::InvalidDocstring:
    // The text is printed alone, so whoever creates these errors must pass a message that reads
    // well without a prefix.
    case Kind::Unsupported: return text();
    case Kind::Internal: return str_cat("internal compiler error: ", text());
  }
  return {};
}

std::string CompileError::debug_string() const {
  std::string name(kind_name(kind_));
  switch (kind_) {
    case Kind::InvalidFilename: return name;
    case Kind::Decode: return str_cat(name, "(", quoted(decode_error().message()), ")");
    case Kind::Parse: {
      const python::ParseError& e = parse_error();
      // Takes the raw text rather than message(), next to the range, so the two fields that
      // operator== compares for this kind are both visible.
      return str_cat(name, " { error: ", quoted(e.text), ", range: ", e.range.start, "..", e.range.end, " }");
    }
    case Kind::InvalidPattern:
    case Kind::InvalidSyntax:
    case Kind::InvalidDocstring:
      return str_cat(name, " { message: ", quoted(text()), ", range: ", range().start, "..", range().end, " }");
    case Kind::Unsupported:
    case Kind::Internal: return str_cat(name, "(", quoted(text()), ")");
  }
  return name;
}

bool CompileError::operator==(const CompileError& other) const {
  // Must come first: once the kinds agree, both errors hold the same alternative and the accessors
  // below are valid on each. It also keeps InvalidPattern and InvalidSyntax apart when their
  // message() is identical.
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::InvalidFilename: return true;
    case Kind::Decode: return decode_error() == other.decode_error();
    case Kind::Parse:
      return parse_error().text == other.parse_error().text && parse_error().range == other.parse_error().range;
    case Kind::InvalidPattern:
    case Kind::InvalidSyntax:
    // The range counts although message() omits it, so two errors that print alike but point to
    // different places are unequal.
    case Kind::InvalidDocstring: return text() == other.text() && range() == other.range();
    case Kind::Unsupported:
    case Kind::Internal: return text() == other.text();
  }
  return false;
}

}  // namespace tulo::compiler
