#include "compiler/scope/syntax_checks.h"

#include <string>

#include "common/stack_guard.h"
#include "common/str_cat.h"
#include "compiler/scope/symbol_table.h"
#include "target/changes.h"

namespace tulo::compiler::scope {

using namespace python;
using namespace symbol_flag;

bool is_future_import(const ImportFrom& import, PythonVersion target) {
  if (!import.module.present() || import.module.text != "__future__") return false;
  return import.level == 0 || target::relative_future_imports_count(target);
}

bool is_late_future_import(const ImportFrom& import, const ImportFrom* last, PythonVersion target) {
  if (!is_future_import(import, target)) return false;
  return last == nullptr || import.range.start > last->range.start;
}

TextRange statement_range(const Stmt& stmt, std::string_view source) {
  const NodeList<Decorator*>* decorators = nullptr;
  if (const auto* def = stmt.if_is<FunctionDef>()) decorators = &def->decorator_list;
  if (const auto* cls = stmt.if_is<ClassDef>()) decorators = &cls->decorator_list;
  if (decorators == nullptr || decorators->empty()) return stmt.range;
  // Between the last decorator and the keyword there is only white space, line breaks,
  // comments and line continuations.
  uint32_t pos = decorators->back()->range.end;
  while (pos < stmt.range.end) {
    char c = source[pos];
    if (c == '#') {
      while (pos < stmt.range.end && source[pos] != '\n' && source[pos] != '\r') ++pos;
    } else if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r' || c == '\\') {
      ++pos;
    } else {
      break;
    }
  }
  return TextRange{pos, stmt.range.end};
}

namespace {

// CPython copies the set of names bound in enclosing scopes into every block; here the same
// answers come from walking up the enclosing blocks for the few names that need them, so the
// work stays proportional to the tree.
class DeclarationResolution {
 public:
  DeclarationResolution(const SymbolTable& table, const NameInterner& interner,
                        const std::vector<Directive>& directives)
      : t_(table), interner_(interner), directives_(directives) {}

  std::optional<CompileError> run() {
    analyze(kModuleBlock);
    return std::move(error_);
  }

 private:
  const Block& blk(BlockId id) const { return t_.block(id); }

  static uint32_t flags_in(const Block& b, NameId name) {
    const Symbol* s = b.find(name);
    return s == nullptr ? 0 : s->flags;
  }

  // A name the block binds itself (neither global nor nonlocal there).
  static bool binds(uint32_t flags) { return (flags & kDefBound) && !(flags & (kDefGlobal | kDefNonlocal)); }

  // Whether `name` is among the names bound in the scopes enclosing `id` (CPython's `bound`
  // set as block `id` receives it; the module receives none).
  bool bound_for(BlockId id, NameId name) const {
    BlockId parent = blk(id).parent;
    return parent != kNoBlock && bound_below(parent, name);
  }

  // What block `id` passes down to its children.
  bool bound_below(BlockId id, NameId name) const {
    check_stack();
    const Block& b = blk(id);
    switch (b.kind) {
      case BlockKind::Module:
        return false;
      case BlockKind::Class:
        // A class passes on what it received, before its own `global` names are removed,
        // and the implicit cells of its methods.
        if (name == well_known::kClass || name == well_known::kClassDict) return true;
        if (name == well_known::kConditionalAnnotations && target::tracks_conditional_annotations(t_.version()))
          return true;
        return bound_for(id, name);
      default: {
        uint32_t flags = flags_in(b, name);
        if (binds(flags)) return true;
        return !(flags & kDefGlobal) && bound_for(id, name);
      }
    }
  }

  // Whether `name` is a type parameter as far as block `id` knows (CPython's `type_params`).
  bool type_param_for(BlockId id, NameId name) const {
    check_stack();
    BlockId parent = blk(id).parent;
    if (parent == kNoBlock) return false;
    uint32_t flags = flags_in(blk(parent), name);
    if (binds(flags)) return (flags & kDefTypeParam) != 0;
    return type_param_for(parent, name);
  }

  // The range of the first directive that named `name` in `block`.
  TextRange directive(BlockId block, NameId name) const {
    for (const Directive& d : directives_) {
      if (d.block == block.raw() && d.name == name.raw()) return d.range;
    }
    return TextRange{};
  }

  bool fail(BlockId block, NameId name, std::string message) {
    error_ = CompileError::invalid_syntax(message, directive(block, name));
    return false;
  }

  bool analyze(BlockId id) {
    check_stack();
    const Block& b = blk(id);
    for (const auto& [name, symbol] : b.symbols) {
      const uint32_t flags = symbol.flags;
      if (flags & kDefGlobal) {
        if (flags & kDefNonlocal) return fail(id, name, str_cat("name '", interner_.name(name), "' is nonlocal and global"));
        continue;
      }
      if (!(flags & kDefNonlocal)) continue;
      if (b.parent == kNoBlock) return fail(id, name, "nonlocal declaration not allowed at module level");
      if (!bound_for(id, name)) return fail(id, name, str_cat("no binding for nonlocal '", interner_.name(name), "' found"));
      if (type_param_for(id, name)) {
        return fail(id, name, str_cat("nonlocal binding not allowed for type parameter '", interner_.name(name), "'"));
      }
    }
    for (BlockId child : b.children) {
      if (!analyze(child)) return false;
    }
    return true;
  }

  const SymbolTable& t_;
  const NameInterner& interner_;
  const std::vector<Directive>& directives_;
  std::optional<CompileError> error_;
};

}  // namespace

std::optional<CompileError> resolve_declarations(const SymbolTable& table, const NameInterner& interner,
                                                 const std::vector<Directive>& directives) {
  return DeclarationResolution(table, interner, directives).run();
}

}  // namespace tulo::compiler::scope
