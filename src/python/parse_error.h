// A parse error of a Python source: its kind (which fixes the message text) and its range.
// The kinds and their texts are completed by the parser.
#pragma once

#include <string>

#include "python/text_range.h"

namespace tulo::python {

struct ParseError {
  // The rendered text of the error's kind, without position.
  std::string text;
  TextRange range;

  // "{} at byte range {}..{}"
  std::string message() const;
};

}  // namespace tulo::python
