// The resolution of `global` and `nonlocal` declarations, as CPython's symbol-table analysis
// makes it: each block's names in the order the block met them, then its child blocks in the
// order they were made. A `nonlocal` name must be bound in an enclosing function scope that
// does not declare it global, and must not be a type parameter there.
//
// CPython copies the set of names bound in enclosing scopes into every block; here the same
// answers come from walking up the enclosing blocks for the few names that need them, so the
// work stays proportional to the tree.
#include <optional>
#include <string>

#include "common/str_cat.h"
#include "compiler/syntax/declarations.h"

namespace tulo::compiler::syntax::declarations {

using namespace flag;

class DeclarationResolution {
 public:
  DeclarationResolution(const DeclarationTable& table, PythonVersion target) : t_(table), target_(target) {}

  std::optional<CompileError> run() {
    analyze(0);
    return std::move(error_);
  }

 private:
  const Block& blk(BlockId id) const { return t_.blocks_[id]; }

  // A name the block binds itself (neither global nor nonlocal there).
  static bool binds(uint32_t flags) { return (flags & kBound) && !(flags & (kGlobal | kNonlocal)); }

  // Whether `name` is among the names bound in the scopes enclosing `id` (CPython's `bound`
  // set as block `id` receives it; the module receives none).
  bool bound_for(BlockId id, std::string_view name) const {
    BlockId parent = blk(id).parent;
    return parent != kNoBlock && bound_below(parent, name);
  }

  // What block `id` passes down to its children.
  bool bound_below(BlockId id, std::string_view name) const {
    const Block& b = blk(id);
    switch (b.kind) {
      case BlockKind::Module:
        return false;
      case BlockKind::Class:
        // A class passes on what it received, before its own `global` names are removed,
        // and the implicit cells of its methods.
        if (name == "__class__" || name == "__classdict__") return true;
        if (name == "__conditional_annotations__" && at_least(target_, PythonVersion::Py314)) return true;
        return bound_for(id, name);
      default: {
        uint32_t flags = b.flags_of(name);
        if (binds(flags)) return true;
        return !(flags & kGlobal) && bound_for(id, name);
      }
    }
  }

  // Whether `name` is a type parameter as far as block `id` knows (CPython's `type_params`).
  bool type_param_for(BlockId id, std::string_view name) const {
    BlockId parent = blk(id).parent;
    if (parent == kNoBlock) return false;
    uint32_t flags = blk(parent).flags_of(name);
    if (binds(flags)) return (flags & kTypeParam) != 0;
    return type_param_for(parent, name);
  }

  // The range of the first directive that named `name` in `block`.
  static python::TextRange directive(const Block& block, std::string_view name) {
    for (const auto& [directive_name, range] : block.directives) {
      if (directive_name == name) return range;
    }
    return python::TextRange{};
  }

  bool fail(const Block& block, std::string_view name, std::string message) {
    error_ = CompileError::invalid_syntax(message, directive(block, name));
    return false;
  }

  bool analyze(BlockId id) {
    const Block& b = blk(id);
    for (const auto& [name, flags] : b.symbols) {
      if (flags & kGlobal) {
        if (flags & kNonlocal) return fail(b, name, str_cat("name '", name, "' is nonlocal and global"));
        continue;
      }
      if (!(flags & kNonlocal)) continue;
      if (b.parent == kNoBlock) return fail(b, name, "nonlocal declaration not allowed at module level");
      if (!bound_for(id, name)) return fail(b, name, str_cat("no binding for nonlocal '", name, "' found"));
      if (type_param_for(id, name)) {
        return fail(b, name, str_cat("nonlocal binding not allowed for type parameter '", name, "'"));
      }
    }
    for (BlockId child : b.children) {
      if (!analyze(child)) return false;
    }
    return true;
  }

  const DeclarationTable& t_;
  PythonVersion target_;
  std::optional<CompileError> error_;
};

std::optional<CompileError> resolve_declarations(const DeclarationTable& table, PythonVersion target) {
  return DeclarationResolution(table, target).run();
}

}  // namespace tulo::compiler::syntax::declarations
