// The generated table behind the start-up intern state (start_up_data_generated.cpp,
// written by tools/intern_tables/generate.py from committed dumps of the target interpreters).
// Internal to the marshal module: everything else asks start_up.h.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tulo::marshal::interning {

// The list an initially interned string comes from.
enum class InternList : uint8_t {
  Static = 0,        // allocated statically by the interpreter (and the empty string)
  FirstCompile = 1,  // interned by the first compile() of a process (syntax-tree field names)
  StartUp = 2,       // interned while the interpreter started
};

namespace data {

// The entries that begin with one two-byte prefix: [begin, end) of the table.
struct PrefixRange {
  uint16_t key;  // first byte * 256 + second byte
  uint16_t begin;
  uint16_t end;
};

// An entry's membership byte holds two bits per target, the first target (3.12) lowest:
// 0 when the target does not hold the text interned, else 1 + the InternList it comes from.
constexpr uint8_t membership_of(uint8_t membership, uint8_t target_index) {
  return static_cast<uint8_t>((membership >> (2 * target_index)) & 3);
}

// Every text that some target holds interned, once, sorted by bytes (a prefix before its
// extensions), with its membership on each target and the index of the two-byte prefixes.
struct InternTable {
  std::span<const std::string_view> entries;
  std::span<const uint8_t> membership;    // per entry, see membership_of
  std::span<const PrefixRange> prefixes;  // sorted by key
  // first_byte[b] .. first_byte[b + 1]: the prefixes whose first byte is b.
  const uint16_t* first_byte;
  // Per target, the one-character strings U+0000 .. U+00FF that are interned, a bit per code
  // point (four words). They are shared singletons and on no list.
  uint64_t one_char[4][4];
  // Per target, the one-character strings for which the interpreter holds another, interned
  // object of the same text: interning the shared singleton replaces it (3.12 only).
  uint64_t one_char_replaced[4][4];
};

extern const InternTable kInternTable;

// The names that loading a legacy source codec's module interns, by target index.
struct CodecInternNames {
  std::string_view module;  // source::codec_module_name
  std::span<const std::string_view> names[4];
};

// Sorted by module name.
extern const std::span<const CodecInternNames> kCodecInternNames;

}  // namespace data

}  // namespace tulo::marshal::interning
