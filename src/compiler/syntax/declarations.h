// The symbol-table phase of syntax validation: a light copy of CPython's symbol table that
// records, per block, only what its errors depend on (the binding flags of every name, the
// `global` and `nonlocal` directives, comprehension and annotation-scope state), walks the
// tree in the symbol table's order and stops at the first error it raises; then the
// resolution of `nonlocal` and `global` in the order CPython's analysis meets the names.
// The blocks it builds also tell the code-generation checks what they need (which functions
// are generators or coroutines, which comprehensions are inlined).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash_map.h"
#include "common/python_version.h"
#include "errors/compile_error.h"
#include "compiler/syntax/future_imports.h"
#include "python/ast.h"

namespace tulo::compiler::syntax::declarations {

// Binding flags of a name in one block (CPython's symbol-table flags).
namespace flag {
inline constexpr uint32_t kGlobal = 1;
inline constexpr uint32_t kLocal = 2;
inline constexpr uint32_t kParam = 4;
inline constexpr uint32_t kNonlocal = 8;
inline constexpr uint32_t kUse = 16;
inline constexpr uint32_t kImport = 64;
inline constexpr uint32_t kAnnot = 128;
inline constexpr uint32_t kCompIter = 256;
inline constexpr uint32_t kTypeParam = 512;
inline constexpr uint32_t kBound = kLocal | kParam | kImport;
}  // namespace flag

enum class BlockKind : uint8_t {
  Module,
  Class,
  Function,        // def, lambda, comprehension, generator expression
  Annotation,      // annotation scope
  TypeAlias,       // the value of a `type` statement
  TypeParameters,  // the type parameters of a generic definition
  TypeVariable,    // a type parameter's bound, constraints or default
};

enum class ComprehensionKind : uint8_t { None, List, Set, Dict, Generator };

using BlockId = uint32_t;
inline constexpr BlockId kNoBlock = UINT32_MAX;

// What a block was made for, to find it again from the tree.
enum class BlockRole : uint8_t {
  Module,
  Class,
  Function,  // a def, a lambda or a comprehension (node: itself)
  TypeParameters,
  TypeVariableBound,
  TypeVariableDefault,
  TypeAliasValue,
  Annotations,
};

struct Block {
  BlockKind kind = BlockKind::Module;
  ComprehensionKind comprehension = ComprehensionKind::None;
  BlockId parent = kNoBlock;
  const python::Node* node = nullptr;
  BlockRole role = BlockRole::Module;
  BlockId earlier_for_node = kNoBlock;  // the block made before this one for the same node
  std::vector<BlockId> children;  // kept only in a module with a `nonlocal` statement
  // Names (mangled) with their flags, in the order the block first met them.
  tsl::ordered_map<std::string_view, uint32_t, FxHash, std::equal_to<>,
                   std::allocator<std::pair<std::string_view, uint32_t>>,
                   std::vector<std::pair<std::string_view, uint32_t>>>
      symbols;
  // `global` and `nonlocal` directives (and assignment expressions that bind outside a
  // comprehension): mangled name and the range errors about it point at.
  std::vector<std::pair<std::string_view, python::TextRange>> directives;
  // Private names of a generic class's type parameters: inside its type-parameter blocks
  // only these are mangled (absent: every private name).
  std::shared_ptr<FxHashSet<std::string_view>> mangled_names;
  // 3.13+: "a TypeVar bound", "a TypeVar constraint", "a TypeVar default", ...
  std::string_view scope_info;

  bool generator = false;
  bool coroutine = false;
  bool can_see_class_scope = false;
  bool comp_iter_target = false;
  uint32_t comp_iter_expr = 0;
  bool in_unevaluated_annotation = false;
  bool in_try = false;  // 3.15: inside a `try` statement of this block (lazy imports)
  // Whether the plain bindings and the loads of names are recorded in `symbols` (only the
  // checks of `global` and `nonlocal` statements read them).
  bool records_bindings = true;
  BlockId annotation_block = kNoBlock;  // 3.14+

  bool function_like() const { return kind != BlockKind::Module && kind != BlockKind::Class; }
  // Back to a new block's state (every member above), its tables keeping their storage
  // unless they grew large.
  void reuse();
  uint32_t flags_of(std::string_view name) const {
    auto it = symbols.find(name);
    return it == symbols.end() ? 0 : it->second;
  }
};

class DeclarationTable {
 public:
  // Empties the table for another module. The blocks made so far are kept and reused, with
  // their storage, by the next walk.
  void clear();

  const Block& block(BlockId id) const { return blocks_[id]; }
  // The block made for `node` in `role`, or kNoBlock (the walk stopped before it).
  BlockId find(const python::Node* node, BlockRole role) const;
  // Whether a list, set or dict comprehension is compiled inline in its enclosing unit.
  bool inlined(BlockId comprehension) const;
  // For a statement whose own expressions (not those of nested statements) hold nothing the
  // code-generation checks look at (code_checks.h, checked_by_code_walk): the nesting depth
  // below the statement that its expressions need (at most 65535); 0 for any other node.
  uint16_t plain_height(const python::Node& node) const {
    const uint32_t id = node.node_id.raw();
    return id < plain_heights_.size() ? plain_heights_[id] : 0;
  }

 private:
  friend class DeclarationWalk;
  friend class DeclarationResolution;

  // Stable: blocks are referred to while others are added. The first `block_count_` are the
  // module's; those after them are spare, left by an earlier module.
  std::deque<Block> blocks_;
  uint32_t block_count_ = 0;
  std::vector<BlockId> last_block_by_node_;  // by node id: the last block made for the node
  std::deque<std::string> owned_names_;  // mangled names
  std::vector<uint16_t> plain_heights_;  // by node id
  std::vector<BlockId> walk_stack_;  // the walk's, kept with the table for its storage
};

// Builds the table of a module in the symbol table's order and returns the first error that
// CPython's symbol table raises for it, or none (the table is then complete).
std::optional<CompileError> check_declarations(const python::Module& module, PythonVersion target,
                                               const FutureImports& futures, std::string_view source,
                                               DeclarationTable& table);

// The resolution of `global` and `nonlocal` over a complete table (declarations_resolution.cpp);
// check_declarations runs it when the module has a `nonlocal` statement.
std::optional<CompileError> resolve_declarations(const DeclarationTable& table, PythonVersion target);

}  // namespace tulo::compiler::syntax::declarations
