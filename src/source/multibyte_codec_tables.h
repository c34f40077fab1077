// Byte trees of the multi-byte source codecs (multibyte_codec_tables_generated.cpp, written by
// tools/codecs/generate.py from a committed dump of the interpreters' codecs; the layout is
// described in tools/codecs/multibyte.py).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "source/legacy_codec_tables.h"

namespace tulo::source::tables {

// Values of the bytes first..last of a node: base + (byte - first) when linear, else the pool
// entries from base on.
struct MbSegment {
  uint8_t first;
  uint8_t last;
  bool linear;
  uint32_t base;
};

// The bytes child_first..child_last continue a sequence when their entry in the children
// array (from child_begin on) is not 0: the number of the node that reads the next byte.
struct MbNode {
  uint16_t segment_begin;
  uint8_t segment_count;
  uint8_t child_first;
  uint8_t child_last;
  uint16_t child_begin;
};

// Pool entries: 0 for a byte that ends no sequence, a character below 0xD800 or from 0xE000 on,
// or one of these marks.
inline constexpr uint16_t kMbExtraFirst = 0xD800;  // up to kMbNul - 1: an entry of the tree's extra block
inline constexpr uint16_t kMbNul = 0xDFFC;         // character 0
inline constexpr uint16_t kMbFourByte = 0xDFFD;    // a gb18030 four-byte sequence starts at the lead
inline constexpr uint16_t kMbMakeup = 0xDFFE;      // a KS X 1001 make-up sequence starts at the lead

// A character beyond the Basic Multilingual Plane, or two characters (second not 0).
struct MbExtra {
  uint32_t first;
  uint32_t second;
};

struct MbTree {
  uint16_t root;
  uint16_t extra_base;
};

// A character set of the ISO-2022 codecs (and of HZ's GB mode): the tree of its 7-bit bytes.
struct MbCharset {
  MbTree tree;
  uint8_t width;
};
inline constexpr uint8_t kAsciiCharset = 255;

// An escape sequence (the bytes after ESC) that designates a character set to G0, G1 or G2.
struct Iso2022Designation {
  std::string_view escape;
  uint8_t g;
  uint8_t charset;  // index in charsets, or kAsciiCharset
};

// The characters ESC N c gives while G2 holds the charset (one node over c).
struct Iso2022SingleShift {
  uint8_t charset;
  MbTree tree;
};

inline constexpr uint8_t kIso2022NoShift = 1;      // SO and SI are plain characters
inline constexpr uint8_t kIso2022SingleShift = 2;  // ESC N reads a character of G2
inline constexpr uint8_t kIso2022Jisx0208Ext = 4;  // ESC & @ may prefix an escape sequence

struct Iso2022Config {
  uint8_t flags;
  std::span<const Iso2022Designation> designations;
  std::span<const Iso2022SingleShift> single_shifts;
};

enum class MbKind : uint8_t { Table, Iso2022, Hz };
enum class MbSpecial : uint8_t { None, Gb18030Four, EucKrMakeup };

struct MbCodec {
  std::string_view module;  // the module of the `encodings` package the interpreter imports
  MbKind kind;
  MbTree tree;              // Table: the codec's tree; Hz: the tree of GB mode
  uint8_t iso2022;          // Iso2022: index in iso2022
  bool ascii_identity;      // Table: bytes 0x00..0x7F decode to themselves
  MbSpecial special;
};

// gb18030 four-byte sequences, numbered from 81 30 81 30 on: count sequences from index decode
// to the characters from code on.
struct Gb18030Range {
  uint32_t index;
  uint32_t count;
  uint32_t code;
};

struct MultiByteTables {
  std::span<const uint16_t> pool;
  std::span<const MbSegment> segments;
  std::span<const MbNode> nodes;
  std::span<const uint16_t> children;
  std::span<const MbExtra> extras;
  std::span<const MbCharset> charsets;
  std::span<const Iso2022Config> iso2022;
  // The named codec first (CodecModule::EucJp).
  std::span<const MbCodec> codecs;
  // Sorted by bytes, each name once; `codec` indexes codecs.
  std::span<const CodecName> names;
  // KS X 1001 make-up sequences A4 D4 A4 i A4 m A4 f: the jamo indices of bytes A1..FE (255:
  // none), giving U+AC00 + (initial * 21 + medial) * 28 + final.
  std::span<const uint8_t, 94> makeup_initial;
  std::span<const uint8_t, 94> makeup_medial;
  std::span<const uint8_t, 94> makeup_final;
  std::span<const Gb18030Range> four;
};

extern const MultiByteTables kMultiByte;

}  // namespace tulo::source::tables
