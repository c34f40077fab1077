// Code units: opening a nested unit from its symbol-table block, closing it into a code
// object, and the module entry.
#include <algorithm>
#include <optional>

#include "common/stack_guard.h"
#include "common/str_cat.h"
#include "compiler/codegen/codegen.h"
#include "compiler/scope/block_unit.h"
#include "target/changes.h"

namespace tulo::compiler::codegen {

Codegen::Codegen(const python::Module& module, scope::ModuleAnalysis& analysis, std::string_view source,
                 std::shared_ptr<const python::LineIndex> lines, Options options)
    : module_(module),
      analysis_(&analysis),
      name_storage_(analysis.interner.text_owner()),
      source_(source),
      lines_(std::move(lines)),
      options_(std::move(options)) {
  TULO_CHECK(static_cast<bool>(options_.backend), "code generator started without a backend");
  line_table_.reserve(lines_->line_count() + 1);
  line_table_ = lines_->line_starts();
  line_table_.push_back(UINT32_MAX);
  line_starts_ = line_table_.data();
  tracks_identifier_texts_ = !lines_->is_ascii();
  watches_warnings_ = options_.watches_warnings;
  collect_set_member_texts();
  // A slot for every name the module's scopes hold, and for about as many again of the names
  // first met here (attributes, imported modules): the cache is sized once rather than grown.
  name_cache_.resize(size_t{analysis_->interner.size()} * 3 / 2 + 32);
  const scope::SymbolTable& table = analysis_->symbols;
  for (uint32_t i = 0; i < table.block_count() && !tracks_qualname_texts_; ++i) {
    const scope::Block& block = table.block(scope::BlockId::from_raw(i));
    tracks_qualname_texts_ = block.role == scope::BlockRole::Class && block.parent != scope::kModuleBlock;
  }
  tracks_texts_ = tracks_identifier_texts_ || tracks_qualname_texts_ || !set_member_texts_.empty();
  tracks_first_interned_texts_ = tracks_identifier_texts_ || mangled_set_member_texts_;
  records_name_tuples_ = tracks_texts_;
  // Only a non-ASCII name or a dotted module name is a text of a name that nothing else
  // interns: a module with neither holds no tuple that the folds' cache needs to know of.
  const bool folds = target::folds_constants_in_flow_graph(options_.target);
  caches_name_tuple_texts_ = folds && (tracks_identifier_texts_ || module.imports_dotted_names);
  enters_folded_constants_ = caches_name_tuple_texts_ || (folds && tracks_texts_);
}

namespace {

// A guess at a unit's instruction count, to size its sequence once: function-like units emit
// about one instruction per 8 bytes of their source; module and class bodies hold nested
// definitions whose code goes elsewhere, so their statement count is the measure.
size_t expected_instructions(UnitType type, const python::Node& node) {
  switch (type) {
    case UnitType::Module:
      return 8 + 4 * node.as<python::Module>().body.size();
    case UnitType::Class:
      if (const auto* c = node.if_is<python::ClassDef>()) return 8 + 4 * c->body.size();
      return 16;
    case UnitType::Function:
    case UnitType::AsyncFunction:
    case UnitType::Lambda:
    case UnitType::Comprehension:
      return std::min<size_t>(8 + (node.range.end - node.range.start) / 8, 1u << 14);
    default:
      return 16;
  }
}

}  // namespace

std::string Codegen::unit_qualname(std::string_view name, const python::Node& node, scope::BlockRole role,
                                   scope::BlockId block) const {
  const scope::SymbolTable& table = analysis_->symbols;
  const scope::NameInterner& interner = analysis_->interner;
  const size_t depth = units_.size();
  scope::EnclosingUnit parent;
  scope::EnclosingUnit grandparent;
  if (depth >= 1) parent = scope::EnclosingUnit{units_.at(depth - 1).block, units_.at(depth - 1).qualname};
  if (depth >= 2) grandparent = scope::EnclosingUnit{units_.at(depth - 2).block, units_.at(depth - 2).qualname};
  const scope::EnclosingUnit* parent_unit = depth >= 1 ? &parent : nullptr;
  const scope::EnclosingUnit* grandparent_unit = depth >= 2 ? &grandparent : nullptr;
  // 3.15 names a function's `__annotate__` after the function.
  if (target::names_annotate_after_function(target()) && role == scope::BlockRole::Annotations) {
    if (const auto* function = node.if_is<python::FunctionDef>()) {
      if (std::optional<std::string> qualname =
              scope::function_annotate_qualname(table, interner, parent_unit, grandparent_unit, function->name.text,
                                                table.find(function, scope::BlockRole::Function))) {
        return std::move(*qualname);
      }
    }
  }
  return scope::unit_qualname(table, interner, parent_unit, grandparent_unit, name, block);
}

CompileResult<void> Codegen::enter_scope(std::string_view name, UnitType type, const python::Node& node,
                                         scope::BlockRole role, int32_t firstlineno) {
  const scope::BlockId block_id = analysis_->symbols.find(&node, role);
  if (block_id == scope::kNoBlock) return Err(CompileError::internal(str_cat("no scope for code unit `", name, "`")));
  // Qualified after the units open around it.
  std::string qualname = unit_qualname(name, node, role, block_id);
  Unit& u = units_.open();
  u.nested_code_start = nested_code_.size();
  u.type = type;
  u.node = &node;
  u.serial = next_unit_serial_++;
  u.block = block_id;
  const scope::NameInterner& interner = analysis_->interner;
  const scope::SymbolTable& table = analysis_->symbols;
  const scope::Block& block = table.block(block_id);
  u.name = std::string(name);
  u.qualname = std::move(qualname);
  if (const Unit* enclosing = units_.enclosing()) u.private_name = enclosing->private_name;
  u.argcount = block.argcount;
  u.posonlyargcount = block.posonlyargcount;
  u.kwonlyargcount = block.kwonlyargcount;
  u.firstlineno = firstlineno;
  u.fast_locals = block.function_like();
  u.sees_class_scope = block.can_see_class_scope;
  for (NameIndex* table : {&u.names, &u.varnames, &u.cellvars, &u.freevars}) table->bind(analysis_->interner);
  u.flags = scope::unit_flags(table, block) | (future_flags() & (scope::kFutureAnnotations | scope::kFutureBarryAsBdfl));
  // Local slots start with the parameters; every other local takes the next slot at its
  // first use, as in CPython's code generator. A parameter shown under another text (an
  // annotation scope's `.format`, shown as `format`) keeps its own id in the unit: a `format`
  // of the source is another local, and zero-argument `super()` loads the parameter.
  for (scope::NameId id : block.params) {
    if (scope::display_name(block, interner, id).data() != interner.name(id).data()) u.shows_renamed_parameter = true;
    const uint32_t slot = u.varnames.append_new(id);
    name_cache_slot(id) = NameCacheEntry{u.serial, block.scope_of(id), slot, NameCacheEntry::kUnknown};
  }
  scope::unit_cells_and_frees(interner, block, cell_ids_, free_ids_);
  for (scope::NameId id : cell_ids_) u.cellvars.add(id);
  for (scope::NameId id : free_ids_) u.freevars.add(id);
  const size_t instructions = expected_instructions(type, node);
  u.sequence.instructions().reserve(instructions);
  // About one constant for every four instructions: most units never move their constants to
  // a larger buffer.
  u.consts.values.reserve(std::clamp<size_t>(instructions / 4, 16, 1024));
  // 3.12 numbers a unit's labels after one it never binds, a `def` body's after two; its first
  // jump sizing reads these numbers.
  if (target::numbers_labels_after_unbound_ones(target())) {
    (void)new_label();
    if (role == scope::BlockRole::Function) (void)new_label();
  }

  // 3.15's code generator starts a generator or coroutine with its prologue (earlier targets
  // add it in the flow graph).
  if (target::codegen_adds_generator_prologue(target()) && block.function_like() &&
      (block.generator || block.coroutine)) {
    const Location prologue{firstlineno, firstlineno, -1, -1};
    addop(Opcode::RETURN_GENERATOR, prologue);
    addop(Opcode::POP_TOP, prologue);
  }
  Location location{firstlineno, firstlineno, 0, 0};
  if (type == UnitType::Module) location.lineno = 0;
  addop_i(Opcode::RESUME, 0, location);
  return Ok();
}

void Codegen::wrap_in_stopiteration_handler() {
  InstructionSequence& sequence = unit().sequence;
  const LabelId handler = sequence.new_label();
  // The handler covers the body after a 3.15 generator prologue.
  size_t start = 0;
  while (start < sequence.size() && start < 2 &&
         (sequence.instructions()[start].opcode == Opcode::RETURN_GENERATOR ||
          (start == 1 && sequence.instructions()[start].opcode == Opcode::POP_TOP))) {
    ++start;
  }
  sequence.insert(start, Opcode::SETUP_CLEANUP, handler.id, Location::none());
  (void)addop_load_none(Location::none());
  addop(Opcode::RETURN_VALUE, Location::none());
  use_label(handler);
  addop_i(Opcode::CALL_INTRINSIC_1, 3, Location::none());  // INTRINSIC_STOPITERATION_ERROR
  addop_i(Opcode::RERAISE, 1, Location::none());
}

void Unit::clear() {
  UnitRecord::clear();
  node = nullptr;
  serial = 0;
  name.clear();
  qualname.clear();
  private_name.clear();
  sequence = InstructionSequence();
  consts.clear();
  names.clear();
  varnames.clear();
  cellvars.clear();
  freevars.clear();
  // Clearing a hash map visits all its buckets, even when it holds nothing.
  if (!fast_hidden.empty()) fast_hidden.clear();
  argcount = 0;
  posonlyargcount = 0;
  kwonlyargcount = 0;
  firstlineno = 1;
  flags = 0;
  if (!scope_overrides.empty()) scope_overrides.clear();
  in_inlined_comprehension = false;
  fast_locals = false;
  sees_class_scope = false;
  shows_renamed_parameter = false;
  static_attributes.clear();
  if (!static_attribute_set.empty()) static_attribute_set.clear();
  deferred_annotations.clear();
  deferred_annotation_indices.clear();
  next_conditional_annotation_index = 0;
  nested_code_start = 0;
  expression_state = ExpressionUnitState();
  statement_state = StatementUnitState();
  definition_state = DefinitionUnitState();
}

namespace {

// The metadata besides the four tables.
void fill_unit_facts(const Unit& u, const std::shared_ptr<const void>& name_storage, assembler::UnitMetadata& m) {
  if (!u.fast_hidden.empty()) {
    m.fast_hidden.reserve(m.varnames.size());
    for (std::string_view name : m.varnames) m.fast_hidden.push_back(u.fast_hidden.contains(name));
  }
  m.argcount = u.argcount;
  m.posonlyargcount = u.posonlyargcount;
  m.kwonlyargcount = u.kwonlyargcount;
  m.firstlineno = u.firstlineno;
  m.flags = u.flags;
  m.name_storage = name_storage;
  m.names_carry_ids = true;  // the NameIndex texts are the interner's
  m.function_body = (u.type == UnitType::Function || u.type == UnitType::AsyncFunction) && u.node != nullptr &&
                    u.node->is<python::FunctionDef>();
}

}  // namespace

std::vector<std::pair<uint32_t, code_object::NameRef>> Codegen::shown_parameters(const Unit& u) const {
  if (!u.shows_renamed_parameter) return {};
  const scope::NameInterner& interner = analysis_->interner;
  const scope::Block& block = analysis_->symbols.block(u.block);
  std::vector<std::pair<uint32_t, code_object::NameRef>> shown;
  for (size_t i = 0; i < block.params.size(); ++i) {
    const std::string_view text = scope::display_name(block, interner, block.params[i]);
    if (text.data() != interner.name(block.params[i]).data()) {
      shown.emplace_back(static_cast<uint32_t>(i), interner.texts()[interner.lookup(text).position()]);
    }
  }
  return shown;
}

assembler::UnitMetadata Codegen::unit_metadata() const {
  const Unit& u = unit();
  assembler::UnitMetadata m;
  m.name = u.name;
  m.qualname = u.qualname;
  m.consts = u.consts.values;
  m.names = u.names.texts();
  m.varnames = u.varnames.texts();
  m.shown_locals = shown_parameters(u);
  m.cellvars = u.cellvars.texts();
  m.freevars = u.freevars.texts();
  fill_unit_facts(u, name_storage_, m);
  return m;
}

assembler::UnitMetadata Codegen::take_unit_metadata() {
  Unit& u = unit();
  assembler::UnitMetadata m;
  m.name = std::move(u.name);
  m.qualname = std::move(u.qualname);
  m.consts = std::move(u.consts.values);
  m.names = u.names.take_texts();
  // The local-plus names start from the local names' list: room for the cells and frees.
  m.varnames = u.varnames.take_texts(u.cellvars.size() + u.freevars.size());
  m.shown_locals = shown_parameters(u);
  m.cellvars = u.cellvars.take_texts();
  m.freevars = u.freevars.take_texts();
  fill_unit_facts(u, name_storage_, m);
  return m;
}

CompileResult<std::shared_ptr<code_object::CodeObject>> Codegen::exit_scope(bool add_none) {
  if (add_none) TULO_CHECK_OK(addop_load_none(Location::none()));
  addop(Opcode::RETURN_VALUE, Location::none());
  return close_unit();
}

CompileResult<std::shared_ptr<code_object::CodeObject>> Codegen::close_unit() {
  // Without an observer nothing reads the unit's tables again: they move to the backend.
  assembler::UnitMetadata metadata = options_.unit_observer ? unit_metadata() : take_unit_metadata();
  if (options_.unit_observer) options_.unit_observer(unit(), metadata);
  InstructionSequence sequence = std::move(unit().sequence);
  const bool is_class_body = unit().type == UnitType::Class;
  const size_t nested_start = unit().nested_code_start;
  // (The flow graph's folds, from 3.14 on, are all met: a folded string may be fresh, or the
  // text of a name the compiler makes.)
  if (target::folds_constants_in_flow_graph(target())) metadata.constant_cache = this;
  units_.close();
  CompileResult<std::shared_ptr<code_object::CodeObject>> code =
      options_.backend(std::move(sequence), std::move(metadata), options_.target, options_.file_name);
  if (!code) return code;
  code_object::CodeObject& built = *code.value();
  if (warned_) built.intern_facts.built_after_warning = true;
  built.intern_facts.build_number = ++code_objects_built_;
  if (nested_code_.size() > nested_start) note_dropped_code(built, nested_start);
  note_finished_unit(built);
  if (tracks_qualname_texts_ && target::interns_built_names(target())) note_built_qualname(code.value(), is_class_body);
  if (records_name_tuples_) note_name_tuples(built);
  if (finally_copies_open_ != 0) code = earlier_equal_code_object(std::move(code).value());
  if (!units_.empty()) nested_code_.push_back(code.value());
  return code;
}

void Codegen::note_dropped_code(const code_object::CodeObject& code, size_t nested_start) {
  struct ByAddress {
    size_t operator()(const void* p) const { return fx_hash_u64(reinterpret_cast<uintptr_t>(p)); }
  };
  // A nested code object that the finished unit keeps is held by its constants as well; one
  // that the flow graph dropped is held by this list alone, once for each copy of a `finally`
  // body that built it (the copies share one object). (The builds that check cached facts
  // check that against the constants.)
#ifdef TULO_VERIFY_FACTS
  FxHashSet<const code_object::CodeObject*, ByAddress> held;
  for (const constant::ConstantValue& c : code.constants) {
    if (c.is(constant::ConstantKind::Code)) held.insert(&c.code_object());
  }
#else
  (void)code;
#endif
  // How often each shared one stands on the list (made only where one does).
  std::optional<FxHashMap<const code_object::CodeObject*, long, ByAddress>> entries;
  for (size_t i = nested_start; i < nested_code_.size(); ++i) {
    if (!nested_code_[i]->shared_by_units) continue;
    if (!entries) entries.emplace();
    ++(*entries)[nested_code_[i].get()];
  }
  for (size_t i = nested_start; i < nested_code_.size(); ++i) {
    std::shared_ptr<code_object::CodeObject>& nested_code = nested_code_[i];
    if (nested_code->dropped) continue;  // a shared one, met at an earlier entry
    const long own_entries = nested_code->shared_by_units ? (*entries)[nested_code.get()] : 1;
    const bool kept = nested_code.use_count() > own_entries;
#ifdef TULO_VERIFY_FACTS
    // (A shared one may be held by another unit's constants.)
    TULO_CHECK(kept == held.contains(nested_code.get()) || (kept && nested_code->shared_by_units),
               "nested code object `", nested_code->qualified_name,
               "` is held otherwise than its unit's constants say");
#endif
    if (kept) continue;
    mark_dropped(*nested_code);
    dropped_code_.push_back(nested_code);
  }
  nested_code_.resize(nested_start);
}

void Codegen::mark_dropped(code_object::CodeObject& code) {
  check_stack();
  code.dropped = true;
  for (const constant::ConstantValue& c : code.constants) {
    // The code objects a unit holds are its own, built for it alone.
    if (c.is(constant::ConstantKind::Code)) mark_dropped(const_cast<code_object::CodeObject&>(c.code_object()));
  }
}

std::shared_ptr<code_object::CodeObject> Codegen::earlier_equal_code_object(std::shared_ptr<code_object::CodeObject> code) {
  FxHasher h;
  h.write_u64(constant::code_content_hash(*code));
  for (const code_object::NameRef& name : code->names) h.write_str(name.text());
  for (const code_object::NameRef& name : code->localsplus_names) h.write_str(name.text());
  std::vector<std::weak_ptr<code_object::CodeObject>>& built = built_code_objects_[h.finish()];
  for (const std::weak_ptr<code_object::CodeObject>& entry : built) {
    // (one that dead code dropped is not among the module's: nothing written shares it)
    if (std::shared_ptr<code_object::CodeObject> earlier = entry.lock();
        earlier && !earlier->dropped && constant::code_objects_equal(*earlier, *code)) {
      earlier->shared_by_units = true;
      return earlier;
    }
  }
  built.push_back(code);
  return code;
}

CompileResult<std::shared_ptr<code_object::CodeObject>> Codegen::compile_module() {
  TULO_CHECK_OK(enter_scope("<module>", UnitType::Module, module_, scope::BlockRole::Module, 1));
  if (target::defers_annotations(target())) addop(Opcode::ANNOTATIONS_PLACEHOLDER, unit().sequence.back().location);
  const python::StmtList body = module_.body;
  const Location start = body.empty() ? Location{1, 1, 0, 0} : stmt_loc(*body[0]);
  if (target::tracks_conditional_annotations(target()) && symbols().has_conditional_annotations) {
    addop_i(Opcode::BUILD_SET, 0, start);
    addop_i(Opcode::STORE_NAME, add_name(scope::well_known::kConditionalAnnotations), start);
  }
  TULO_CHECK_OK(compile_body(body, start));
  return exit_scope(true);
}

}  // namespace tulo::compiler::codegen
