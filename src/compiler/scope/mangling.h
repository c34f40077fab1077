// Private-name mangling: inside a class `Ham`, an identifier `__spam` (not ending in "__",
// without a dot) is stored as `_Ham__spam`; the class name loses its leading underscores
// and a class named only with underscores mangles nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tulo::compiler::scope {

// The mangled text, or nullopt when the rule leaves `name` unchanged (the caller keeps its
// own text; nothing is copied). An empty `private_class` means no class.
std::optional<std::string> mangle_private_name(std::string_view name, std::string_view private_class);

// Whether the rule would change `name` under some class: it starts with "__", does not end
// with "__" and holds no ".".
bool is_private_name(std::string_view name);

// The stored form as an owned string.
inline std::string mangled_text(std::string_view name, std::string_view private_class) {
  std::optional<std::string> m = mangle_private_name(name, private_class);
  return m ? std::move(*m) : std::string(name);
}

}  // namespace tulo::compiler::scope
