// The names of a code object (co_names, co_localsplusnames) as the compile pipeline hands them
// on: each a view of its text and the id of that text in the module's name table. The marshal
// writer keys its tables of names on the ids (one load each) rather than hashing the texts of
// names it met before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/invariant.h"
#include "common/typed_index.h"

namespace tulo::code_object {

struct NameIdTag {
  static constexpr const char* kName = "name";
};
// A text's number in the module's name table: 1-based; the raw value 0 is "no name" (a name
// read from a file, or made by tools and tests, has none).
using NameId = OneBasedIndex<NameIdTag>;
inline constexpr NameId kNoName = NameId::from_raw(0);

// A name's text and its id: as small as a std::string_view (a code object's names cost no
// more than their views), and read as one where a text is expected.
class NameRef {
 public:
  constexpr NameRef() = default;
  // A text without an id.
  NameRef(std::string_view text) : NameRef(text, kNoName) {}
  NameRef(const char* text) : NameRef(std::string_view(text)) {}
  NameRef(const std::string& text) : NameRef(std::string_view(text)) {}
  NameRef(std::string_view text, NameId id) : data_(text.data()), size_(static_cast<uint32_t>(text.size())), id_(id) {
    // Marshal writes a string's length in 32 bits: no name of a written code object is longer.
    TULO_CHECK(text.size() <= UINT32_MAX, "a name of ", text.size(), " bytes");
  }

  std::string_view text() const { return std::string_view(data_, size_); }
  operator std::string_view() const { return text(); }
  NameId id() const { return id_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* data() const { return data_; }

  // Names compare as their texts (ids number the texts of one table, so equal ids are equal
  // texts, and a name without an id equals one with an id of the same text).
  friend bool operator==(const NameRef& a, std::string_view b) { return a.text() == b; }

 private:
  const char* data_ = nullptr;
  uint32_t size_ = 0;
  NameId id_;
};
static_assert(sizeof(NameRef) == sizeof(std::string_view));

}  // namespace tulo::code_object
