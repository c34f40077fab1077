#include "python/line_index.h"

#include <algorithm>

#include "common/invariant.h"

namespace tulo::python {

std::shared_ptr<const LineIndex> LineIndex::build(std::string_view text) {
  TULO_CHECK(text.size() < (uint64_t{1} << 32), "source text of ", text.size(),
             " bytes does not fit 32-bit offsets");
  auto index = std::make_shared<LineIndex>();
  index->line_starts_.reserve(text.size() / 88 + 1);
  index->line_starts_.push_back(0);
  bool ascii = true;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      ascii = false;
    } else if (c == '\n') {
      index->line_starts_.push_back(static_cast<uint32_t>(i + 1));
    } else if (c == '\r') {
      if (i + 1 < n && text[i + 1] == '\n') ++i;
      index->line_starts_.push_back(static_cast<uint32_t>(i + 1));
    }
  }
  index->is_ascii_ = ascii;
  return index;
}

uint32_t LineIndex::line_of(uint32_t offset) const {
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  return static_cast<uint32_t>(it - line_starts_.begin()) - 1;
}

}  // namespace tulo::python
