// The code generator: turns a module's syntax tree into one instruction sequence per code unit,
// instruction for instruction what the target's CPython code generator emits, and hands each
// finished unit to the flow graph and the final layout (assembler/backend.h).
//
// One `Codegen` compiles one module. It keeps a stack of open code units (the module, and the
// function, class, lambda, comprehension, annotation and type-parameter units nested in it);
// every emission goes into the innermost one. The visitors are members, defined by area:
//
//   codegen/        units, emission, constants, names, frame blocks, locations, module entry
//   expression/     expressions, conditions, calls, comprehensions, f-strings and t-strings,
//                   pattern matching
//   statement/      statements: assignments, imports, if/while/for, try/except/finally,
//                   with, return/break/continue unwinding, assert, raise, delete
//   definition/     functions, lambdas, classes, decorators, defaults, annotations, type
//                   parameters and type aliases, closures
//
// Every operation returns a CompileResult; the first error ends the module's compilation.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assembler/sequence.h"
#include "assembler/unit_metadata.h"
#include "code_object/code_object.h"
#include "common/hash_map.h"
#include "common/python_version.h"
#include "common/text_filter.h"
#include "common/unit_stack.h"
#include "compiler/codegen/area_state.h"
#include "compiler/codegen/name_tuples.h"
#include "compiler/codegen/unit_model.h"
#include "errors/compile_error.h"
#include "compiler/scope/mangling.h"
#include "compiler/scope/module_analysis.h"
#include "constant/constant_table.h"
#include "constant/constant_value.h"
#include "python/ast.h"
#include "python/line_index.h"

namespace tulo::compiler::codegen {

inline CompileResult<void> Ok() { return {}; }

using assembler::InstructionSequence;
using assembler::LabelId;
using assembler::Location;
using assembler::Opcode;
using constant::ConstantValue;

// A frame block as the code generator keeps it: with the labels of its body and of its exit
// (where a `continue` and a `break` in a loop jump) and its location.
struct Frame : FrameBlock {
  LabelId block;
  LabelId exit;
  Location location;
};

// An insertion-ordered set of names with their indices (CPython's name dictionaries). Names are
// kept by their ids in the module's interner: a look-up compares ids, never texts, and a text
// without an id is interned on its way in. Ids are dense, so each name's index is kept in a
// slot addressed by its id, stamped with the index's generation: a look-up is one load, and
// clearing the index is a new generation rather than a pass over the slots. The slots cover
// the first kDenseIds ids only, so that no unit pays for the size of a module with more names:
// later ids are kept in a hash map of the unit's own. When the unit is done its texts leave as
// views of the interner's texts.
class NameIndex {
 public:
  // Binds the index to the interner its ids come from (before the first use).
  void bind(scope::NameInterner& interner) { interner_ = &interner; }

  // The index of the name with id `id`, added at the end when missing.
  uint32_t add(scope::NameId id) {
    if (std::optional<uint32_t> found = find(id)) return *found;
    return append(id);
  }
  // The same for a text (interned when new to the module).
  uint32_t add(std::string_view name) { return add(interner_->intern_str(name)); }
  // Appends a name the caller knows is not there yet; its index.
  uint32_t append_new(scope::NameId id) { return append(id); }
  std::optional<uint32_t> find(scope::NameId id) const {
    const uint32_t raw = id.raw();
    if (raw >= slots_.size()) [[unlikely]] return find_sparse(raw);
    if (slots_[raw].generation != generation_) return std::nullopt;
    return slots_[raw].index;
  }
  std::optional<uint32_t> find(std::string_view name) const;
  // The id and the text of the name at `index`.
  scope::NameId id_at(uint32_t index) const { return ids_[index]; }
  std::string_view name_at(uint32_t index) const { return interner_->name(ids_[index]); }
  // The names in index order, as views of the interner's texts (kept alive by its
  // text_owner()) with their ids, with room for `extra` more.
  std::vector<code_object::NameRef> texts(size_t extra = 0) const {
    // Most units have no cells or free variables.
    if (ids_.size() + extra == 0) return {};
    return filled_texts(extra);
  }
  size_t size() const { return ids_.size(); }
  // Empties the index (its buffers are kept, up to a bound). An empty index has stamped no
  // slot with its generation: it is left as it is.
  void clear() {
    if (!ids_.empty()) clear_filled();
  }
  // The views in index order (with room for `extra` more); the index is empty afterwards.
  std::vector<code_object::NameRef> take_texts(size_t extra = 0) {
    std::vector<code_object::NameRef> views = texts(extra);
    clear();
    return views;
  }

 private:
  // A name's index, valid while `generation` is the index's.
  struct Slot {
    uint32_t generation = 0;
    uint32_t index = 0;
  };
  // The ids that have a slot; the sparse map holds the others.
  static constexpr size_t kDenseIds = size_t{1} << 16;
  // A sparse map with more buckets than this is released when the index is cleared.
  static constexpr size_t kKeptSparseBuckets = 1024;

  uint32_t append(scope::NameId id);
  std::optional<uint32_t> find_sparse(uint32_t raw) const;
  std::vector<code_object::NameRef> filled_texts(size_t extra) const;
  void clear_filled();
  // append once the index list has room for one more name and a slot for the id.
  [[gnu::cold, gnu::noinline]] uint32_t grow_and_append(scope::NameId id);

  scope::NameInterner* interner_ = nullptr;
  std::vector<scope::NameId> ids_;  // by index
  std::vector<Slot> slots_;         // by id, for the ids below kDenseIds
  // Index by id, for the others (made when first needed: most modules have fewer ids).
  std::unique_ptr<FxHashMap<uint32_t, uint32_t>> sparse_;
  uint32_t generation_ = 1;
};

// One open code unit (CPython's compiler_unit): its type, block and frame blocks, and all the
// code generator gathers for its code object. A closed unit's record is kept for the next unit
// opened, with its buffers: clear() resets every field to its initial value.
struct Unit : UnitRecord<Frame> {
  const python::Node* node = nullptr;      // the node it was opened for (the module for its unit)
  uint32_t serial = 0;                     // the unit's number in the module, in opening order

  std::string name;
  std::string qualname;
  std::string private_name;  // the class name private names are mangled with (empty: none)

  InstructionSequence sequence;
  constant::ConstantTable consts;  // deduplicated by CPython's constant keys
  NameIndex names;
  NameIndex varnames;
  NameIndex cellvars;
  NameIndex freevars;
  // Module and class bodies: names an inlined comprehension made fast locals (true while it is
  // compiled; CPython keeps the entry, set to false, afterwards).
  FxHashMap<std::string, bool> fast_hidden;

  uint32_t argcount = 0;
  uint32_t posonlyargcount = 0;
  uint32_t kwonlyargcount = 0;
  int32_t firstlineno = 1;
  uint32_t flags = 0;

  // Scopes that an inlined comprehension gives names of this unit while it is compiled
  // (CPython changes the symbol table entry for that time); consulted before the block's own.
  FxHashMap<std::string, scope::SymbolScope> scope_overrides;

  // Inlined comprehensions being compiled in this unit: the names each made temporarily fast.
  bool in_inlined_comprehension = false;
  // Whether the unit's block keeps its local names in fast slots (a function-like block), and
  // whether it sees the names of an enclosing class body.
  bool fast_locals = false;
  bool sees_class_scope = false;
  // A parameter is shown under another text (an annotation scope's `.format` as `format`):
  // the unit keeps its own id, the code object shows the text (shown_parameters).
  bool shows_renamed_parameter = false;
  // 3.13+: attribute names stored through the first parameter of a method (a class unit's
  // `__static_attributes__`, filled from the methods compiled inside it).
  std::vector<std::string> static_attributes;
  FxHashSet<std::string> static_attribute_set;
  // 3.14+: the deferred annotations of a module or class body (annotated assignments), in
  // order, for its `__annotate__` unit; and the next conditional-annotation index.
  std::vector<const python::AnnAssign*> deferred_annotations;
  std::vector<int32_t> deferred_annotation_indices;  // -1, or the conditional index
  int32_t next_conditional_annotation_index = 0;

  // What each area of the code generator keeps per unit (see area_state.h).
  ExpressionUnitState expression_state;
  StatementUnitState statement_state;
  DefinitionUnitState definition_state;

  // Where the code objects of the units nested in this one start on the code generator's list
  // (Codegen::nested_code_): the flow graph may drop some of them (dead code) when this one is
  // finished.
  size_t nested_code_start = 0;

  const scope::Block& symbols(const scope::ModuleAnalysis& analysis) const { return analysis.symbols.block(block); }
  // Back to a fresh unit's state (units.cpp).
  void clear();
};

// Turns a closed unit's instruction sequence and tables into its code object: the flow graph
// and the final layout for real compilations; tools that look at the code generator's output
// alone pass their own.
// The sequence and the tables are handed over by reference: a backend that takes them by
// value moves them once, one that reads them in place not at all.
using UnitBackend = std::function<CompileResult<std::shared_ptr<code_object::CodeObject>>(
    InstructionSequence&& sequence, assembler::UnitMetadata&& metadata, PythonVersion target,
    const code_object::SharedText& file_name)>;

// The code generator keeps the model of the module's constant cache, which the flow graph's
// folds enter (constant_cache.cpp).
class Codegen : private marshal::interning::ConstantCache {
 public:
  struct Options {
    PythonVersion target = kDefaultPythonVersion;
    code_object::SharedText file_name;  // co_filename, shared by the module's code objects
    int optimize = 0;       // 0: __debug__ is true and asserts are compiled
    UnitBackend backend;    // required
    // Called with every unit when it is closed, before the backend sees it.
    std::function<void(const Unit&, const assembler::UnitMetadata&)> unit_observer;
    // Whether to note the warnings the code generator issues: the code objects built after
    // the first one are marked (CodeFacts::built_after_warning), as its imports intern names
    // the interpreter finds when it builds them (the targets whose warnings import modules,
    // where nothing warned before code generation).
    bool watches_warnings = false;
  };

  Codegen(const python::Module& module, scope::ModuleAnalysis& analysis, std::string_view source,
          std::shared_ptr<const python::LineIndex> lines, Options options);
  Codegen(const Codegen&) = delete;
  Codegen& operator=(const Codegen&) = delete;

  // Compiles the module: its code object with every nested code object among its constants.
  CompileResult<std::shared_ptr<code_object::CodeObject>> compile_module();

  // ==== units (codegen/units.cpp) ====

  // Opens a nested unit for `node` (its symbol-table block found through `role`), named `name`,
  // with what its block tells (qualified name, flags, parameters, cells and free variables);
  // the first line is the node's (decorated definitions: the
  // first decorator's). Emits nothing.
  CompileResult<void> enter_scope(std::string_view name, UnitType type, const python::Node& node,
                                  scope::BlockRole role, int32_t firstlineno);
  // Closes the innermost unit: appends the implicit `return None` when `add_return` (as
  // CPython does for a body that can fall off its end), optimises and assembles it, and
  // returns its code object. The unit below becomes current.
  CompileResult<std::shared_ptr<code_object::CodeObject>> exit_scope(bool add_return);
  // exit_scope after the implicit return: the unit handed to the backend. One result object
  // from start to end, so that the code object is built where the caller receives it.
  CompileResult<std::shared_ptr<code_object::CodeObject>> close_unit();
  // For generator-like units, before closing them: the StopIteration handler around the whole
  // body (SETUP_CLEANUP inserted first; `return None`, then CALL_INTRINSIC_1 3 + RERAISE 1).
  void wrap_in_stopiteration_handler();
  // The unit's tables as the backend receives them.
  assembler::UnitMetadata unit_metadata() const;
  // The same, the tables moved out of the unit (which is closed right after).
  assembler::UnitMetadata take_unit_metadata();
  // The parameters the code object shows under another text than their own (an annotation
  // scope's `.format`), by slot, with that text.
  std::vector<std::pair<uint32_t, code_object::NameRef>> shown_parameters(const Unit& u) const;

  Unit& unit() { return units_.top(); }
  const Unit& unit() const { return units_.top(); }
  size_t unit_depth() const { return units_.size(); }
  // The unit below the current one (null for the module).
  Unit* parent_unit() { return units_.enclosing(); }
  // The open unit at `depth` (0: the module; unit_depth() - 1: the current unit).
  Unit& unit_at(size_t depth) { return units_.at(depth); }
  const scope::Block& symbols() const { return unit().symbols(*analysis_); }

  // ==== emission (codegen/emit.cpp) ====

  LabelId new_label() { return unit().sequence.new_label(); }
  void use_label(LabelId label) { unit().sequence.use_label(label); }
  void addop(Opcode opcode, const Location& location) { unit().sequence.add(opcode, 0, location); }
  // Inline: most instructions go through here.
  void addop_i(Opcode opcode, int64_t oparg, const Location& location) {
    if (oparg < 0 || oparg > INT32_MAX) [[unlikely]] operand_out_of_range(opcode, oparg);
    unit().sequence.add(opcode, static_cast<int32_t>(oparg), location);
  }
  void addop_jump(Opcode opcode, LabelId target, const Location& location) {
    unit().sequence.add_jump(opcode, target, location);
  }
  // LOAD_CONST of the value (the index is the unit's, added when new). The constant functions take
  // the value by reference: it is moved into the table only when new, never copied on the way.
  CompileResult<void> addop_load_const(ConstantValue&& value, const Location& location);
  // The same for None (no text of it matters to the interning model).
  CompileResult<void> addop_load_none(const Location& location) {
    return addop_load_const_index(unit().consts.insert_none(), location);
  }
  CompileResult<uint32_t> add_none_const() { return checked_const_index(unit().consts.insert_none()); }
  // The index of the value in the unit's constants (CPython's dict of constant keys).
  // `fresh_percent`: the value is a "%" made by unescaping "%%" in a rewritten percent format,
  // an object of its own rather than the interpreter's shared one-character string; the
  // module keeps whichever "%" enters its constants first (see take_intern_facts).
  CompileResult<uint32_t> add_const(ConstantValue&& value, bool fresh_percent = false) {
    return checked_const_index(const_index(std::move(value), fresh_percent));
  }
  // add_const of the Str, RawStr or Bytes constant with these bytes (never a fresh "%" or a
  // fresh empty bytes object), made only when the unit has no equal constant yet.
  CompileResult<uint32_t> add_text_const(constant::ConstantKind kind, std::string_view text) {
    return checked_const_index(text_const_index(kind, text));
  }
  // add_const and LOAD_CONST of a literal's value (python::is_literal_kind).
  CompileResult<uint32_t> add_literal_const(const python::Expr& literal) {
    return checked_const_index(literal_const_index(literal));
  }
  CompileResult<void> addop_load_literal(const python::Expr& literal, const Location& location) {
    return addop_load_const_index(literal_const_index(literal), location);
  }
  // add_const and addop_load_const of a name, or of a tuple of names, as the parser made it:
  // an identifier, which the interpreter holds interned. The interpreter's module-wide constant
  // cache keeps the first object of each text, so whether the module's constants of that text
  // are interned depends on which came first: an identifier or a string literal.
  CompileResult<uint32_t> add_identifier_const(ConstantValue&& value);
  CompileResult<void> addop_load_identifiers(ConstantValue&& value, const Location& location);
  // LOAD_CONST of a name mangled with the unit's private name: the identifier itself when
  // mangling leaves it unchanged, else a new string.
  CompileResult<void> addop_load_mangled_name(std::string_view name, const Location& location);
  // For a tuple that holds identifiers among other strings: an identifier with this text
  // enters the constants with the constant added next (the text must outlive that; the
  // identifiers are noted in the order of the tuple's strings).
  void note_identifier_constant(std::string_view text);
  // LOAD_CONST of the qualified name of the nested class whose body is the current unit.
  CompileResult<void> addop_load_class_qualname(const Location& location);
  // Notes the module name of an import: the parser interned it, and each of its dotted prefixes,
  // before any code object was built.
  void note_import_name(std::string_view module);
  // After the module is compiled: what the code generator saw of the interpreter's objects,
  // for the interning rules (marshal/interning/facts.h), handed over once:
  // - fresh_one_char_strings, fresh_one_byte_bytes: the one-character strings and one-byte
  //   bytes values whose constants are a fresh object (the module's first constant of the
  //   value was one: a "%" made by unescaping "%%", an element taken by a slice with a step);
  // - canonical_strings: the tracked texts an identifier can have (see first_string_entries_)
  //   whose first constant was an identifier;
  // - qualnames_met_earlier: the qualified names of nested classes that an earlier constant (a
  //   string literal, or a name) had entered the module's constants with: that string stands
  //   in for the class body's constant, which is then not the code object's co_qualname (the
  //   earlier constant may be gone from the code objects: dead code, folded away);
  // - import_dotted_names: the dotted module names of the imports met and their dotted
  //   prefixes (gathered only when a class is nested, 3.13 and later);
  // - dropped_class_qualnames: the qualified names of the first class bodies of their name
  //   that the flow graph dropped as dead code, whose constant interning made the interned
  //   string (3.13 and later, when a class is nested). Equal constants of the module are that
  //   string, unless the text was interned before by what the marshal stage knows of
  //   (start-up, the file name, the dotted name of an import);
  // - empty_bytes_keyed: the module's empty bytes constants, line tables and exception tables
  //   are one fresh object rather than the interpreter's shared empty bytes. CPython merges
  //   them through one module-wide cache in the order it meets them (constants as the code
  //   generator adds them, then the flow graph's folded constants and the unit's tables when a
  //   unit is finished); the first one stays, and it is fresh only when a non-empty bytes
  //   repeated zero times comes first.
  marshal::interning::ModuleFacts take_intern_facts();
  // The index of `name` in co_names (mangled with the unit's private name when `mangle`).
  uint32_t add_name(std::string_view name, bool mangle = true);
  // The same for the stored form of a name by its id.
  uint32_t add_name(scope::NameId id);
  // An instruction whose operand is a name index: LOAD_ATTR (method bit: LOAD_METHOD is a
  // pseudo-instruction), LOAD_GLOBAL (null bit), IMPORT_NAME, STORE_ATTR, ... The name is
  // mangled.
  void addop_name(Opcode opcode, std::string_view name, const Location& location);
  // LOAD_ATTR with the attribute name and the method bit clear.
  void addop_load_attr(std::string_view name, const Location& location);
  // COPY n, SWAP n, POP_TOP, ...
  void addop_pop_top(const Location& location) { addop(Opcode::POP_TOP, location); }

  // Stops on an instruction operand outside 0..INT32_MAX (emit.cpp).
  [[noreturn]] static void operand_out_of_range(Opcode opcode, int64_t oparg);

  // ==== names (codegen/names.cpp) ====

  // Loads, stores or deletes a name with the operation its scope calls for (fast local, cell,
  // free variable, global, class or module namespace), mangled in classes; inside an inlined
  // comprehension its iteration names are fast locals.
  CompileResult<void> nameop(std::string_view name, python::ExprContext context, const Location& location) {
    return nameop(name, scope::kNoName, context, location);
  }
  // The same for a name known by its id (the module's fixed names: `__name__`, `__doc__`, ...).
  CompileResult<void> nameop(scope::NameId id, python::ExprContext context, const Location& location) {
    return nameop(analysis_->interner.name(id), id, context, location);
  }
  // The same for a name expression: the id scope analysis recorded for its text spares a
  // look-up of the text.
  CompileResult<void> nameop(const python::Name& name, python::ExprContext context, const Location& location) {
    return nameop(name.id, analysis_->symbols.name_id(name), context, location);
  }
  // `id`: the interned id of `name` (its text as written, before mangling), or kNoName when
  // unknown. Inline: only a name that may be mangled takes the way through a mangling buffer.
  CompileResult<void> nameop(std::string_view name, scope::NameId id, python::ExprContext context,
                             const Location& location) {
    if (!scope::may_be_mangled(name, unit().private_name)) {
      if (cached_nameop(id, context, location)) return Ok();
      return stored_nameop(name, id, context, location);
    }
    return mangled_nameop(name, id, context, location);
  }
  // nameop of a name that mangling may change.
  CompileResult<void> mangled_nameop(std::string_view name, scope::NameId id, python::ExprContext context,
                                     const Location& location);
  // nameop of the stored form of a name (`id`: its id, or kNoName).
  CompileResult<void> stored_nameop(std::string_view mangled, scope::NameId id, python::ExprContext context,
                                    const Location& location);
  // The stored (mangled) form of a name in the current unit.
  std::string mangle(std::string_view name) const;
  // The same without a copy: `name` itself when it is stored unchanged, else the mangled text
  // written into `buffer`.
  std::string_view mangle_into(std::string_view name, std::string& buffer) const {
    return mangle_into(name, scope::kNoName, buffer);
  }
  // `id`: the interned id of `name`, or kNoName when unknown. Outside classes nothing changes.
  std::string_view mangle_into(std::string_view name, scope::NameId id, std::string& buffer) const {
    if (!scope::may_be_mangled(name, unit().private_name)) return name;
    return mangle_private(name, id, buffer);
  }
  // mangle_into in a unit with a private class name.
  std::string_view mangle_private(std::string_view name, scope::NameId id, std::string& buffer) const;
  // The scope of a (mangled) name in the current unit's block.
  scope::SymbolScope scope_of(std::string_view mangled) const;
  // The index of a cell or free variable for LOAD_DEREF/STORE_DEREF/LOAD_CLOSURE.
  uint32_t deref_index(std::string_view mangled);
  uint32_t deref_index(scope::NameId id);

  // ==== frame blocks (codegen/frames.cpp) ====

  // Opens a frame block of the current unit, whose body starts at `block` and whose exit is
  // `exit` (for the kinds that have them).
  CompileResult<void> push_frame(const Location& location, const FrameBlock& frame, LabelId block, LabelId exit);
  // The same for a kind whose exit needs no node.
  CompileResult<void> push_frame(const Location& location, FrameKind kind, LabelId block, LabelId exit) {
    return push_frame(location, FrameBlock(kind), block, exit);
  }
  void pop_frame(FrameKind kind, LabelId block);
  // The two below are defined with the statements (statement/unwind.cpp).
  // Emits what leaving the frame takes (`preserve_tos`: a return value stays on top).
  CompileResult<void> unwind_frame(const Frame& frame, bool preserve_tos, Location& location);
  // Unwinds the frames up to the innermost loop (`loop` given: it receives that loop's frame,
  // or null when there is none) or the whole stack.
  CompileResult<void> unwind_frame_stack(Location& location, bool preserve_tos, const Frame** loop);

  // ==== locations (codegen/locations.cpp) ====

  // The CPython location of a node (line and column numbers of its range). Inline: the code
  // generator asks for one per emitted node.
  Location loc(const python::Node& node) {
    if (node.kind == python::NodeKind::UnaryOp) [[unlikely]] return unary_loc(node);
    return loc_of_range(node.range);
  }
  // A unary operation's location: before 3.14, a `not` the syntax-tree optimiser has replaced
  // with the inverted comparison (`not (a in b)`) has the comparison's location, wherever it is
  // used.
  Location unary_loc(const python::Node& node);
  Location loc_of_range(python::TextRange range) const {
    // Most ranges lie on the line of the previous look-up or on the next one, the two kinds
    // alternating with no pattern a predictor could learn: the line is picked by arithmetic,
    // and one test (unsigned, so a start before the line wraps past its width) tells whether
    // the range lies on it. The sentinel after the last line start spares the bound checks (a
    // line start past one that holds an offset is never the sentinel's).
    const uint32_t line = line_hint_;
    const uint32_t found = line + static_cast<uint32_t>(range.start >= line_starts_[line + 1]);
    const uint32_t start = line_starts_[found];
    const uint32_t width = line_starts_[found + 1] - start;
    if (std::max(range.start - start, range.end - start) < width) [[likely]] {
      line_hint_ = found;
      const auto number = static_cast<int32_t>(found) + 1;
      return Location{number, number, static_cast<int32_t>(range.start - start), static_cast<int32_t>(range.end - start)};
    }
    return loc_of_range_slow(range);
  }
  // The location CPython gives a statement (a decorated definition starts at its keyword).
  Location stmt_loc(const python::Stmt& statement) const;
  // A location on the node's first line only (columns of the first token).
  int32_t line_of(uint32_t offset) const;
  Location loc_of_range_slow(python::TextRange range) const;
  // How many lines loc_of_range_slow walks forward before it asks the line index.
  static constexpr uint32_t kLinesWalked = 4;
  // The 0-based line holding `offset`. Nodes are visited mostly in source order: the line found
  // last is tried before the index is searched.
  uint32_t line_index_of(uint32_t offset) const {
    const uint32_t hint = line_hint_;
    if (line_starts_[hint] <= offset) {
      if (offset < line_starts_[hint + 1]) return hint;
      // The next line (past the last line start, the sentinel is never exceeded).
      if (offset < line_starts_[hint + 2]) return line_hint_ = hint + 1;
    }
    line_hint_ = lines_->line_of(offset);
    return line_hint_;
  }
  std::string_view source_text(python::TextRange range) const { return source_.substr(range.start, range.end - range.start); }

  // ==== module entry and bodies (codegen/module.cpp) ====

  // A module or class body: annotations set-up, the docstring (stored as `__doc__`), the
  // statements, and on 3.14+ the deferred annotations (`__annotate__`).
  CompileResult<void> compile_body(python::StmtList body, const Location& location);
  // The docstring of a body (a first statement that is a plain string literal), as the target
  // stores it (cleaned from 3.13 on); nothing when the body has none.
  std::optional<ConstantValue> docstring_of(python::StmtList body) const;
  // Whether a body holds an annotated assignment of its own (not inside nested definitions).
  static bool find_annotations(python::StmtList body);

  // ==== statements (statement/*.cpp) ====

  CompileResult<void> visit_stmt(const python::Stmt& statement);
  CompileResult<void> visit_stmts(python::StmtList statements);
  // A `finally` body, each of the times it is compiled (the normal path, the handler, each
  // jump out that replays it): the code objects built in it may equal those of another copy.
  CompileResult<void> visit_finally_copy(python::StmtList statements) {
    ++finally_copies_open_;
    CompileResult<void> result = visit_stmts(statements);
    --finally_copies_open_;
    return result;
  }

  // ==== expressions (expression/*.cpp) ====

  // Emits the expression's code leaving its value on the stack.
  CompileResult<void> visit_expr(const python::Expr& expression);
  // Jumps to `target` when the truth of `test` equals `jump_if_true` (CPython's jump_if).
  CompileResult<void> jump_if(const Location& location, const python::Expr& test, LabelId target, bool jump_if_true);
  // Stores the value on top of the stack into an assignment target.
  CompileResult<void> visit_store_target(const python::Expr& target);
  // The arguments of a call whose callable (with its NULL or self slot) and first
  // `already_pushed` positional arguments are on the stack: the rest of the positional, starred
  // and keyword arguments, then the call instruction(s) of the target (CPython's call helper;
  // class definitions use it for their bases and keywords).
  CompileResult<void> call_helper(const Location& location, int already_pushed, python::ExprList args,
                                  python::NodeList<python::Keyword*> keywords);
  // The `match` statement (expression/patterns.cpp).
  CompileResult<void> compile_match(const python::Match& statement);

  // ==== definitions (definition/*.cpp) ====

  CompileResult<void> compile_function_def(const python::FunctionDef& statement);
  CompileResult<void> compile_class_def(const python::ClassDef& statement);
  CompileResult<void> compile_type_alias(const python::TypeAlias& statement);
  // An annotated assignment statement (the value, the store, and the annotation as the target
  // and the future import call for).
  CompileResult<void> compile_ann_assign(const python::AnnAssign& statement);
  // 3.14+ without the future import: the `__annotate__` function of the current module or class
  // body from its deferred annotations (a module's goes where its ANNOTATIONS_PLACEHOLDER is).
  CompileResult<void> compile_deferred_annotations(const Location& location);
  CompileResult<void> compile_lambda(const python::Lambda& expression);
  // MAKE_FUNCTION (+ SET_FUNCTION_ATTRIBUTE from 3.13) of a finished code object, with its
  // closure tuple when it has free variables; `flags` are the attribute bits already pushed.
  CompileResult<void> make_closure(std::shared_ptr<const code_object::CodeObject> code, uint32_t flags,
                                   const Location& location);

  // ==== shared state ====

  PythonVersion target() const { return options_.target; }
  const Options& options() const { return options_; }
  const python::Module& module() const { return module_; }
  scope::ModuleAnalysis& analysis() { return *analysis_; }
  const scope::ModuleAnalysis& analysis() const { return *analysis_; }
  uint32_t future_flags() const { return analysis_->symbols.future_flags(); }
  bool future_annotations() const { return (future_flags() & scope::kFutureAnnotations) != 0; }
  std::string_view source() const { return source_; }

  // Whether the code generator looks for the warnings CPython's issues (Options::
  // watches_warnings, until the first one: expressions::compare_warns and the like).
  bool watches_warnings() const { return watches_warnings_; }
  // A warning CPython's code generator issues here: every code object built from now on is
  // built after it.
  void note_warning() {
    watches_warnings_ = false;
    warned_ = true;
  }

  // What each area keeps for the whole module.
  ExpressionModuleState expression_module_state;
  StatementModuleState statement_module_state;
  DefinitionModuleState definition_module_state;

 private:
  // The module's first empty bytes (take_intern_facts, empty_bytes_keyed) and first
  // one-character strings and one-byte bytes objects (fresh_one_char_strings): one added
  // constant, and a unit the backend finished.
  void note_shared_objects(const ConstantValue& value);
  void note_finished_unit(const code_object::CodeObject& code);
  // Building a code object interns its qualified name: a nested class body built after another
  // code object of its qualified name finds that one's string interned.
  void note_built_qualname(const std::shared_ptr<code_object::CodeObject>& code, bool is_class_body);
  // The module keeps one constant cache: a code object equal to one built earlier in another
  // unit (a `finally` body compiled twice whose enclosing copies differ, as by a folded NaN
  // of each; 3.12's column-less lambdas of one line in two generator expressions) is that
  // earlier object, shared wherever both are constants. By content and names, so that look-
  // alike code objects of one line fall in buckets of their own.
  std::shared_ptr<code_object::CodeObject> earlier_equal_code_object(std::shared_ptr<code_object::CodeObject> code);
  FxHashMap<uint64_t, std::vector<std::weak_ptr<code_object::CodeObject>>> built_code_objects_;
  // How many copies of `finally` bodies are being compiled: only code objects built inside
  // one can equal one built in another unit (equal code objects share their source
  // positions), so only those are looked up.
  uint32_t finally_copies_open_ = 0;
  // add_const, add_text_const and add_literal_const with a plain index:
  // ConstantTable::kFull when the unit already holds CPython's limit of constants. Most
  // instructions the code generator emits add a constant or load one: the index passes
  // through these layers in a register, and only the outermost makes it a result.
  uint32_t const_index(ConstantValue&& value, bool fresh_percent);
  uint32_t text_const_index(constant::ConstantKind kind, std::string_view text);
  uint32_t literal_const_index(const python::Expr& literal);
  static CompileResult<uint32_t> checked_const_index(uint32_t index) {
    if (index == constant::ConstantTable::kFull) [[unlikely]] return constants_full_index();
    return index;
  }
  // LOAD_CONST of a constant index, or the limit's error for kFull.
  CompileResult<void> addop_load_const_index(uint32_t index, const Location& location) {
    if (index == constant::ConstantTable::kFull) [[unlikely]] return constants_full();
    addop_i(Opcode::LOAD_CONST, index, location);
    return Ok();
  }
  // The limit's error, made out of line: the callers above keep no room for it.
  [[gnu::cold, gnu::noinline]] static CompileResult<void> constants_full();
  [[gnu::cold, gnu::noinline]] static CompileResult<uint32_t> constants_full_index();
  const python::Module& module_;
  scope::ModuleAnalysis* analysis_;
  // The interner's texts, which every unit's name tables view: each code object keeps them.
  std::shared_ptr<const void> name_storage_;
  std::string_view source_;
  std::shared_ptr<const python::LineIndex> lines_;
  // The line starts of lines_ followed by UINT32_MAX (no offset reaches it), and the line of
  // the last offset looked up (locations.cpp).
  std::vector<uint32_t> line_table_;
  const uint32_t* line_starts_ = nullptr;
  mutable uint32_t line_hint_ = 0;
  Options options_;
  // Every emission goes through the innermost open unit. Closed units' records are kept for
  // the next units opened (taken over from the module compiled before on the thread, and left
  // to the next one).
  UnitStack<Unit> units_;
  // The module's first constant of each one-character string up to U+00FF (not a name
  // character) and of each one-byte bytes value (take_intern_facts, fresh_one_char_strings):
  // whether it was a fresh object or the shared one.
  enum class FirstObject : uint8_t { Unseen, Shared, Fresh };
  std::array<FirstObject, 256> first_one_char_strings_{};
  std::array<FirstObject, 256> first_one_byte_bytes_{};
  // The first object of a one-character string, a one-byte bytes object or the empty bytes
  // object among the module's constants: whether it is a fresh one or the shared one.
  void note_first_text(constant::ConstantKind kind, std::string_view text, bool fresh);
  // The interpreter's module-wide constant cache keeps the first object of each text, so the
  // first constant entry of a text decides what every equal constant is. Kept for the texts
  // where that matters: the non-ASCII ones an identifier can have (interned only when an
  // identifier came first), the ASCII names of string literals in set displays (interned
  // whatever comes first, but a frozenset member that building a code object replaces, and so
  // rebuilds the frozenset, only when a literal came first), and those a nested class's
  // qualified name can have.
  enum class StringEntry : uint8_t { Literal, Identifier, ClassQualname };
  FxHashMap<std::string, StringEntry> first_string_entries_;
  // The facts gathered on the way (qualnames_met_earlier, import_dotted_names); the others are
  // added when they are handed over.
  marshal::interning::ModuleFacts intern_facts_;
  // 3.13 and later, when a class is nested: the qualified names of the code objects built so
  // far, which building them interned (see close_unit).
  FxHashSet<std::string> built_qualnames_;
  // For each qualified name of a nested class body: whether the first class body of it (whose
  // constant every later one shares) found its qualified name interned by an earlier code object.
  FxHashMap<std::string, bool> class_qualnames_interned_earlier_;
  // The first class body of each qualified name whose constant it made and whose co_qualname
  // no code object built before had (so interning made that constant the interned string).
  std::vector<std::pair<std::string, std::weak_ptr<const code_object::CodeObject>>> first_class_bodies_;
  // The code objects of dead code that the flow graph dropped after they were built, in the
  // order their parents were finished (ModuleFacts::dropped_code).
  std::vector<std::shared_ptr<const code_object::CodeObject>> dropped_code_;
  // The code objects of the open units' nested units, in the order they were built, each
  // open unit's from its nested_code_start on.
  std::vector<std::shared_ptr<code_object::CodeObject>> nested_code_;
  // Those of a finished unit's nested code objects (from `nested_start` on nested_code_) that
  // its code object does not hold go to dropped_code_; the unit's entries leave the list.
  void note_dropped_code(const code_object::CodeObject& code, size_t nested_start);
  // Marks a dropped code object and those nested in it as dropped.
  static void mark_dropped(code_object::CodeObject& code);
  // How many of them were built before the code generator's first warning (the others after).
  std::optional<size_t> first_class_bodies_before_warning_;
  // See watches_warnings and note_warning.
  bool watches_warnings_ = false;
  bool warned_ = false;
  // Whether the source holds a non-ASCII byte: only then can an identifier have a non-ASCII
  // text.
  bool tracks_identifier_texts_ = false;
  // Whether a class is nested in a class, a function or another scope.
  bool tracks_qualname_texts_ = false;
  // The ASCII names of two or more characters among the string literals of the module's set
  // displays (views of the syntax tree's texts).
  TextFilter set_member_texts_;
  // Whether one of them may be a name the compiler mangles (texts::may_be_mangled_name).
  bool mangled_set_member_texts_ = false;
  void collect_set_member_texts();
  // Whether a constant of the module has the text of a name the compiler makes
  // (texts::is_made_name_text): from the first one on, those texts are tracked as well
  // (start_tracking_made_texts). Before it, no holder of such a text was met, and the name
  // tuples built so far are read from the code objects.
  bool tracks_made_texts_ = false;
  // A string constant's text: from the first one of a name the compiler makes on, such texts
  // are tracked. (Such a text starts with "." and has two bytes or more.)
  void note_made_text(std::string_view text) {
    if (text.size() >= 2 && text[0] == '.' && !tracks_made_texts_) [[unlikely]] note_made_text_slow(text);
  }
  [[gnu::cold, gnu::noinline]] void note_made_text_slow(std::string_view text);
  void start_tracking_made_texts();
  // Whether any text may_be_interned_first can be tracked (non-ASCII, made, or set members'
  // that may be mangled).
  bool tracks_first_interned_texts_ = false;
  // Whether any text is tracked (one of the kinds above).
  bool tracks_texts_ = false;
  // The name tuples of the code objects made so far, which an equal tuple constant added later
  // is (see NameTuples; hashed when is_name_tuple first asks).
  mutable NameTuples name_tuples_;
  // The raw name ids of one tuple, for is_name_tuple, note_name_tuple and note_constant_tuple
  // (none of which calls another while it holds them).
  mutable std::vector<uint32_t> name_ids_scratch_;
  // The identifiers that enter the constants with the next constant (note_identifier_constant).
  std::vector<std::string_view> pending_identifiers_;
  size_t next_pending_identifier_ = 0;
  bool tracks_text(std::string_view text) const;
  // `entry` of the texts of a constant that enters the module's constant cache, and the
  // identifiers among them.
  void note_string_entries(const ConstantValue& value, StringEntry entry);
  void note_first_entry(std::string_view text, StringEntry entry);
  // The tuples of a code object just made, in the order the interpreter enters them into the
  // module's constant cache: its names (name_tuples_), its tuple of constants, which enters
  // as any tuple constant does (note_constant_tuple), and its local-plus names as the code
  // object was built with them (an annotation function's `.format` is shown as `format` by a
  // tuple of its own made afterwards).
  void note_name_tuples(const code_object::CodeObject& code);
  void note_name_tuple(std::span<const code_object::NameRef> names);
  void note_name_ids(std::span<const uint32_t> ids);
  // A text that may be interned first as the string of a tuple constant: one that no name
  // the parser read may have (a non-ASCII name, the compiler may mangle it; a name the compiler
  // makes), or the ASCII name of a frozenset member, whose interning decides whether a
  // frozenset is rebuilt (the compile pipeline leaves out those the parser interned).
  bool may_be_interned_first(std::string_view text) const;
  // The tuple constants that entered the module's constant cache as constants, with their
  // strings, and hold such a text (constant_tuples_). A code object's name tuple equal to one
  // of them is that tuple: the interpreter interns its strings in place, so a string of the
  // cache, which every equal constant of the module is, becomes the interned one, unless its
  // text was interned before.
  void note_constant_tuple(std::span<const ConstantValue> elements);
  mutable NameTuples constant_tuples_;
  // By name id: the name stood in the name tuple of a code object made before (kept from the
  // first constant tuple on; the tuples before it are read then).
  std::vector<uint8_t> name_in_name_tuple_;
  // The texts whose first interning was that of a constant tuple's string through an equal
  // name tuple (ModuleFacts::interned_through_name_tuples).
  FxHashSet<std::string> interned_through_name_tuples_;
  bool holds_tracked_text(const ConstantValue& tuple) const;
  bool is_name_tuple(const ConstantValue& tuple) const;

  // ==== the constant cache of the flow graph's folds (codegen/constant_cache.cpp) ====

  // A tuple or string the flow graph folded enters the cache as the unit is finished (3.14
  // and later): a folded string is a new object or the cache's of its text, never a name's;
  // a tuple that a code object built before has as its name tuple is that tuple, whose strings
  // are the interned ones; one entered before is that one; any other is the cache's from now on.
  bool enter_folded(ConstantValue& value) override;
  // The unit being finished folded a string or bytes object (which may be a fresh object, see
  // note_finished_unit).
  bool folded_texts_ = false;
  // A tuple constant the code generator adds enters the cache with the tuples inside it (each
  // one entered before stands for it).
  void enter_constant_tuple(ConstantValue& tuple);
  // Whether a code object built so far has this tuple of strings as a name tuple. The name
  // tuples are kept from the first question on where no other rule keeps them
  // (records_name_tuples_): those built before it are read from the code objects then.
  bool is_built_name_tuple(const ConstantValue& tuple);
  bool records_name_tuples_ = false;
  // Whether the folds' cache of tuples is kept: 3.14 and later, for a module whose names can
  // have such a text (non-ASCII names, dotted imports, from the first constant of a name the
  // compiler makes on); and whether the model takes the folds in at all (that, or the
  // module's texts are tracked: a folded string enters them). The flow graph hands every fold
  // to enter_folded from 3.14 on.
  bool caches_name_tuple_texts_ = false;
  bool enters_folded_constants_ = false;
  // The tuples entered that hold a text of a name (texts::is_name_tuple_text), the first of
  // each value, by structural hash: another equal tuple entered later is that one.
  FxHashMap<uint64_t, std::vector<ConstantValue>> cached_tuples_;
  // Makes `tuple` (of structural hash `hash`) the first tuple of its value entered; false when
  // none was.
  bool adopt_cached_tuple(ConstantValue& tuple, uint64_t hash);
  // Whether the module's first empty bytes constant is a fresh object (see take_intern_facts,
  // empty_bytes_keyed); unset until one is met.
  std::optional<bool> first_empty_bytes_fresh_;
  // What nameop learnt about a name in one unit, indexed by name id: its scope in the unit's
  // block and its slots in the unit's tables (a name is mostly used many times in a unit, and
  // a unit's scopes and table indices never change once known). An entry belongs to the unit
  // with the serial number `unit`; a name used in another unit since is looked up again.
  struct NameCacheEntry {
    static constexpr uint32_t kUnknown = UINT32_MAX;
    uint32_t unit = kUnknown;
    scope::SymbolScope scope = scope::SymbolScope::None;
    uint32_t fast = kUnknown;  // varnames index
    uint32_t name = kUnknown;  // co_names index
  };
  // The current unit's entry for a (mangled) name; null for a name the module never binds or
  // uses as a symbol.
  // `id`: the interned id of `mangled` when known, else kNoName.
  NameCacheEntry* name_entry(std::string_view mangled, scope::NameId id = scope::kNoName) const;
  // The current unit's entry for the name with id `id`. Inline: most uses repeat a name the
  // unit met before.
  NameCacheEntry& name_entry(scope::NameId id) const {
    NameCacheEntry& entry = name_cache_slot(id);
    if (entry.unit != unit().serial) [[unlikely]] reset_name_entry(entry, id);
    return entry;
  }
  // Starts the current unit's entry for a name: its scope in the unit's block, no slots yet.
  void reset_name_entry(NameCacheEntry& entry, scope::NameId id) const;
  // What stored_nameop does for a name of a function-like unit that the unit has met before,
  // when that is one instruction on a slot already known: a fast local, or a global read or
  // written without a class namespace to look in first. False (nothing emitted) otherwise.
  bool cached_nameop(scope::NameId id, python::ExprContext context, const Location& location) {
    if (id.raw() >= name_cache_.size()) return false;
    const NameCacheEntry& entry = name_cache_[id.raw()];
    const Unit& u = unit();
    if (entry.unit != u.serial || !u.fast_locals || !u.scope_overrides.empty()) return false;
    switch (entry.scope) {
      case scope::SymbolScope::Local:
        if (entry.fast == NameCacheEntry::kUnknown) return false;
        addop_i(context == python::ExprContext::Load    ? Opcode::LOAD_FAST
                : context == python::ExprContext::Store ? Opcode::STORE_FAST
                                                        : Opcode::DELETE_FAST,
                entry.fast, location);
        return true;
      case scope::SymbolScope::GlobalImplicit:
        if (context == python::ExprContext::Load && u.sees_class_scope) return false;
        [[fallthrough]];
      case scope::SymbolScope::GlobalExplicit:
        if (entry.name == NameCacheEntry::kUnknown) return false;
        if (context == python::ExprContext::Load) {
          addop_i(Opcode::LOAD_GLOBAL, static_cast<int64_t>(entry.name) << 1, location);
        } else {
          addop_i(context == python::ExprContext::Store ? Opcode::STORE_GLOBAL : Opcode::DELETE_GLOBAL, entry.name,
                  location);
        }
        return true;
      default:
        return false;
    }
  }
  // The cache slot of an id (any unit's).
  NameCacheEntry& name_cache_slot(scope::NameId id) const {
    if (id.raw() >= name_cache_.size()) name_cache_.resize(std::max<size_t>(id.raw() + 1, name_cache_.size() * 2));
    return name_cache_[id.raw()];
  }
  mutable std::vector<NameCacheEntry> name_cache_;
  // co_qualname of a unit about to be opened inside the current one.
  std::string unit_qualname(std::string_view name, const python::Node& node, scope::BlockRole role,
                            scope::BlockId block) const;
  // Reused buffers for the cell and free variables of a unit being opened.
  std::vector<scope::NameId> cell_ids_;
  std::vector<scope::NameId> free_ids_;
  uint32_t next_unit_serial_ = 0;
  // How many code objects the module built so far (CodeFacts::build_number).
  uint32_t code_objects_built_ = 0;
};

}  // namespace tulo::compiler::codegen
