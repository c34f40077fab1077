/*
 * Turns the encoding name of a coding declaration into the codec that decodes it on a target
 * Python version, and codec ids back into table indexes and module names. `lookup_codec` works on
 * two spellings of the name: a short one cut to 12 characters, for the UTF-8 and Latin-1 families,
 * and a full registry-style alias, for the fixed alias rows and the generated name tables. Exact
 * aliases go before those with "." rewritten to "_". Table codecs have ids made of a base plus
 * their table index, which the `*_index` functions undo for the decoder.
 */
#include <algorithm>
#include <array>

#include "source/legacy_codec_tables.h"
#include "source/multibyte_codec_tables.h"
#include "source/source.h"
#include "target/changes.h"

namespace tulo::source {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

template <size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string dots_to_underscores(std::string name) {
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// One codec whose aliases are listed here rather than in the generated tables. `dotted_names` is
// the shorter list for rewritten names: "us.ascii" is not in `names`, but matches here as
// "us_ascii".
struct AliasRow {
  CodecId id;
  std::array<std::string_view, 13> names;
  // Names also matched once every "." of the declared name became "_".
  std::array<std::string_view, 4> dotted_names;
};

constexpr AliasRow kAliasRows[] = {
    {CodecId::Ascii,
     {"us", "646", "ascii", "cp367", "ibm367", "csascii", "iso_ir_6", "us_ascii", "iso646_us", "ansi_x3.4_1968",
      "ansi_x3_4_1968", "ansi_x3.4_1986", "iso_646.irv_1991"},
     {"iso_ir_6", "us_ascii", "iso646_us", "ansi_x3_4_1968"}},
    {CodecId::Latin1,
     {"l1", "8859", "cp819", "latin", "ibm819", "latin1", "iso8859", "latin_1", "iso8859_1", "iso_8859_1", "iso_ir_100",
      "csisolatin1", "iso_8859_1_1987"},
     {"iso8859_1", "iso_8859_1", "iso_ir_100", "iso_8859_1_1987"}},
};

// The codec a registry-normalised name leads to on the target, in a sorted name table. A name
// with "." that is no alias itself is tried again with "_" for every ".", among the alias keys
// only: the module name it would otherwise be imported as cannot hold a ".". A name may have an
// entry for each of two codecs, on different targets.
std::optional<size_t> find_codec(std::span<const tables::CodecName> names, std::string_view alias, bool dotted,
                                 PythonVersion target) {
  // The binary search needs `names` sorted by name; it lands on the first of any entries that
  // share the alias.
  auto it = std::lower_bound(names.begin(), names.end(), alias,
                             [](const tables::CodecName& entry, std::string_view n) { return entry.name < n; });
  for (; it != names.end() && it->name == alias; ++it) {
    // `targets` is a bit set indexed by target version, so an entry for other versions is passed
    // over and a later duplicate may still match.
    if (!((it->targets >> index_of(target)) & 1)) continue;
    // The first entry valid for the target decides: a rewritten name that meets a module name here
    // fails without looking at further duplicates.
    if (dotted && !it->is_alias_key) return std::nullopt;
    return it->codec;
  }
  return std::nullopt;
}

CodecId single_byte_id(size_t index) { return static_cast<CodecId>(kFirstSingleByteCodec + index); }
CodecId multi_byte_id(size_t index) { return static_cast<CodecId>(kFirstMultiByteCodec + index); }
CodecId text_codec_id(size_t index) { return static_cast<CodecId>(kFirstTextCodec + index); }

// A codec of the generated name tables: single-byte, multi-byte, or decoded by logic of its own.
std::optional<CodecId> find_table_codec(std::string_view alias, bool dotted, PythonVersion target) {
  if (auto index = find_codec(tables::kSingleByteCodecNames, alias, dotted, target)) return single_byte_id(*index);
  if (auto index = find_codec(tables::kMultiByte.names, alias, dotted, target)) return multi_byte_id(*index);
  if (auto index = find_codec(tables::kTextCodecNames, alias, dotted, target)) return text_codec_id(*index);
  return std::nullopt;
}

bool in_row(std::string_view name, const auto& names) {
  for (std::string_view candidate : names) {
    // An unfilled array slot is an empty view. A name of punctuation alone, such as "--",
    // normalises to an empty alias and must not match one.
    if (!candidate.empty() && candidate == name) return true;
  }
  return false;
}

}  // namespace

// Lowercases, turns "_" into "-" and keeps 12 characters, the length of "iso-latin-1-", the
// longest prefix tested. A shorter cut would make "iso-latin-10" pass for "iso-latin-1".
std::string normalize_encoding_name(std::string_view name) {
  std::string out;
  size_t n = std::min<size_t>(name.size(), 12);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(name[i] == '_' ? '-' : ascii_lower(name[i]));
  return out;
}

// Each run of characters other than letters, digits and "." becomes one "_", written only once a
// kept character follows, so none leads or trails: "-UTF--8-" gives "utf_8".
std::string normalize_codec_alias(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool pending_separator = false;
  for (char c : name) {
    if (is_ascii_alnum(c) || c == '.') {
      if (pending_separator && !out.empty()) out.push_back('_');
      pending_separator = false;
      out.push_back(ascii_lower(c));
    } else {
      pending_separator = true;
    }
  }
  return out;
}

// A suffix counts only after a "-": "latin-1-unix" is accepted, "latin-10" is not.
bool is_latin1_normal_name(std::string_view name) {
  std::string normal = normalize_encoding_name(name);
  return normal == "latin-1" || normal == "iso-8859-1" || normal == "iso-latin-1" || starts_with(normal, "latin-1-") ||
         starts_with(normal, "iso-8859-1-") || starts_with(normal, "iso-latin-1-");
}

std::optional<size_t> single_byte_index(CodecId id) {
  auto value = static_cast<size_t>(id);
  // The lower bound is tested first because the unsigned subtraction would wrap for smaller ids.
  if (value < kFirstSingleByteCodec || value - kFirstSingleByteCodec >= tables::kSingleByteCodecs.size()) {
    return std::nullopt;
  }
  return value - kFirstSingleByteCodec;
}

std::optional<size_t> multi_byte_index(CodecId id) {
  auto value = static_cast<size_t>(id);
  if (value < kFirstMultiByteCodec || value - kFirstMultiByteCodec >= tables::kMultiByte.codecs.size()) {
    return std::nullopt;
  }
  return value - kFirstMultiByteCodec;
}

std::optional<size_t> text_codec_index(CodecId id) {
  auto value = static_cast<size_t>(id);
  if (value < kFirstTextCodec || value - kFirstTextCodec >= tables::kTextCodecModules.size()) return std::nullopt;
  return value - kFirstTextCodec;
}

CodecId lookup_codec(std::string_view name, PythonVersion target) {
  std::string normal = normalize_encoding_name(name);
  // This comes before the aliases because the two ids decode differently: "utf_8" and "utf-8-sig"
  // give `Utf8`, while "utf8" goes on to `Utf8Alias`, for which the decoder ignores the option
  // that allows invalid bytes in comments.
  if (normal == "utf-8" || starts_with(normal, "utf-8-")) return CodecId::Utf8;

  std::string alias = normalize_codec_alias(name);
  static constexpr std::array<std::string_view, 7> kUtf8Aliases = {"u8",      "utf",       "utf8",     "utf_8",
                                                                   "cp65001", "utf8_ucs2", "utf8_ucs4"};
  static constexpr std::array<std::string_view, 2> kUtf8DottedAliases = {"utf8_ucs2", "utf8_ucs4"};
  bool has_dot = alias.find('.') != std::string::npos;
  std::string undotted = has_dot ? dots_to_underscores(alias) : std::string();
  if (one_of(alias, kUtf8Aliases)) return CodecId::Utf8Alias;
  // An alias that 3.15 added to a codec of its own.
  if (target::knows_csutf8_alias(target) && alias == "csutf8") return CodecId::Utf8Alias;
  if (has_dot && one_of(undotted, kUtf8DottedAliases)) return CodecId::Utf8Alias;

  // Takes suffixed names such as "latin-1-unix", whose full alias "latin_1_unix" is in no row.
  if (is_latin1_normal_name(name)) return CodecId::Latin1;

  for (const AliasRow& row : kAliasRows) {
    if (in_row(alias, row.names)) return row.id;
  }
  if (auto id = find_table_codec(alias, false, target)) return *id;
  // Reached only when the alias with its dots matched nothing, so an exact dotted entry such as
  // "ansi_x3.4_1968" wins over its rewritten form.
  if (has_dot) {
    for (const AliasRow& row : kAliasRows) {
      if (in_row(undotted, row.dotted_names)) return row.id;
    }
    if (auto id = find_table_codec(undotted, true, target)) return *id;
  }
  return CodecId::Unknown;
}

std::string_view codec_module_name(CodecModule module) {
  switch (module) {
    case CodecModule::Ascii: return "ascii";
    case CodecModule::Latin1: return "latin_1";
    case CodecModule::None: return "";
    default: break;
  }
  // The remaining modules are numbered by base plus table index, as `set_codec_origin` builds
  // them. The ranges are tested from the highest base down, so the bases must stay in the order
  // single-byte, multi-byte, text.
  auto value = static_cast<size_t>(module);
  if (value >= kFirstTextModule) {
    size_t index = value - kFirstTextModule;
    return index < tables::kTextCodecModules.size() ? tables::kTextCodecModules[index] : "";
  }
  if (value >= kFirstMultiByteModule) {
    size_t index = value - kFirstMultiByteModule;
    return index < tables::kMultiByte.codecs.size() ? tables::kMultiByte.codecs[index].module : "";
  }
  // A value below the base wraps to a huge index, which the size test turns into an empty name.
  size_t index = value - kFirstSingleByteModule;
  return index < tables::kSingleByteCodecs.size() ? tables::kSingleByteCodecs[index].module : "";
}

}  // namespace tulo::source
