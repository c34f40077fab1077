#include "python/unicode.h"

#include "python/unicode_tables.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>

namespace tulo::python {

bool is_identifier_start(uint32_t code_point, PythonVersion target) {
  return unicode_tables::contains(unicode_tables::kIdentifierStart, target, code_point);
}

bool is_identifier_continue(uint32_t code_point, PythonVersion target) {
  return unicode_tables::contains(unicode_tables::kIdentifierContinue, target, code_point);
}

bool nfkc_normalize(std::string_view utf8, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return false;
  icu::StringPiece piece(utf8.data(), static_cast<int32_t>(utf8.size()));
  if (nfkc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return false;
  status = U_ZERO_ERROR;
  std::string result;
  icu::StringByteSink<std::string> sink(&result);
  nfkc->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status) || result == utf8) return false;
  out = std::move(result);
  return true;
}

std::optional<uint32_t> lookup_character_name(std::string_view name, PythonVersion target) {
  // Names come from the Unicode database the program is linked with (15.0, as 3.12's): the
  // names of characters added in later versions are not known. Aliases are the same everywhere.
  (void)target;
  if (name.empty() || name.size() > 256) return std::nullopt;
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  UErrorCode status = U_ZERO_ERROR;
  UChar32 cp = u_charFromName(U_UNICODE_CHAR_NAME, upper.c_str(), &status);
  if (U_SUCCESS(status) && cp >= 0) return static_cast<uint32_t>(cp);
  const unicode_tables::NameAlias* begin = unicode_tables::kNameAliases;
  const unicode_tables::NameAlias* end = begin + unicode_tables::kNameAliasCount;
  auto it = std::lower_bound(begin, end, upper, [](const unicode_tables::NameAlias& a,
                                                   const std::string& n) { return a.name < n; });
  if (it != end && it->name == upper) return it->code_point;
  return std::nullopt;
}

}  // namespace tulo::python
