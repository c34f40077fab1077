#include "compiler/scope/block_unit.h"

#include <algorithm>
#include <optional>

#include "compiler/scope/mangling.h"
#include "target/changes.h"

namespace tulo::compiler::scope {

using namespace symbol_flag;

std::string_view display_name(const Block& block, const NameInterner& interner, NameId id) {
  if (id == well_known::kDotFormat && block.kind == BlockKind::Annotation) return "format";
  return interner.name(id);
}

uint32_t unit_flags(const SymbolTable& table, const Block& b) {
  using namespace code_flag;
  uint32_t flags = 0;
  if (b.function_like()) {
    flags |= kOptimized | kNewLocals;
    if (b.nested) flags |= kNested;
    if (b.generator && !b.coroutine) flags |= kGenerator;
    if (b.generator && b.coroutine) flags |= kAsyncGenerator;
    if (b.varargs) flags |= kVarargs;
    if (b.varkeywords) flags |= kVarkeywords;
  }
  if (b.coroutine && !b.generator) flags |= kCoroutine;
  if (target::flags_methods(table.version()) && b.method) {
    flags |= kMethod;
  }
  flags |= table.future_flags();
  return flags;
}

void unit_cells_and_frees(const NameInterner& interner, const Block& b, std::vector<NameId>& cells,
                          std::vector<NameId>& frees) {
  // Cells: names whose scope is CELL or that cell an inlined comprehension's variable, in
  // text order, then the class body's implicit cells.
  cells.clear();
  frees.clear();
  for (const auto& [name, sym] : b.symbols) {
    if (symbol_is_cell(sym)) cells.push_back(name);
    if (symbol_is_free(sym)) frees.push_back(name);
  }
  auto by_text = [&](NameId a, NameId c) { return interner.name(a) < interner.name(c); };
  std::sort(cells.begin(), cells.end(), by_text);
  std::sort(frees.begin(), frees.end(), by_text);
  // A class's `__annotate__` that tests conditional annotations reads the class's set, and a
  // block that sees a class scope where `__classdict__` is not free may read that: the code
  // generator adds these free names when it first emits each read, after the others.
  const bool conditional = b.reads_conditional_annotations &&
                           std::find(frees.begin(), frees.end(), well_known::kConditionalAnnotations) == frees.end();
  if (b.classdict_read_added && b.classdict_read_before_conditional) frees.push_back(well_known::kClassDict);
  if (conditional) frees.push_back(well_known::kConditionalAnnotations);
  if (b.classdict_read_added && !b.classdict_read_before_conditional) frees.push_back(well_known::kClassDict);
  if (makes_implicit_cell(b, well_known::kClass)) cells.push_back(well_known::kClass);
  if (makes_implicit_cell(b, well_known::kClassDict)) cells.push_back(well_known::kClassDict);
  if (makes_implicit_cell(b, well_known::kConditionalAnnotations)) cells.push_back(well_known::kConditionalAnnotations);
}

namespace {

// The id of a name as a block stores it (mangled in a class), or kNoName when that text was
// never interned (so no block holds it).
NameId stored_id(const Block& block, NameId name, const NameInterner& interner) {
  if (block.private_name.empty()) return name;
  if (block.mangled_names && !block.mangled_names->contains(name)) return name;
  std::optional<std::string> m = mangle_private_name(interner.name(name), block.private_name);
  return m ? interner.lookup(*m) : name;
}

}  // namespace

std::string unit_qualname(const SymbolTable& table, const NameInterner& interner, const EnclosingUnit* parent,
                          const EnclosingUnit* grandparent, std::string_view name, BlockId block,
                          bool global_name) {
  auto is_module = [&](const EnclosingUnit* unit) { return table.block(unit->block).kind == BlockKind::Module; };
  if (parent == nullptr || is_module(parent)) return std::string(name);
  const bool skips_scopes = target::qualnames_skip_annotation_scopes(table.version());
  // Units whose children are named as if they were not there: type-parameter scopes and
  // the lazily evaluated bounds, and from 3.14 on annotation and type-alias scopes too.
  const BlockKind parent_kind = table.block(parent->block).kind;
  if (parent_kind == BlockKind::TypeParameters || parent_kind == BlockKind::TypeVariable ||
      (skips_scopes && (parent_kind == BlockKind::Annotation || parent_kind == BlockKind::TypeAlias))) {
    if (grandparent == nullptr || is_module(grandparent)) return std::string(name);
    parent = grandparent;
  }
  const Block& b = table.block(block);
  const Block& pb = table.block(parent->block);
  // Before 3.14 a type alias's value is a function of the alias's name.
  bool function_or_class = (b.kind == BlockKind::Function && b.role == BlockRole::Function) ||
                           b.kind == BlockKind::Class || (b.kind == BlockKind::TypeAlias && !skips_scopes);
  if (function_or_class && global_name) {
    // The block's own name is the definition's (interned when the block was made).
    NameId plain = b.name != kNoName && interner.name(b.name) == name ? b.name : interner.lookup(name);
    if (plain != kNoName && pb.scope_of(stored_id(pb, plain, interner)) == SymbolScope::GlobalExplicit) {
      return std::string(name);
    }
  }
  bool parent_function = (pb.kind == BlockKind::Function && pb.comprehension == ComprehensionKind::None) ||
                         pb.kind == BlockKind::TypeAlias;
  const std::string_view separator = parent_function ? ".<locals>." : ".";
  // One allocation, filled in place (a chain of appends costs a length check and a call each).
  std::string qualname(parent->qualname.size() + separator.size() + name.size(), '\0');
  char* out = std::copy(parent->qualname.begin(), parent->qualname.end(), qualname.data());
  out = std::copy(separator.begin(), separator.end(), out);
  std::copy(name.begin(), name.end(), out);
  return qualname;
}

std::optional<std::string> function_annotate_qualname(const SymbolTable& table, const NameInterner& interner,
                                                      const EnclosingUnit* parent, const EnclosingUnit* grandparent,
                                                      std::string_view function_name, BlockId function_block) {
  const bool bare = parent != nullptr && table.block(parent->block).kind == BlockKind::TypeParameters &&
                    grandparent != nullptr && table.block(grandparent->block).kind == BlockKind::Module;
  if (bare) return std::nullopt;
  return unit_qualname(table, interner, parent, grandparent, function_name, function_block, false) + ".__annotate__";
}

}  // namespace tulo::compiler::scope
