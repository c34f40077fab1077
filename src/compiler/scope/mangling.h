// Private-name mangling: inside a class `Ham`, an identifier `__spam` (not ending in "__",
// without a dot) is stored as `_Ham__spam`; the class name loses its leading underscores
// and a class named only with underscores mangles nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tulo::compiler::scope {

// Whether `name` starts with "__", the first condition of mangling (most names fail it).
inline bool starts_with_two_underscores(std::string_view name) {
  return name.size() >= 2 && name[0] == '_' && name[1] == '_';
}

// Whether mangling may change `name` in a unit whose private class name is `private_class`
// (empty: no class): the quick test, inline, that turns most names away before the rule
// itself (mangle_private_name) is asked.
inline bool may_be_mangled(std::string_view name, std::string_view private_class) {
  return starts_with_two_underscores(name) && !private_class.empty();
}

// mangle_private_name for a name that starts with "__".
std::optional<std::string> mangle_underscored_name(std::string_view name, std::string_view private_class);

// The mangled text, or nullopt when the rule leaves `name` unchanged (the caller keeps its
// own text; nothing is copied). An empty `private_class` means no class. Most names do not
// start with "__" and are turned away here, without a call.
inline std::optional<std::string> mangle_private_name(std::string_view name, std::string_view private_class) {
  if (!starts_with_two_underscores(name)) return std::nullopt;
  return mangle_underscored_name(name, private_class);
}

// Whether the rule would change `name` under some class: it starts with "__", does not end
// with "__" and holds no ".".
bool is_private_name(std::string_view name);

// The stored form as an owned string.
inline std::string mangled_text(std::string_view name, std::string_view private_class) {
  std::optional<std::string> m = mangle_private_name(name, private_class);
  return m ? std::move(*m) : std::string(name);
}

}  // namespace tulo::compiler::scope
