// The target CPython release, as an index 0..3 for 3.12, 3.13, 3.14, 3.15.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tulo {

enum class PythonVersion : uint8_t { Py312 = 0, Py313 = 1, Py314 = 2, Py315 = 3 };

inline constexpr PythonVersion kDefaultPythonVersion = PythonVersion::Py314;
inline constexpr int kPythonVersionCount = 4;

constexpr uint8_t index_of(PythonVersion v) { return static_cast<uint8_t>(v); }
constexpr uint32_t minor_of(PythonVersion v) { return 12u + index_of(v); }
constexpr bool at_least(PythonVersion v, PythonVersion floor) { return index_of(v) >= index_of(floor); }

// "3.12" .. "3.15".
std::string_view version_text(PythonVersion v);

// The rejection of a --python-version value; holds the text exactly as written.
struct ParsePythonVersionError {
  std::string text;
  // "unsupported Python version {}; expected 3.12, 3.13, 3.14, or 3.15"
  std::string message() const;
};

// Accepts exactly "3.12", "3.13", "3.14" and "3.15", compared as whole byte strings.
std::optional<PythonVersion> parse_python_version(std::string_view text);

}  // namespace tulo
