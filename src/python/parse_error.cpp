#include "python/parse_error.h"

#include "common/str_cat.h"

namespace tulo::python {

std::string ParseError::message() const {
  return str_cat(text, " at byte range ", range.start, "..", range.end);
}

}  // namespace tulo::python
