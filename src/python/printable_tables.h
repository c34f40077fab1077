// Per-target tables of the code points that CPython's repr() of a str shows unescaped.
#pragma once

#include <cstdint>

namespace tulo::python::printable_detail {

struct CodePointRange {
  uint32_t start;  // inclusive
  uint32_t end;    // exclusive
};

extern const CodePointRange kPrintable312[];
extern const uint32_t kPrintable312Count;
extern const CodePointRange kPrintable313[];
extern const uint32_t kPrintable313Count;
extern const CodePointRange kPrintable314[];
extern const uint32_t kPrintable314Count;
extern const CodePointRange kPrintable315[];
extern const uint32_t kPrintable315Count;

}  // namespace tulo::python::printable_detail
