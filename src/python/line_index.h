// The start offset of every line of a source text, for turning byte offsets into lines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tulo::python {

class LineIndex {
 public:
  // Line starts: 0, then the offset after every "\n", after every "\r" not followed by "\n",
  // and after every "\r\n". The text must be shorter than 4 GiB.
  static std::shared_ptr<const LineIndex> build(std::string_view text);
  // The same from the line starts the lexer noted while reading the text (ParseResult::
  // line_starts): they count "\n" alone, so a text with a "\r" is scanned anew, unless its
  // "\r"s are characters (`raw_carriage_returns`, as 3.12 reads those a codec decoded).
  // `ascii`, when the decoder knows it, spares the scan: its texts have no "\r".
  static std::shared_ptr<const LineIndex> from_line_starts(std::string_view text, std::vector<uint32_t>&& starts,
                                                           std::optional<bool> ascii = std::nullopt,
                                                           bool raw_carriage_returns = false);

  const std::vector<uint32_t>& line_starts() const { return line_starts_; }
  bool is_ascii() const { return is_ascii_; }
  uint32_t line_count() const { return static_cast<uint32_t>(line_starts_.size()); }
  // The 0-based line holding `offset`; an offset at the very end lies on the last line.
  uint32_t line_of(uint32_t offset) const {
    // The line of the offset's chunk start, then the few line starts inside the chunk.
    const size_t chunk = offset >> kChunkBits;
    uint32_t line = chunk < chunk_lines_.size() ? chunk_lines_[chunk] : line_count() - 1;
    while (line + 1 < line_starts_.size() && line_starts_[line + 1] <= offset) ++line;
    return line;
  }
  uint32_t line_start(uint32_t line) const { return line_starts_[line]; }

 private:
  // The code generator asks for the line of every node's start and end: instead of a binary
  // search over the line starts, the text is cut into chunks of 2^kChunkBits bytes and the line
  // of every chunk's first byte is kept.
  static constexpr uint32_t kChunkBits = 7;
  // The line of every chunk of a text of `size` bytes, from the line starts.
  void index_chunks(size_t size);

  std::vector<uint32_t> line_starts_;
  std::vector<uint32_t> chunk_lines_;
  bool is_ascii_ = true;
};

}  // namespace tulo::python
