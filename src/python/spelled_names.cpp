/*
 * Makes a single pass over the tokens, brings non-ASCII names to their NFKC form, and records
 * those that the caller asked about, as text in a set or as bits in a small map.
 */
#include "python/spelled_names.h"

#include "python/unicode.h"
#include "source/source.h"

namespace tulo::python {

SpelledNames find_spelled_names(std::span<const Token> tokens, std::string_view text, PythonVersion target,
                                const TextFilter& candidates, bool non_ascii_names, bool latin1_char_names) {
  SpelledNames out;
  auto note = [&](std::string_view name) {
    if (candidates.contains(name) && out.candidates.find(name) == out.candidates.end()) out.candidates.emplace(name);
  };
  std::string normalized;
  for (const Token& token : tokens) {
    if (token.kind != TokenKind::Name) continue;
    const std::string_view name = token.text(text);
    if (!non_ascii_names || source::is_ascii(name)) {
      note(name);
      continue;
    }
    // The normalized form decides, not the spelling: `ª` (U+00AA) becomes plain `a` and so sets no
    // bit. The buffer is reused between tokens, which works because the set stores its own
    // strings.
    const std::string_view form = nfkc_normalize(name, target, normalized) ? std::string_view(normalized) : name;
    if (latin1_char_names && form.size() == 2) {
      // One code point from U+0080 to U+00FF: two bytes of UTF-8, the first 0xC2 or 0xC3.
      const char* p = form.data();
      const uint32_t cp = decode_utf8(p, form.data() + form.size());
      // The word index and bit split cp - 0x80; masking cp itself is equivalent, as 0x80 is a
      // multiple of 64. For U+00E9 the offset is 105: word 1, bit 41.
      if (cp >= 0x80 && cp <= 0xFF) out.latin1_char_names[(cp - 0x80) >> 6] |= uint64_t{1} << (cp & 63);
    }
    note(form);
  }
  return out;
}

}  // namespace tulo::python
