// Strict decoders of the multi-byte codecs, driven by the byte trees of
// multibyte_codec_tables_generated.cpp: the table codecs read one sequence at a time through
// their tree; ISO-2022 and HZ keep the state of their escape sequences and shifts.
#include "common/invariant.h"
#include "source/multibyte_codec_tables.h"
#include "source/source.h"

namespace tulo::source {

namespace {

using tables::kMultiByte;
using tables::MbNode;
using tables::MbTree;

constexpr unsigned char kIso2022Esc = 0x1B;
constexpr unsigned char kIso2022ShiftOut = 0x0E;
constexpr unsigned char kIso2022ShiftIn = 0x0F;

// Number 0 doubles as "no child" in mb_child, so a walk can never step to node 0.
const MbNode& mb_node(uint16_t number) { return kMultiByte.nodes[number]; }

// The node that reads the byte after `b`, or 0 when `b` continues no sequence.
uint16_t mb_child(const MbNode& node, unsigned char b) {
  if (b < node.child_first || b > node.child_last) return 0;
  return kMultiByte.children[node.child_begin + (b - node.child_first)];
}

// The pool entry of `b` in a node (0 when `b` ends no sequence).
uint16_t mb_value(const MbNode& node, unsigned char b) {
  // The early return on a byte below `first` relies on the segments of a node standing in
  // ascending byte order.
  const tables::MbSegment* segment = kMultiByte.segments.data() + node.segment_begin;
  for (const tables::MbSegment* end = segment + node.segment_count; segment != end; ++segment) {
    if (b < segment->first) return 0;
    if (b > segment->last) continue;
    uint32_t offset = b - segment->first;
    return segment->linear ? static_cast<uint16_t>(segment->base + offset) : kMultiByte.pool[segment->base + offset];
  }
  return 0;
}

// kMbNul counts as a character because a plain 0 already means "none". The four-byte and make-up
// marks are neither characters nor extras, so callers that test only for those two reject them.
bool is_mb_character(uint16_t value) {
  return value != 0 && (value < tables::kMbExtraFirst || value >= 0xE000 || value == tables::kMbNul);
}

// Appends the character(s) of a pool entry that is a character or an extra entry.
void append_mb_value(std::string& out, uint16_t value, const MbTree& tree) {
  if (value == tables::kMbNul) {
    out.push_back('\0');
    return;
  }
  if (is_mb_character(value)) {
    append_utf8(out, value);
    return;
  }
  // Extra entries are numbered per tree: with extra_base 10, value 0xD805 reads extras[15]. The
  // tree passed in must therefore be the one the value was read from.
  const tables::MbExtra& extra = kMultiByte.extras[tree.extra_base + (value - tables::kMbExtraFirst)];
  append_utf8(out, extra.first);
  if (extra.second != 0) append_utf8(out, extra.second);
}

bool is_mb_extra(uint16_t value) { return value >= tables::kMbExtraFirst && value < tables::kMbNul; }

// gb18030 four-byte sequence at p: lead 81..FE, digit, 81..FE, digit.
bool decode_four_byte(const unsigned char* p, size_t left, std::string& out) {
  if (left < 4) return false;
  auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  if (!in(p[0], 0x81, 0xFE) || !in(p[1], 0x30, 0x39) || !in(p[2], 0x81, 0xFE) || !in(p[3], 0x30, 0x39)) return false;
  // Mixed-radix number of the sequence, with 10 * 126 * 10 = 12600 steps a lead byte: 81 30 81 30
  // gives 0, 81 31 81 30 gives 1260 and 82 30 81 30 gives 12600.
  uint32_t index = ((p[0] - 0x81u) * 10 + (p[1] - 0x30u)) * 1260 + (p[2] - 0x81u) * 10 + (p[3] - 0x30u);
  auto ranges = kMultiByte.four;
  size_t lo = 0;
  size_t hi = ranges.size();
  while (lo < hi) {  // the first range that starts after index
    size_t mid = (lo + hi) / 2;
    if (ranges[mid].index <= index) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The range before the one found is the last that starts at or below index, which needs `four`
  // sorted by index. It may still end short of index, so the count check below rejects numbers
  // that fall in a gap.
  if (lo == 0) return false;
  const tables::Gb18030Range& range = ranges[lo - 1];
  if (index - range.index >= range.count) return false;
  append_utf8(out, range.code + (index - range.index));
  return true;
}

// KS X 1001 make-up sequence at p: A4 D4 A4 initial A4 medial A4 final.
bool decode_makeup(const unsigned char* p, size_t left, std::string& out) {
  // The first two bytes are not compared here; the tree walk that met the make-up mark has already
  // read from the lead.
  if (left < 8 || p[2] != 0xA4 || p[4] != 0xA4 || p[6] != 0xA4) return false;
  auto jamo = [](std::span<const uint8_t, 94> table, unsigned char c) -> int {
    return c >= 0xA1 && c <= 0xFE && table[c - 0xA1] != 0xFF ? table[c - 0xA1] : -1;
  };
  int initial = jamo(kMultiByte.makeup_initial, p[3]);
  int medial = jamo(kMultiByte.makeup_medial, p[5]);
  int final = jamo(kMultiByte.makeup_final, p[7]);
  if (initial < 0 || medial < 0 || final < 0) return false;
  // For example, initial 1, medial 2 and final 3 give (21 + 2) * 28 + 3 = 647, that is U+AE87.
  append_utf8(out, 0xAC00u + static_cast<uint32_t>((initial * 21 + medial) * 28 + final));
  return true;
}

// Walks the tree from its root once per sequence. On failure `out` may hold the characters decoded
// so far, which decode_multibyte discards.
bool decode_table(const tables::MbCodec& codec, const unsigned char* p, size_t n, std::string& out) {
  const MbNode& root = mb_node(codec.tree.root);
  size_t i = 0;
  while (i < n) {
    // Without ascii_identity even bytes below 0x80 go through the tree, since they may map to
    // something else.
    if (p[i] < 0x80 && codec.ascii_identity) {
      out.push_back(static_cast<char>(p[i]));
      ++i;
      continue;
    }
    const MbNode* node = &root;
    size_t j = i;
    // A byte that has a child is always followed, without falling back to a shorter match. Input
    // that ends while a sequence is still open fails, which also keeps p[j] within bounds.
    while (uint16_t next = mb_child(*node, p[j])) {
      node = &mb_node(next);
      if (++j == n) return false;
    }
    uint16_t value = mb_value(*node, p[j]);
    // Both marks restart from the lead byte at i, not from j, so the step is the full length of
    // the sequence wherever in it the mark was met.
    if (value == tables::kMbFourByte) {
      if (!decode_four_byte(p + i, n - i, out)) return false;
      i += 4;
    } else if (value == tables::kMbMakeup) {
      if (!decode_makeup(p + i, n - i, out)) return false;
      i += 8;
    } else if (is_mb_character(value) || is_mb_extra(value)) {
      append_mb_value(out, value, codec.tree);
      i = j + 1;
    } else {
      return false;
    }
  }
  return true;
}

// One character of a charset of `width` bytes at p (at least `width` bytes there).
bool decode_charset_character(const tables::MbCharset& charset, const unsigned char* p, std::string& out) {
  const MbNode* node = &mb_node(charset.tree.root);
  // All bytes but the last choose a child and the last one reads the value; a width of 1 skips
  // this loop.
  for (unsigned k = 0; k + 1 < charset.width; ++k) {
    uint16_t next = mb_child(*node, p[k]);
    if (next == 0) return false;
    node = &mb_node(next);
  }
  uint16_t value = mb_value(*node, p[charset.width - 1]);
  if (!is_mb_character(value) && !is_mb_extra(value)) return false;
  append_mb_value(out, value, charset.tree);
  return true;
}

bool is_iso2022_final(unsigned char c) { return (c >= 'A' && c <= 'Z') || c == '@'; }

// Keeps three pieces of state: the charsets designated to G0, G1 and G2, whether SO has selected
// G1, and whether an unknown escape is being copied. The text may end in any of these states
// without failing.
bool decode_iso2022(const tables::Iso2022Config& config, const unsigned char* p, size_t n, std::string& out) {
  uint8_t g[3] = {tables::kAsciiCharset, tables::kAsciiCharset, tables::kAsciiCharset};
  bool shifted = false;
  // After an escape sequence the codec does not know, every byte up to a final byte (A..Z, @)
  // stands for itself as Latin-1.
  bool passing = false;
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    // Tested before ESC, so an ESC inside a passed-through sequence is copied too and starts
    // nothing new. Bytes from 0x80 up are accepted only here.
    if (passing) {
      append_utf8(out, c);
      ++i;
      if (is_iso2022_final(c)) passing = false;
      continue;
    }
    if (c == kIso2022Esc) {
      if (i + 1 >= n) return false;
      unsigned char c2 = p[i + 1];
      if (c2 == '(' || c2 == ')' || c2 == '$' || c2 == '.' || c2 == '&') {
        // The sequence runs to its first final byte, within 16 bytes; ESC & @ may prefix it.
        size_t length = 0;
        // k counts from the ESC, so ESC $ B ends at k = 2 with length 3, and the escape looked up
        // is "$B".
        for (size_t k = 1; k < 16; ++k) {
          if (i + k >= n) return false;
          if (is_iso2022_final(p[i + k])) {
            length = k + 1;
            break;
          }
          // Steps over the prefix, as its "@" would otherwise count as the final byte. In ESC & @
          // ESC $ B, k goes from 1 to 4 with the loop's own increment, and the length comes out as
          // 6.
          if ((config.flags & tables::kIso2022Jisx0208Ext) && i + k + 1 < n && p[i + k] == '&' &&
              p[i + k + 1] == '@') {
            k += 2;
          }
        }
        if (length == 0) return false;
        std::string_view escape(reinterpret_cast<const char*>(p + i + 1), length - 1);
        // Six bytes ending in ESC $ B designate JIS X 0208 whatever the two bytes before.
        if (length == 6 && (config.flags & tables::kIso2022Jisx0208Ext) && escape.substr(2) == "\x1B$B") {
          escape = "$B";
        }
        const tables::Iso2022Designation* found = nullptr;
        for (const tables::Iso2022Designation& d : config.designations) {
          if (d.escape == escape) {
            found = &d;
            break;
          }
        }
        // An escape that opens like a designation but is not in this codec's list is an error,
        // unlike the unknown escapes passed through below.
        if (found == nullptr) return false;
        // Only the designation changes; the shift state stays as it was.
        g[found->g] = found->charset;
        i += length;
      } else if ((config.flags & tables::kIso2022SingleShift) && c2 == 'N') {
        if (i + 2 >= n) return false;
        const tables::Iso2022SingleShift* shift = nullptr;
        for (const tables::Iso2022SingleShift& s : config.single_shifts) {
          if (s.charset == g[2]) shift = &s;
        }
        if (shift == nullptr) return false;
        // The single shift covers this one byte and leaves both `shifted` and the designations
        // alone.
        uint16_t value = mb_value(mb_node(shift->tree.root), p[i + 2]);
        if (!is_mb_character(value) && !is_mb_extra(value)) return false;
        append_mb_value(out, value, shift->tree);
        i += 3;
      } else {
        // Only ESC is consumed here, so the byte after it goes through the passing branch and may
        // end it at once: ESC N in a codec without single shifts copies both bytes and returns to
        // normal decoding.
        out.push_back(static_cast<char>(kIso2022Esc));
        passing = true;
        ++i;
      }
      continue;
    }
    bool no_shift = config.flags & tables::kIso2022NoShift;
    // With kIso2022NoShift these two bytes fall through to the control characters below and are
    // copied.
    if ((c == kIso2022ShiftOut || c == kIso2022ShiftIn) && !no_shift) {
      shifted = c == kIso2022ShiftOut;
      ++i;
      continue;
    }
    // A line break returns to G0 but keeps what is designated there, so a multi-byte charset in G0
    // stays in force on the next line.
    if (c == '\n') shifted = false;
    // Control characters are copied before the charset is consulted, whichever one is active.
    if (c < 0x20) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0x80) return false;
    uint8_t charset = shifted ? g[1] : g[0];
    if (charset == tables::kAsciiCharset) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const tables::MbCharset& set = kMultiByte.charsets[charset];
    // The length check must come first, because decode_charset_character reads `width` bytes
    // unchecked.
    if (n - i < set.width || !decode_charset_character(set, p + i, out)) return false;
    i += set.width;
  }
  return true;
}

bool decode_hz(const tables::MbCodec& codec, const unsigned char* p, size_t n, std::string& out) {
  bool gb = false;
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    // A tilde is taken as an escape in both modes, so it can never lead a GB pair. Inside GB mode
    // only "~}" is accepted; outside it, "~}" is an error.
    if (c == '~') {
      if (i + 1 >= n) return false;
      unsigned char c2 = p[i + 1];
      if (c2 == '~' && !gb) {
        out.push_back('~');
      } else if (c2 == '{' && !gb) {
        gb = true;
      } else if (c2 == '}' && gb) {
        gb = false;
      } else if (c2 != '\n' || gb) {  // "~" and a line break join the lines
        return false;
      }
      i += 2;
      continue;
    }
    if (c >= 0x80) return false;
    if (!gb) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // GB mode reads strictly in pairs and exempts no byte: a line break or a space here is looked
    // up as a lead byte like any other.
    if (i + 1 >= n) return false;
    const MbNode& root = mb_node(codec.tree.root);
    uint16_t next = mb_child(root, c);
    if (next == 0) return false;
    uint16_t value = mb_value(mb_node(next), p[i + 1]);
    if (!is_mb_character(value) && !is_mb_extra(value)) return false;
    append_mb_value(out, value, codec.tree);
    i += 2;
  }
  return true;
}

}  // namespace

// Runs the decoder for the codec's kind over the whole input. Any malformed or truncated sequence
// yields nothing rather than a partial text, while empty input gives an empty string.
std::optional<std::string> decode_multibyte(std::string_view bytes, size_t codec_index) {
  TULO_CHECK(codec_index < kMultiByte.codecs.size(), "no multi-byte codec ", codec_index);
  const tables::MbCodec& codec = kMultiByte.codecs[codec_index];
  std::string out;
  // Two-byte characters often take three bytes in UTF-8, so 100 input bytes reserve 150; longer
  // output still grows the string.
  out.reserve(bytes.size() + bytes.size() / 2);
  // Read as unsigned, since the range tests and table offsets would go wrong for high bytes where
  // char is signed.
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  bool ok = false;
  switch (codec.kind) {
    case tables::MbKind::Table: ok = decode_table(codec, p, bytes.size(), out); break;
    case tables::MbKind::Iso2022: ok = decode_iso2022(kMultiByte.iso2022[codec.iso2022], p, bytes.size(), out); break;
    case tables::MbKind::Hz: ok = decode_hz(codec, p, bytes.size(), out); break;
  }
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace tulo::source
