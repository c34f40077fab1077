// The resolution of `global` and `nonlocal` declarations, as CPython's symbol-table analysis
// makes it: each block's names in the order the block met them, then its child blocks in the
// order they were made, with the sets of names bound in enclosing function scopes.
#include <optional>
#include <string>

#include "common/str_cat.h"
#include "compiler/syntax/declarations.h"

namespace tulo::compiler::syntax::declarations {

using namespace flag;
using NameSet = FxHashSet<std::string_view>;

class DeclarationResolution {
 public:
  DeclarationResolution(DeclarationTable& table, PythonVersion target) : t_(table), target_(target) {}

  std::optional<CompileError> run() {
    NameSet type_params;
    analyze(0, nullptr, type_params);
    return std::move(error_);
  }

 private:
  // The range of the first directive that named `name` in `block`.
  python::TextRange directive(const Block& block, std::string_view name) {
    for (const auto& [directive_name, range] : block.directives) {
      if (directive_name == name) return range;
    }
    return python::TextRange{};
  }

  bool fail(const Block& block, std::string_view name, std::string message) {
    error_ = CompileError::invalid_syntax(message, directive(block, name));
    return false;
  }

  // `bound` is null for the module (no enclosing function scope at all).
  bool analyze(BlockId id, NameSet* bound, NameSet& type_params) {
    const Block& b = t_.blocks_[id];
    NameSet new_bound;
    if (b.kind == BlockKind::Class && bound != nullptr) new_bound = *bound;
    NameSet local;
    for (const auto& [name, flags] : b.symbols) {
      if (flags & kGlobal) {
        if (flags & kNonlocal) return fail(b, name, str_cat("name '", name, "' is nonlocal and global"));
        if (bound != nullptr) bound->erase(name);
        continue;
      }
      if (flags & kNonlocal) {
        if (bound == nullptr) return fail(b, name, "nonlocal declaration not allowed at module level");
        if (!bound->contains(name)) return fail(b, name, str_cat("no binding for nonlocal '", name, "' found"));
        if (type_params.contains(name)) {
          return fail(b, name, str_cat("nonlocal binding not allowed for type parameter '", name, "'"));
        }
        continue;
      }
      if (flags & kBound) {
        local.insert(name);
        if (flags & kTypeParam) {
          type_params.insert(name);
        } else {
          type_params.erase(name);
        }
      }
    }
    if (b.kind == BlockKind::Class) {
      new_bound.insert("__class__");
      new_bound.insert("__classdict__");
      if (at_least(target_, PythonVersion::Py314)) new_bound.insert("__conditional_annotations__");
    } else {
      if (b.function_like()) new_bound = std::move(local);
      if (bound != nullptr) new_bound.insert(bound->begin(), bound->end());
    }
    for (BlockId child : b.children) {
      NameSet child_bound = new_bound;
      NameSet child_type_params = type_params;
      if (!analyze(child, &child_bound, child_type_params)) return false;
    }
    return true;
  }

  DeclarationTable& t_;
  PythonVersion target_;
  std::optional<CompileError> error_;
};

std::optional<CompileError> resolve_declarations(DeclarationTable& table, PythonVersion target) {
  return DeclarationResolution(table, target).run();
}

}  // namespace tulo::compiler::syntax::declarations
