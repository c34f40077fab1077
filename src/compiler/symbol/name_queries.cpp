// Small name queries of the definition compilers.
#include "compiler/symbol/symbol.h"

namespace tulo::compiler::symbol {

std::vector<NameId> name_ids_from_list(const CompilationContext& context, std::span<const std::string> texts) {
  std::vector<NameId> ids;
  ids.reserve(texts.size());
  for (const std::string& text : texts) ids.push_back(context.name_id(text));
  return ids;
}

bool names_all_in_set(const CompilationContext& context, const std::set<std::string>& texts, const NameSet& set) {
  for (const std::string& text : texts) {
    if (!set.contains(context.name_id(text))) return false;
  }
  return true;
}

std::optional<NameId> name_in_sorted_tree(const Compiler& module, const std::set<std::string>& texts,
                                          std::string_view text) {
  if (texts.count(std::string(text)) != 0) return std::nullopt;
  NameId id = module.context->name_id(text);
  if (module.module_global_names.contains(id)) return id;
  return std::nullopt;
}

std::pair<uint32_t, uint32_t> node_location_pair(const Compiler& unit, const python::Attribute& attribute) {
  SourceLocation location = unit.context->location_of(attribute);
  if (location.line == location.end_line) return {attribute.range.start, attribute.range.end};
  return {attribute.attr.range.start, attribute.attr.range.end};
}

}  // namespace tulo::compiler::symbol
