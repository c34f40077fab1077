// Name resolution: the instruction and operand that serve each load, store and deletion of
// a plain name in a code unit (fast local, cell, free variable, module or class namespace,
// globals, or a code-generator temporary), the closure slots through which a unit hands its
// variables to a nested unit, the names of a unit's variables as its code object lists them,
// and the names that an expression would have used had it not been folded away.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/constant/constant_value.h"
#include "compiler/orchestration/unit.h"
#include "python/visitor.h"
#include "python/ast.h"

namespace tulo::compiler::symbol {

// ---- names and their stored forms ----

// The name as the unit stores it: private names mangled against the unit's class, unless the
// unit's mangling filter leaves the name out.
std::string mangled_name(const Compiler& unit, std::string_view text);
// The NameId of the stored form of a name whose written form is `text` (id `id`).
NameId stored_name_id(const Compiler& unit, std::string_view text, NameId id);

// Whether the class whose scope record the unit carries declares the name `global`.
bool class_declares_global(const Compiler& unit, NameId id);
// Whether the unit's scope record is a class that binds the (stored) name in its own
// namespace.
bool class_binds_name(const Compiler& unit, std::string_view text);
// Whether the unit can hand the name to a nested unit as a closure cell.
bool unit_has_name(const Compiler& unit, NameId stored_id);

// The slot of an active temporary of the code generator.
uint32_t temporary_slot(const Compiler& unit, NameId stored_id);

// The position of a name in the unit's names table (co_names), appended on first use; the
// name is mangled first.
CompileResult<uint32_t> name_index(Compiler& unit, std::string_view text);
// The position of a text exactly as given (no mangling).
CompileResult<uint32_t> name_index_unmangled(Compiler& unit, std::string_view text);

// Emits the one instruction that stores (or deletes) the name.
CompileResult<void> compile_name_store(Compiler& unit, std::string_view text, NameId id, bool del);
// The same, looking the name up first.
CompileResult<void> compile_name_op(Compiler& unit, std::string_view text, bool del = false);
// Emits the load of a name (one value).
CompileResult<void> compile_name_load(Compiler& unit, std::string_view text);

// ---- closures ----

// The unit's slot that provides the (stored) name to a nested unit's closure.
CompileResult<uint32_t> closure_variable_slot(const Compiler& unit, NameId id);
// Loads the cells of a nested unit's free variables and builds the closure tuple.
CompileResult<void> compile_closure_tuple(Compiler& unit, std::span<const NameId> free_ids);
// The slots of a nested unit's free variables, without emitting anything.
CompileResult<std::vector<uint32_t>> closure_slots(const Compiler& unit, std::span<const NameId> free_ids);
// The unit's physical slot of a name compared by its stored text (class definitions).
CompileResult<std::optional<uint32_t>> physical_closure_slot(const Compiler& unit, NameId id);

// ---- unit variable names ----

struct UnitNames {
  std::vector<std::string> texts;
  std::vector<NameId> ids;
};
// The code object's variable names in slot order (an annotation unit's ".format" reads
// "format").
UnitNames resolve_unit_names(const Compiler& unit);

// One name an expression uses: kind 0 a `Name`, kind 1 the attribute name of an `Attribute`.
struct NameUse {
  std::string text;
  uint8_t kind = 0;
};
// The names a folded expression would have used, in the code generator's walk order: lambdas
// give their defaults only, generator expressions their first iterable, `__debug__` nothing.
void collect_name_uses(const python::Expr& expression, std::vector<NameUse>& out);
// Enters the names of a folded expression into the unit's names table, except those the
// unit stores itself (temporaries, fast locals, free variables).
CompileResult<void> register_names_of_folded_expression(Compiler& unit, const python::Expr& expression);
// Whether a name (by text) is one the unit keeps out of its names table when it only appears
// in code that was folded or left out.
bool name_stored_by_unit(const Compiler& unit, std::string_view text);

// ---- code the unit does not emit ----
//
// Code that can never run is not emitted, but CPython's compiler still compiles it, so its
// names (in first-use order), its constants and the strings of its nested code stay visible in
// the code object. The walker records them in CPython's order; definitions, lambdas and
// comprehensions that need real compilation become events, replayed in a scratch unit that is
// then thrown away.

struct PendingString {
  constant::ConstantValue value;
  bool is_identifier = false;
};

struct WalkerName {
  std::string text;
  bool always_in_names = false;  // entered even when the unit stores the name itself
};

struct ScratchEvent {
  enum class Kind : uint8_t { RecordStrings, PendingName, CompileStatement, CompileExpression, CompileLeadingExpression };
  Kind kind = Kind::RecordStrings;
  std::vector<PendingString> strings;  // RecordStrings
  std::string name;                    // PendingName: a `self.` attribute store
  const python::Stmt* statement = nullptr;
  const python::Expr* expression = nullptr;
};

class SymbolWalker : public python::Visitor<SymbolWalker> {
 public:
  std::vector<ScratchEvent> events;
  std::vector<WalkerName> names;
  std::vector<constant::ConstantValue> constants;
  std::vector<const python::Expr*> expression_constants;
  std::vector<PendingString> pending_strings;
  std::vector<std::string> comprehension_names;
  std::optional<std::string> private_class_name;
  std::string_view source_text;
  PythonVersion target = kDefaultPythonVersion;
  // The current unit on 3.12 and 3.13 (their display and expression folding), else null.
  const Compiler* legacy_unit = nullptr;
  // Tells statements that never complete normally; null: only the simple ones are known.
  const CodeGenerator* generator = nullptr;
  bool compile_definitions = false;
  bool record_nested_strings = false;
  bool record_constants = false;
  bool reachable = false;
  bool future_annotations = false;
  bool annotations_evaluated = false;
  bool collection_fold_failed = false;
  PythonVersion fold_mode = PythonVersion::Py314;

  // Visitor hooks.
  void visit_stmt(const python::Stmt& statement);
  void visit_expr(const python::Expr& expression);
  void visit_body(python::StmtList statements);
  void visit_except_handler(const python::ExceptHandler& handler);
  void visit_pattern(const python::Pattern& pattern);
  void visit_type_params(const python::TypeParams& type_params);

  void visit_membership_operand(const python::Expr& expression);
  void record_constant(const constant::ConstantValue& value);
  void add_constant(constant::ConstantValue value);
  void pending_string(constant::ConstantValue value, bool is_identifier);
  void record_name(std::string_view text, bool always_in_names);
  void record_mangled_name_string(std::string_view name);
  void flush_pending_strings();
  bool never_falls_through(const python::Stmt& statement) const;
  // A walker for the body of a nested definition.
  SymbolWalker body_walker(std::optional<std::string> class_name) const;
  void absorb(SymbolWalker&& body);

 private:
  struct EventScope {
    bool made = false;
  };
  EventScope begin_statement_event(const python::Stmt& statement);
  EventScope begin_expression_event(const python::Expr& expression);
  void end_event(EventScope scope);

  void visit_function(const python::FunctionDef& statement);
  void visit_class(const python::ClassDef& statement);
  void visit_type_alias(const python::TypeAlias& statement);
  void visit_annotated_assignment(const python::AnnAssign& statement);
  void visit_import(const python::Import& statement);
  void visit_import_from(const python::ImportFrom& statement);
  void visit_annotated_subscript_slice(const python::Expr& slice);
  void record_parameter_annotation(std::string_view name, const python::Expr& annotation);
  void record_body_parameter_annotation(std::string_view name, const python::Expr& annotation);
  void docstring_rule(python::StmtList body);
  void visit_comprehension_expr(const python::Expr& expression, const python::NodeList<python::Comprehension*>& generators,
                                const python::Expr* key, const python::Expr& element);
  void visit_call(const python::Call& call);
  void visit_dict_display(const python::Dict& dict);
  void visit_fstring_parts(const std::vector<struct FStringPiece>& parts, bool in_format_spec = false);
  // The keywords of a call (or class header) after its positional arguments.
  void visit_call_keywords(const python::NodeList<python::Keyword*>& keywords, bool map_form);
  std::string mangle(std::string_view name) const;
  std::string unparse(const python::Expr& expression) const;
  // `return`, `break` and `continue` compile the `finally` blocks they leave, innermost first.
  void unwind(bool stop_at_loop);

  struct UnwindEntry {
    bool loop = false;
    python::StmtList finally_body;
  };
  std::vector<UnwindEntry> unwind_stack_;
};

// One part of an f-string with its debug texts made explicit: a literal run (adjacent runs
// merged, as CPython's parser merges them) or a replacement field.
struct FStringPiece {
  std::string text;  // a literal run, exact bytes (lone surrogates kept)
  bool has_surrogates = false;
  const python::Interpolation* field = nullptr;  // a replacement field
};
std::vector<FStringPiece> fstring_pieces(const python::FString& fstring);
std::vector<FStringPiece> format_spec_pieces(const python::FormatSpec& spec);

// 3.12 and 3.13: the folded value the code generator would load for an expression, with its
// refusals (f-strings and slices are never folded there); nothing when it stays unfolded.
std::optional<constant::ConstantValue> legacy_try_fold(const python::Expr& expression, PythonVersion target);
// 3.12 and 3.13: a list (in load context) or set display of folding elements as the tuple or
// frozenset constant CPython loads for it; displays of fewer than three elements only with
// `allow_short`. Nothing on later targets (no unit).
std::optional<constant::ConstantValue> fold_display_constant(const Compiler* legacy_unit, const python::Expr& expression,
                                                             bool allow_short);
// The names of the keywords of a call without `**` entries, as string constants.
std::vector<constant::ConstantValue> keyword_name_constants(std::span<python::Keyword* const> keywords);

// Walks the statements (or the one expression) the unit does not emit and leaves in the unit
// what CPython's compiler records for them; see the walker above. With `leading`, the value
// of the first statement (an expression statement) is compiled for its first constant.
CompileResult<void> compile_in_scratch_unit(Compiler& unit, python::StmtList statements, bool record_constants,
                                            bool reachable, const python::Expr* leading = nullptr,
                                            const python::Expr* expression = nullptr);
// An expression ruled out by a constant test; the constants it defers are grouped under
// `label` (a new label bound here when 0 and any were registered).
CompileResult<void> compile_tagged_expression(Compiler& unit, const python::Expr& expression, uint32_t label);
// A body that is never run; its deferred constants are grouped under a new label.
CompileResult<void> compile_tagged_body(Compiler& unit, python::StmtList statements);
// Groups the deferred constants registered since `mark` under a new label.
void group_deferred_constants_since(Compiler& unit, size_t mark);

// ---- small name queries (each stops the process on a text scope analysis never interned) ----

// The ids of the texts, in order.
std::vector<NameId> name_ids_from_list(const CompilationContext& context, std::span<const std::string> texts);
// Whether every text's id is in the set.
bool names_all_in_set(const CompilationContext& context, const std::set<std::string>& texts, const NameSet& set);
// No id when `text` is in `texts`; otherwise its id when the module declares it `global`.
std::optional<NameId> name_in_sorted_tree(const Compiler& module, const std::set<std::string>& texts,
                                          std::string_view text);
// The start and end offsets of an attribute expression when it lies on one line, else those of
// its attribute name.
std::pair<uint32_t, uint32_t> node_location_pair(const Compiler& unit, const python::Attribute& attribute);

}  // namespace tulo::compiler::symbol
