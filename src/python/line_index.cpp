#include "python/line_index.h"

#include <cstring>

#include "common/invariant.h"

namespace tulo::python {

std::shared_ptr<const LineIndex> LineIndex::build(std::string_view text) {
  TULO_CHECK(text.size() < (uint64_t{1} << 32), "source text of ", text.size(),
             " bytes does not fit 32-bit offsets");
  auto index = std::make_shared<LineIndex>();
  index->line_starts_.reserve(text.size() / 88 + 1);
  index->line_starts_.push_back(0);
  const size_t n = text.size();
  const char* data = text.data();
  // Word by word: any byte with its high bit set makes the text non-ASCII.
  uint64_t high_bits = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    high_bits |= word;
  }
  for (; i < n; ++i) high_bits |= static_cast<unsigned char>(data[i]);
  const bool ascii = (high_bits & 0x8080808080808080ULL) == 0;
  if (n == 0) {
    // One empty line.
  } else if (std::memchr(data, '\r', n) == nullptr) {
    // No carriage return (nearly every file): the line starts follow the "\n" bytes.
    const char* end = data + n;
    for (const char* p = data; p < end && (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr;) {
      ++p;
      index->line_starts_.push_back(static_cast<uint32_t>(p - data));
    }
  } else {
    for (size_t k = 0; k < n; ++k) {
      const char c = data[k];
      if (c == '\n') {
        index->line_starts_.push_back(static_cast<uint32_t>(k + 1));
      } else if (c == '\r') {
        if (k + 1 < n && data[k + 1] == '\n') ++k;
        index->line_starts_.push_back(static_cast<uint32_t>(k + 1));
      }
    }
  }
  index->is_ascii_ = ascii;
  // Chunks up to and including the one of the offset at the very end.
  const std::vector<uint32_t>& starts = index->line_starts_;
  index->chunk_lines_.resize((n >> kChunkBits) + 1);
  uint32_t line = 0;
  for (size_t chunk = 0; chunk < index->chunk_lines_.size(); ++chunk) {
    const uint64_t chunk_start = uint64_t{chunk} << kChunkBits;
    while (line + 1 < starts.size() && starts[line + 1] <= chunk_start) ++line;
    index->chunk_lines_[chunk] = line;
  }
  return index;
}

}  // namespace tulo::python
