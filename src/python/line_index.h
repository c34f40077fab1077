// The start offset of every line of a source text, for turning byte offsets into lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tulo::python {

class LineIndex {
 public:
  // Line starts: 0, then the offset after every "\n", after every "\r" not followed by "\n",
  // and after every "\r\n". The text must be shorter than 4 GiB.
  static std::shared_ptr<const LineIndex> build(std::string_view text);

  const std::vector<uint32_t>& line_starts() const { return line_starts_; }
  bool is_ascii() const { return is_ascii_; }
  uint32_t line_count() const { return static_cast<uint32_t>(line_starts_.size()); }
  // The 0-based line holding `offset`; an offset at the very end lies on the last line.
  uint32_t line_of(uint32_t offset) const;
  uint32_t line_start(uint32_t line) const { return line_starts_[line]; }

 private:
  std::vector<uint32_t> line_starts_;
  bool is_ascii_ = true;
};

}  // namespace tulo::python
