/*
 * Translates between opcode kinds and names in both directions, from one table that the two macro
 * lists fill on first use. Going from kind to name indexes an array and falls back to a generated
 * text; going from name to kind searches a map, which holds listed names only.
 */
#include "target/opcode.h"

#include <array>
#include <string>

#include "common/hash_map.h"
#include "common/str_cat.h"

namespace tulo::target {

namespace {

struct OpcodeNameTable {
  // An entry left empty marks a kind that neither list names.
  std::array<std::string_view, 256> names{};
  FxHashMap<std::string_view, Opcode> by_name;
  OpcodeNameTable() {
#define TULO_OPCODE(name, kind) \
  names[kind] = #name;          \
  by_name.emplace(#name, Opcode::name);
#include "target/opcode_list_generated.inc"
#undef TULO_OPCODE
#define TULO_PSEUDO_OPCODE(name, kind) \
  names[kind] = #name;                 \
  by_name.emplace(#name, Opcode::name);
#include "target/pseudo_opcode_list.inc"
#undef TULO_PSEUDO_OPCODE
  }
};

const OpcodeNameTable& name_table() {
  static const OpcodeNameTable table;
  return table;
}

}  // namespace

std::string_view opcode_name(Opcode opcode) {
  std::string_view name = name_table().names[raw(opcode)];
  if (!name.empty()) return name;
  // Static because the function returns a view, which must outlive the call.
  static const std::array<std::string, 256> unnamed = [] {
    std::array<std::string, 256> texts;
    for (int i = 0; i < 256; ++i) texts[i] = str_cat("<opcode ", i, ">");
    return texts;
  }();
  return unnamed[raw(opcode)];
}

std::optional<Opcode> opcode_from_name(std::string_view name) {
  const auto& table = name_table().by_name;
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace tulo::target
