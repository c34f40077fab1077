/*
 * Converts between PythonVersion and its text through one table indexed by the enum's value, so
 * table and enum must keep the same order; the error message spells out the accepted versions
 * separately.
 */
#include "common/python_version.h"

#include "common/str_cat.h"

namespace tulo {

namespace {
constexpr std::string_view kTexts[kPythonVersionCount] = {"3.12", "3.13", "3.14", "3.15"};
}

std::string_view version_text(PythonVersion v) { return kTexts[index_of(v)]; }

std::string ParsePythonVersionError::message() const {
  return str_cat("unsupported Python version ", text, "; expected 3.12, 3.13, 3.14, or 3.15");
}

std::optional<PythonVersion> parse_python_version(std::string_view text) {
  for (int i = 0; i < kPythonVersionCount; ++i) {
    if (text == kTexts[i]) return static_cast<PythonVersion>(i);
  }
  return std::nullopt;
}

}  // namespace tulo
