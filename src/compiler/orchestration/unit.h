// The code-generation state of one module and of each of its code units.
//
// A `CompilationContext` holds what every unit of one module shares: the target, the source
// text and its line index, the scope analysis, the module's string bookkeeping and the
// expression and statement compilers (a `CodeGenerator`). A `Compiler` is one code unit being
// emitted: the assembler's unit state (instruction stream, constants, names, depth), plus
// the unit's identity and the name-storage state that name resolution reads: which names
// live in fast locals, cells, free variables, the module's or class's namespace, or in the
// code generator's temporaries while an inlined comprehension is compiled.
//
// Every name set and slot map of a unit is keyed by the stored (private-name mangled) NameId
// of the name, as CPython's own symbol table is; the alias lists of the sets also map the
// written form of a private name to its stored one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assembler/compiler.h"
#include "common/hash_map.h"
#include "common/python_version.h"
#include "common/source_location.h"
#include "compiler/compile_error.h"
#include "compiler/scope/code_units.h"
#include "compiler/scope/module_analysis.h"
#include "compiler/scope/name_set.h"
#include "compiler/scope/string_records.h"
#include "python/ast.h"
#include "python/line_index.h"

// Propagates the error of a CompileResult<void> expression.
#define TULO_TRY(expression)                                             \
  do {                                                                   \
    if (auto tulo_try_result_ = (expression); !tulo_try_result_) {       \
      return ::tulo::Err(std::move(tulo_try_result_).error());           \
    }                                                                    \
  } while (false)

namespace tulo::compiler {

using scope::NameId;
using scope::NameSet;
using scope::ScopeId;

class CodeGenerator;
struct Compiler;

// Code flags the definition compilers set or pass on: those scope analysis decides, and more.
namespace code_flags {
using namespace scope::code_flag;
inline constexpr uint32_t kGeneratorLike = kGenerator | kCoroutine | kAsyncGenerator;
inline constexpr uint32_t kFutureBarryAsBdfl = 0x400000;
inline constexpr uint32_t kFutureAnnotations = 0x1000000;
inline constexpr uint32_t kInheritedFutures = kFutureBarryAsBdfl | kFutureAnnotations;
inline constexpr uint32_t kHasDocstring = 0x4000000;  // 3.14+
}  // namespace code_flags

// "{subject} exceeds CPython's u32 limit" when `count` does not fit in 32 bits.
CompileResult<uint32_t> checked_u32(uint64_t count, std::string_view subject);

struct CompilationContext {
  PythonVersion target = kDefaultPythonVersion;
  std::string_view source;  // the module's decoded text
  std::shared_ptr<const python::LineIndex> lines;
  scope::ModuleAnalysis* analysis = nullptr;
  // The module's string records; absent when the caller keeps none.
  scope::StringBookkeeping* strings = nullptr;
  std::string file_name;  // co_filename
  CodeGenerator* generator = nullptr;
  // Attribute names stored through `self` in the functions of each class body being compiled,
  // innermost class last (3.13+: the class's `__static_attributes__`).
  std::vector<FxHashSet<std::string>> class_frames;
  // Called with every unit right before it is finished, with whether finishing appends the
  // implicit `return None` (tools and tests look at the stream).
  std::function<void(const Compiler&, bool implicit_return)> unit_observer;

  const scope::NameInterner& interner() const { return analysis->interner; }
  // The id of a name that scope analysis interned; any other text stops the process.
  NameId name_id(std::string_view text) const;
  // The 1-based line of a byte offset (clamped to the source length).
  uint32_t line_of_offset(uint32_t offset) const;
  SourceLocation location_of_range(python::TextRange range) const;
  SourceLocation location_of(const python::Node& node) const { return location_of_range(node.range); }

  // The module string map: an entry of `text` whose state is still 0 takes `state`.
  void mark_string(std::string_view text, uint8_t state);
  // A name written `written` and stored as `stored`: 1 when mangling changed it, 2 otherwise.
  void note_string_key(std::string_view written, std::string_view stored);

  // Class frames of the static attribute names.
  void enter_class_body();
  std::vector<std::string> leave_class_body();
  // A `self.NAME` store in the innermost class (or the one below it).
  void push_pending_name(std::string_view name, bool below_top);
};

enum class UnitKind : uint8_t { Module, Class, Function };

// One code unit being compiled.
struct Compiler : assembler::Compiler {
  Compiler(CompilationContext& context, UnitKind kind);

  CompilationContext* context;
  UnitKind kind;

  // ---- identity (the code object's name, qualified name, counts, flags and first line are
  // in `unit`, the assembler's record) ----
  ScopeId scope_id = scope::kNoScope;  // the scope record whose class context the unit sees
  scope::UnitId layout_unit = scope::kNoUnit;  // the unit in the analysis's layout
  scope::BlockId block = scope::kNoBlock;      // its symbol-table block
  bool is_nested_unit = false;                 // class bodies: inside a function
  bool is_annotation_unit = false;             // an `__annotate__` function (3.14+)
  bool is_generator_expression_unit = false;
  // The qualified name the unit opened directly inside this one takes (type-parameter units).
  std::optional<std::string> pending_qualname;
  // The prefix of the qualified names of this unit's children (empty: their bare names).
  std::optional<std::string> qualname_base;
  std::optional<std::string> private_class_name;
  // When present, only these names are mangled (a generic class's type-parameter units).
  std::shared_ptr<const FxHashSet<std::string>> mangle_filter;
  bool has_mangle_filter = false;
  // Source ranges of the class body's conditional annotated assignments, for the statement
  // compiler (3.14+).
  std::vector<python::TextRange> conditional_annotation_keys;
  size_t conditional_annotation_cursor = 0;

  // ---- name storage ----
  std::vector<NameId> localsplus_names;  // slot order: locals, pure cells, free variables
  std::vector<NameId> free_names;        // the free variables, in slot order
  size_t local_count = 0;                // length of the local section
  NameSet cell_names;                    // function-like: cell variables
  NameSet global_names;                  // function-like: names that resolve to module globals
  NameSet explicit_global_names;         // function-like: declared `global` in the unit
  FxHashMap<NameId, uint32_t> local_slots;  // function-like: local and cell variables
  FxHashMap<NameId, uint32_t> free_slots;   // function-like and class: free variables
  NameSet class_nonlocal_names;          // class: declared `nonlocal` in the body
  NameSet module_global_names;           // module: declared `global` at module level
  NameSet cell_backed_names;             // every name the unit stores in a cell
  NameSet hidden_local_names;            // module and class: fast locals of inlined comprehensions
  NameSet bound_locals;                  // function locals stored so far (emission order)
  std::optional<uint32_t> classdict_slot;  // the free slot of `__classdict__`
  // Names this unit can hand to its bound, constraint, default and value functions (the
  // type parameters of a type-parameter unit).
  NameSet provided_names;
  NameSet mangled_type_param_names;
  // The set every nested unit copies from its creator (the expression compiler's).
  NameSet inherited_names;

  // ---- the code generator's temporaries (inlined comprehensions) ----
  NameSet active_temporaries;
  FxHashMap<NameId, uint32_t> temporary_slots;
  NameSet free_backed_temporaries;
  NameSet cell_shadowing_temporaries;
  std::vector<NameSet> inlined_scopes;

  // ---- emission state ----
  std::optional<assembler::Label> generator_start_label;
  uint32_t entry_depth = 0;
  bool body_end_flag = false;  // kept by the statement compiler
  bool unfolded_display_flag = false;
  // Strings that code generation noted as interned names (keyword and keyword-default names).
  std::vector<std::string> interned_names;
  // Positions of `names` (co_names) by text.
  FxHashMap<std::string, uint32_t> name_positions;

  PythonVersion target() const { return context->target; }
  bool function_like() const { return kind == UnitKind::Function; }
  const scope::ModuleAnalysis& analysis() const { return *context->analysis; }
  const scope::Block& symbol_block() const { return analysis().symbols.block(block); }

  // Emits with the target's stack effect at the current location.
  CompileResult<void> emit(assembler::Opcode opcode, uint32_t oparg = 0);
  // Emits with an explicit stack effect.
  CompileResult<void> emit_with_effect(assembler::Opcode opcode, uint32_t oparg, int32_t effect);
  CompileResult<void> emit_jump(assembler::Opcode opcode, assembler::Label target, int32_t effect);
  void set_location(const SourceLocation& location) { assembler.location = location; }
  void set_location(python::TextRange range) { assembler.location = context->location_of_range(range); }
  const SourceLocation& location() const { return assembler.location; }
};

using CompilerBox = std::unique_ptr<Compiler>;

// What the definition and body compilers need of the expression and statement compilers,
// which the code generator implements.
class CodeGenerator {
 public:
  virtual ~CodeGenerator() = default;

  // Emits the expression's code at its own location and restores the unit's location
  // afterwards; leaves one value on the stack.
  virtual CompileResult<void> compile_expression(Compiler& unit, const python::Expr& expression) = 0;
  // Compiles the statements of a function, class or module body (a docstring already taken
  // is not among them). `falls_through` is the body's pre-scan answer.
  virtual CompileResult<void> compile_body(Compiler& unit, python::StmtList statements, bool falls_through,
                                           bool docstring_taken) = 0;
  // Compiles one statement (a definition in a scratch unit, an annotated assignment).
  virtual CompileResult<void> compile_statement(Compiler& unit, const python::Stmt& statement) = 0;

  // ---- statement facts used where a function body ends ----
  virtual bool stmt_never_falls_through(const python::Stmt& statement) const = 0;
  virtual bool stmt_is_constant_expr_or_simple_loop(const python::Stmt& statement) const = 0;
  virtual bool stmts_contain_loop_break(python::StmtList statements) const = 0;
  virtual uint64_t condition_jump_count(const python::Expr& test) const = 0;
  // The range that stands for a statement when the implicit return takes its location.
  virtual python::TextRange statement_range(const python::Stmt& statement) const = 0;
  // The range of a folded f-string's parts (a class body's last NOP).
  virtual python::TextRange fstring_parts_range(const python::FString& fstring) const = 0;
  // 3.12: the function body's start label, for the site map of the older pipeline.
  virtual void note_legacy_function_start(Compiler& unit, python::StmtList body, assembler::Label label) = 0;
};

}  // namespace tulo::compiler
