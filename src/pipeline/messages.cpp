#include "pipeline/messages.h"

#include "common/python_version.h"
#include "common/str_cat.h"
#include "python/escape.h"
#include "source/source.h"

namespace tulo::pipeline {

namespace {

// Which characters count as printable follows the Unicode database of the newest target; the
// targets differ only on characters assigned in later Unicode versions.
constexpr PythonVersion kMessageUnicode = PythonVersion::Py315;

std::string escaped_path(std::string_view path, char quote) {
  std::string text;
  source::append_surrogate_escaped(text, path);
  std::string out;
  python::append_repr_body(out, text, kMessageUnicode, quote);
  return out;
}

}  // namespace

std::string shown_path(std::string_view path) { return escaped_path(path, 0); }

std::string shown_text(std::string_view text) {
  std::string decoded;
  source::append_surrogate_escaped(decoded, text);
  std::string out;
  python::append_nonprintable_escaped(out, decoded, kMessageUnicode);
  return out;
}

std::string quoted_path(std::string_view path) { return str_cat('"', escaped_path(path, '"'), '"'); }

}  // namespace tulo::pipeline
