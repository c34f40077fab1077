/*
 * Decides whether an identifier is private and builds its stored text from the class name; nullopt
 * tells the caller that the name stays as written.
 */
#include "compiler/scope/mangling.h"

namespace tulo::compiler::scope {

bool is_private_name(std::string_view name) {
  if (!starts_with_two_underscores(name)) return false;
  // The first test guarantees two characters, so both indexes are in range; `__` itself is turned
  // away here too.
  if (name[name.size() - 1] == '_' && name[name.size() - 2] == '_') return false;
  return name.find('.') == std::string_view::npos;
}

std::optional<std::string> mangle_underscored_name(std::string_view name, std::string_view private_class) {
  if (!is_private_name(name) || private_class.empty()) return std::nullopt;
  size_t start = private_class.find_first_not_of('_');
  if (start == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(1 + private_class.size() - start + name.size());
  out.push_back('_');
  out.append(private_class.substr(start));
  out.append(name);
  return out;
}

}  // namespace tulo::compiler::scope
