// Descriptors of the CPython releases that the program reproduces, one per PythonVersion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/python_version.h"

namespace tulo::target {

struct Target {
  std::string_view implementation;  // "cpython"
  std::string_view version_text;    // "v3.12.14" ...
  // 40 hexadecimal digits naming the release's sources; carried for reference, read by nothing.
  std::string_view source_revision;
  // The magic number in the low half, "\r\n" in the high half (the first four .pyc bytes).
  uint32_t magic_word;
  uint8_t major;
  uint8_t minor;
  uint8_t patch;

  uint16_t magic_number() const { return static_cast<uint16_t>(magic_word & 0xFFFF); }
  // "cpython-312": the tag in cache file names.
  std::string cache_tag() const;
};

extern const Target kCpython_3_12_14;
extern const Target kCpython_3_13_15;
extern const Target kCpython_3_14_5;
extern const Target kCpython_3_15_0rc2;

const Target& target_for(PythonVersion version);
uint32_t magic_word(PythonVersion version);

}  // namespace tulo::target
