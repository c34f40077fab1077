// The generated tables behind the start-up intern state (initial_intern_data_3_1X.cpp and
// codec_intern_names.cpp, written by tools/intern_tables/generate_cpp.py). Internal to the
// marshal module: everything else asks initial_intern_state.h.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tulo::marshal::initial_intern_state {

// The list an initially interned string comes from.
enum class InternList : uint8_t {
  Static = 0,        // allocated statically by the interpreter (and the empty string)
  FirstCompile = 1,  // interned by the first compile() of a process (syntax-tree field names)
  StartUp = 2,       // interned while the interpreter started
};

namespace data {

// The entries of one target that begin with one two-byte prefix: [begin, end) of the table.
struct PrefixRange {
  uint16_t key;  // first byte * 256 + second byte
  uint16_t begin;
  uint16_t end;
};

// The union of a target's three lists, sorted by bytes (a prefix before its extensions),
// with the list of each entry and the index of the two-byte prefixes.
struct InternTable {
  std::span<const std::string_view> entries;
  std::span<const InternList> lists;
  std::span<const PrefixRange> prefixes;  // sorted by key
  // first_byte[b] .. first_byte[b + 1]: the prefixes whose first byte is b.
  const uint16_t* first_byte;
  // The one-character strings U+0000 .. U+00FF that are interned, a bit per code point (four
  // words). They are shared singletons and on no list.
  const uint64_t* one_char;
  // The one-character strings for which the interpreter holds another, interned object of the
  // same text: interning the shared singleton replaces it (3.12 only).
  const uint64_t* one_char_replaced;
};

extern const InternTable kInternTable3_12;
extern const InternTable kInternTable3_13;
extern const InternTable kInternTable3_14;
extern const InternTable kInternTable3_15;

// By target index, then codec module (ascii, latin_1, iso8859_15, euc_jp, koi8_r, cp1251).
extern const std::span<const std::string_view> kCodecInternNames[4][6];

}  // namespace data

}  // namespace tulo::marshal::initial_intern_state
