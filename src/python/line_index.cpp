#include "python/line_index.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/invariant.h"

namespace tulo::python {

namespace {

// Whether no byte of the text has its high bit set, word by word.
bool is_ascii_text(const char* data, size_t n) {
  uint64_t high_bits = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    high_bits |= word;
  }
  for (; i < n; ++i) high_bits |= static_cast<unsigned char>(data[i]);
  return (high_bits & 0x8080808080808080ULL) == 0;
}

// Appends the offset after every "\n" of the text to `starts`; returns whether the text is
// ASCII. Sixteen bytes at a time: one comparison finds the line breaks, and the bytes are
// or-ed together for the high-bit test.
bool scan_newlines(const char* data, size_t n, std::vector<uint32_t>& starts) {
  size_t i = 0;
  bool ascii = true;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  __m128i high = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    high = _mm_or_si128(high, v);
    auto breaks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, newline)));
    while (breaks != 0) {
      starts.push_back(static_cast<uint32_t>(i + __builtin_ctz(breaks) + 1));
      breaks &= breaks - 1;
    }
  }
  ascii = _mm_movemask_epi8(high) == 0;
#endif
  for (; i < n; ++i) {
    if (data[i] == '\n') starts.push_back(static_cast<uint32_t>(i + 1));
    if (static_cast<unsigned char>(data[i]) >= 0x80) ascii = false;
  }
  return ascii;
}

// Whether the text holds a "\r", and whether it is ASCII, in one pass.
struct TextFacts {
  bool carriage_return = false;
  bool ascii = true;
};
TextFacts scan_text(const char* data, size_t n) {
  TextFacts facts;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  __m128i high = _mm_setzero_si128();
  __m128i returns = _mm_setzero_si128();
  for (; i + 32 <= n; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16));
    high = _mm_or_si128(high, _mm_or_si128(a, b));
    returns = _mm_or_si128(returns, _mm_or_si128(_mm_cmpeq_epi8(a, cr), _mm_cmpeq_epi8(b, cr)));
  }
  facts.ascii = _mm_movemask_epi8(high) == 0;
  facts.carriage_return = _mm_movemask_epi8(returns) != 0;
#endif
  for (; i < n; ++i) {
    if (data[i] == '\r') facts.carriage_return = true;
    if (static_cast<unsigned char>(data[i]) >= 0x80) facts.ascii = false;
  }
  return facts;
}

}  // namespace

std::shared_ptr<const LineIndex> LineIndex::from_line_starts(std::string_view text, std::vector<uint32_t>&& starts,
                                                             std::optional<bool> ascii, bool raw_carriage_returns) {
  TextFacts facts;
  if (ascii) {
    facts.ascii = *ascii;
  } else {
    facts = scan_text(text.data(), text.size());
  }
  if ((facts.carriage_return && !raw_carriage_returns) || starts.empty()) return build(text);
  auto index = std::make_shared<LineIndex>();
  index->line_starts_ = std::move(starts);
  index->is_ascii_ = facts.ascii;
  index->index_chunks(text.size());
  return index;
}

std::shared_ptr<const LineIndex> LineIndex::build(std::string_view text) {
  TULO_CHECK(text.size() < (uint64_t{1} << 32), "source text of ", text.size(),
             " bytes does not fit 32-bit offsets");
  auto index = std::make_shared<LineIndex>();
  // Lines of the standard library average under 40 bytes.
  index->line_starts_.reserve(text.size() / 32 + 2);
  index->line_starts_.push_back(0);
  const size_t n = text.size();
  const char* data = text.data();
  bool ascii = true;
  if (n == 0) {
    // One empty line.
  } else if (std::memchr(data, '\r', n) == nullptr) {
    // No carriage return (nearly every file): the line starts follow the "\n" bytes, found in
    // the same pass that looks for bytes with their high bit set.
    ascii = scan_newlines(data, n, index->line_starts_);
  } else {
    ascii = is_ascii_text(data, n);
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
  index->index_chunks(n);
  return index;
}

void LineIndex::index_chunks(size_t n) {
  // The chunk of every offset up to and including the one at the very end, and one more: the
  // chunk a line start at the end rounds up to.
  const uint32_t* starts = line_starts_.data();
  const auto line_count = static_cast<uint32_t>(line_starts_.size());
  const size_t chunk_count = (n >> kChunkBits) + 2;
  chunk_lines_.assign(chunk_count, 0);
  uint32_t* chunk_lines = chunk_lines_.data();
  // A chunk's line is the last one that starts at or before the chunk's first byte: each line
  // is written at the first chunk that starts at or after its start (a later line, written
  // after it, takes the chunk it shares), then each chunk takes the largest line written up to
  // it. No branch per line.
  constexpr uint32_t kChunkBytes = uint32_t{1} << kChunkBits;
  for (uint32_t line = 1; line < line_count; ++line) {
    chunk_lines[(size_t{starts[line]} + kChunkBytes - 1) >> kChunkBits] = line;
  }
  uint32_t line = 0;
  for (size_t chunk = 0; chunk < chunk_count; ++chunk) {
    line = std::max(line, chunk_lines[chunk]);
    chunk_lines[chunk] = line;
  }
}

}  // namespace tulo::python
