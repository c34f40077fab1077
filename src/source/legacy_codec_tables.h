// Character tables of the legacy source encodings (legacy_codec_tables_generated.cpp, written by
// tools/codecs/generate.py from a committed dump of a CPython's codecs).
// A 0 entry marks a byte or sequence that the codec rejects.
#pragma once

#include <cstdint>

namespace tulo::source::tables {

// Characters of bytes 0x80..0xFF.
extern const uint16_t kIso8859_15High[128];
extern const uint16_t kKoi8RHigh[128];
extern const uint16_t kWindows1251High[128];

// EUC-JP: two-byte sequences (A1..FE, A1..FE) and three-byte sequences 8F (A1..FE, A1..FE),
// indexed by (lead - 0xA1) * 94 + (trail - 0xA1).
extern const uint16_t kEucJpJis0208[94 * 94];
extern const uint16_t kEucJpJis0212[94 * 94];

}  // namespace tulo::source::tables
