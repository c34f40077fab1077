// Names that carry their module-wide id. The compile pipeline keeps every name text of a
// module once, in a table that stores each text right after its id (four bytes, native
// order); a code object whose `names_carry_ids` is set holds in `names` and
// `localsplus_names` only views of that table's texts, so the marshal writer reads each
// name's id with one load and keys its tables of names on ids rather than on texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tulo::code_object {

inline constexpr size_t kNameIdBytes = 4;

// The id stored before a name text of such a table (not for any other view).
inline uint32_t carried_name_id(std::string_view name) {
  uint32_t id;
  std::memcpy(&id, name.data() - kNameIdBytes, kNameIdBytes);
  return id;
}

}  // namespace tulo::code_object
