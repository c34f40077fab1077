/*
 * Tells which strings a given Python version holds interned before a module's own strings are
 * added. Texts of two or more bytes, and the empty string, are looked up in one sorted table
 * shared by the versions, where a code per version names the list an entry belongs to;
 * one-character strings have bitmaps instead. A second table, sorted by module name, holds the
 * names that codecs, Unicode data and the first warning intern. InternState puts these together
 * with its two optional sets of added names, and with_codec_names derives a new state whose second
 * set is extended.
 */
#include "marshal/interning/start_up.h"

#include <algorithm>

#include "common/invariant.h"

namespace tulo::marshal {

namespace interning {

namespace {

// The position of the text in the table, or -1. Texts of fewer than two bytes other than the
// empty string are never entries (no list holds a one-character string).
int64_t find(std::string_view text) {
  const data::InternTable& table = data::kInternTable;
  if (text.empty()) return 0;  // the empty string is the first entry
  if (text.size() < 2) return -1;
  auto b0 = static_cast<unsigned char>(text[0]);
  auto b1 = static_cast<unsigned char>(text[1]);
  // The first two bytes select a range of entries, so the text search below covers only strings
  // that share them: "ab" gives 97 * 256 + 98 = 24930.
  uint16_t key = static_cast<uint16_t>(b0 * 256 + b1);
  const data::PrefixRange* first = table.prefixes.data() + table.first_byte[b0];
  // The ranges of one first byte end where those of the next begin, so first_byte needs an element
  // at index 256 for b0 = 255.
  const data::PrefixRange* last = table.prefixes.data() + table.first_byte[b0 + 1];
  const data::PrefixRange* range =
      std::lower_bound(first, last, key, [](const data::PrefixRange& r, uint16_t k) { return r.key < k; });
  if (range == last || range->key != key) return -1;
  auto begin = table.entries.begin() + range->begin;
  auto end = table.entries.begin() + range->end;
  // string_view compares bytes as unsigned, and the entries must be sorted the same way. The
  // search can stop at an entry that is merely greater, hence the equality test after it.
  auto it = std::lower_bound(begin, end, text);  // bytes, then length
  if (it == end || *it != text) return -1;
  return it - table.entries.begin();
}

// 0 when the target does not hold the text interned, else 1 + its list.
uint8_t membership_code(PythonVersion version, std::string_view text) {
  int64_t at = find(text);
  if (at < 0) return 0;
  return data::membership_of(data::kInternTable.membership[static_cast<size_t>(at)], index_of(version));
}

bool one_char_bit(const uint64_t (&words)[4], uint32_t code_point) {
  // The four words cover 0 to 255, and 256 would index a fifth. Code point 233 reads word 3, bit
  // 41.
  TULO_CHECK(code_point < 256, "code point ", code_point, " has no shared one-character string");
  return (words[code_point >> 6] >> (code_point & 63)) & 1;
}

const data::CodecInternNames& codec_entry(std::string_view name) {
  auto entries = data::kCodecInternNames;
  auto it = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const data::CodecInternNames& e, std::string_view n) { return e.module < n; });
  // lower_bound yields the next greater module when the name is absent, so the match is checked
  // before the entry is used.
  TULO_CHECK(it != entries.end() && it->module == name, "no codec intern names for module ", name);
  return *it;
}

// The Unicode database module, as loaded for the character names of `\N{...}` escapes, and as
// loaded for the NFKC form of names (with what the normalisation interns besides).
constexpr std::string_view kCharacterNamesModule = "unicodedata";
constexpr std::string_view kNameNormalizationModule = "unicodedata_nfkc";
// What the first warning's imports intern.
constexpr std::string_view kWarningEntry = "warnings";

}  // namespace

bool is_initially_interned(PythonVersion version, std::string_view text) {
  return membership_code(version, text) != 0;
}

bool is_static_name_apart(PythonVersion version, std::string_view text) {
  // The shortest of the four names, ".defaults", has 9 bytes, so the length and the leading dot
  // turn away most texts before the comparisons.
  if (version != PythonVersion::Py312 || text.size() < 9 || text[0] != '.') return false;
  return text == ".defaults" || text == ".kwdefaults" || text == ".type_params" || text == ".generic_base";
}

bool is_one_char_initially_interned(PythonVersion version, uint32_t code_point) {
  return one_char_bit(data::kInternTable.one_char[index_of(version)], code_point);
}

const uint64_t (&one_char_initially_interned_bits(PythonVersion version))[4] {
  return data::kInternTable.one_char[index_of(version)];
}

bool is_one_char_replaced_on_intern(PythonVersion version, uint32_t code_point) {
  return one_char_bit(data::kInternTable.one_char_replaced[index_of(version)], code_point);
}

std::optional<InternList> initial_list_of(PythonVersion version, std::string_view text) {
  uint8_t code = membership_code(version, text);
  if (code == 0) return std::nullopt;
  // Undoes the offset that keeps 0 free for "not held": code 1 is the list with value 0.
  return static_cast<InternList>(code - 1);
}

// Scans the whole table, so the result keeps the table's byte order. One-character strings are not
// in it, as they are held in the bitmaps.
std::vector<std::string_view> initial_list(PythonVersion version, InternList list) {
  const data::InternTable& table = data::kInternTable;
  const uint8_t code = static_cast<uint8_t>(static_cast<uint8_t>(list) + 1);
  std::vector<std::string_view> out;
  for (size_t i = 0; i < table.entries.size(); ++i) {
    if (data::membership_of(table.membership[i], index_of(version)) == code) out.push_back(table.entries[i]);
  }
  return out;
}

std::span<const std::string_view> codec_intern_names(PythonVersion version, source::CodecModule module) {
  if (module == source::CodecModule::None) return {};
  return codec_entry(source::codec_module_name(module)).names[index_of(version)];
}

bool is_warning_name(PythonVersion version, std::string_view text) {
  // The entry is looked up once, on the first call; it holds the lists of the different versions,
  // so the version is still applied on each call.
  static const data::CodecInternNames& entry = codec_entry(kWarningEntry);
  const std::span<const std::string_view> list = entry.names[index_of(version)];
  return std::binary_search(list.begin(), list.end(), text);  // sorted by bytes
}

InternState with_codec_names(const InternState& run_state, PythonVersion version, source::CodecModule module,
                             const std::optional<std::string>& codec_name, UnicodeDataLoads unicode_data) {
  if (module == source::CodecModule::None && !codec_name && !unicode_data.any()) return run_state;
  // The names go into a new set, so run_state and its second set stay as they were.
  auto names = std::make_shared<FxHashSet<std::string>>();
  if (run_state.second_added()) names->insert(run_state.second_added()->begin(), run_state.second_added()->end());
  for (std::string_view name : codec_intern_names(version, module)) names->emplace(name);
  auto add_entry = [&](std::string_view entry) {
    for (std::string_view name : codec_entry(entry).names[index_of(version)]) names->emplace(name);
  };
  if (unicode_data.character_names) add_entry(kCharacterNamesModule);
  if (unicode_data.name_normalization) add_entry(kNameNormalizationModule);
  if (codec_name) names->insert(*codec_name);
  InternState state(run_state.first_added(), std::move(names));
  // The constructor takes just the two sets, so the warning setting has to be carried over
  // separately.
  state.set_warning_names(run_state.warning_names());
  return state;
}

}  // namespace interning

// Warning names count here only when they are interned from the start, because false is passed for
// built_after_warning; is_interned_when_built adds those that depend on when the string is built.
InternMembership InternState::membership(PythonVersion version, std::string_view text) const {
  bool interned = interning::is_initially_interned(version, text) ||
                  (first_ && first_->find(text) != first_->end()) ||
                  (second_ && second_->find(text) != second_->end()) ||
                  interns_warning_name(version, text, /*built_after_warning=*/false);
  return interned ? InternMembership::Interned : InternMembership::NotInterned;
}

bool InternState::is_interned_when_built(PythonVersion version, std::string_view text, bool built_after_warning) const {
  return is_interned(version, text) || interns_warning_name(version, text, built_after_warning);
}

bool InternState::interns_warning_name(PythonVersion version, std::string_view text, bool built_after_warning) const {
  const bool counts = warning_ == WarningNames::FromStart ||
                      (warning_ == WarningNames::AfterCodeGeneratorWarning && built_after_warning);
  return counts && interning::is_warning_name(version, text);
}

}  // namespace tulo::marshal
