// Class statements: the class body unit between its fixed prologue and epilogue, and the call
// of the class builder in the enclosing unit.
#include "common/invariant.h"
#include "compiler/constant/folding.h"
#include "compiler/definition/definition.h"
#include "compiler/orchestration/code_units.h"
#include "compiler/symbol/symbol.h"

namespace tulo::compiler::orchestration {

using assembler::Opcode;

namespace {

// Compiles a Python class statement in two parts: a code object for the class body, and the
// bytecode in the enclosing unit that passes it to the class builder. Control enters at
// compile_class_body, which opens a unit for the body, has compile_class_unit fill and finish it,
// then emits the builder, the body function and the class name. compile_class_call adds the bases
// and keywords and emits the call. The two units share one compilation context, whose record of
// the current class body must be opened before the body is compiled and closed after it.
// Instructions follow the operand stack order the call expects, so the steps cannot be swapped.
constexpr uint32_t kMaxLine = 0x7fffffff;
// CPython passes up to this many stack items to a call before it builds the arguments.
constexpr uint64_t kCallStackLimit = 30;

// Searches the locals and cells but not the free variables, which install_namespace_plan appends
// at the end of localsplus_names. With five names of which two are free, slots 0 to 2 are
// searched. A name that the unit merely closes over gives nullopt.
std::optional<uint32_t> own_slot_of(const Compiler& unit, NameId id) {
  size_t own = unit.localsplus_names.size() - unit.free_names.size();
  for (size_t i = 0; i < own; ++i) {
    if (unit.localsplus_names[i] == id) return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

// Both tests count: the name must be backed by a cell, and that cell must belong to this unit
// instead of an outer one. A true result therefore also means own_slot_of has a value, and
// compile_class_unit dereferences it without a further test.
bool has_cell(const Compiler& unit, NameId id) { return unit.cell_backed_names.contains(id) && own_slot_of(unit, id); }

// Goes from the cheapest test to the broadest: annotations directly in the body, then simple ones
// nested in compound statements, then nested ones with targets such as obj.x. The last kind is
// invisible to collect_simple_annotations, so "if c: obj.x: int" is found by Finder alone.
bool body_has_annotations(python::StmtList body) {
  std::vector<const python::AnnAssign*> simple;
  for (const python::Stmt* statement : body) {
    if (statement->is<python::AnnAssign>()) return true;
  }
  collect_simple_annotations(body, simple);
  if (!simple.empty()) return true;
  // Non-simple annotated assignments nested in compound statements count as well.
  struct Finder {
    static bool any(python::StmtList statements) {
      for (const python::Stmt* s : statements) {
        switch (s->kind) {
          case python::NodeKind::AnnAssign:
            return true;
          case python::NodeKind::For:
            if (any(s->as<python::For>().body) || any(s->as<python::For>().orelse)) return true;
            break;
          case python::NodeKind::While:
            if (any(s->as<python::While>().body) || any(s->as<python::While>().orelse)) return true;
            break;
          case python::NodeKind::If:
            if (any(s->as<python::If>().body)) return true;
            for (const python::ElifElseClause* c : s->as<python::If>().clauses) {
              if (any(c->body)) return true;
            }
            break;
          case python::NodeKind::With:
            if (any(s->as<python::With>().body)) return true;
            break;
          case python::NodeKind::Match:
            for (const python::MatchCase* c : s->as<python::Match>().cases) {
              if (any(c->body)) return true;
            }
            break;
          case python::NodeKind::Try: {
            const auto& t = s->as<python::Try>();
            if (any(t.body) || any(t.orelse) || any(t.finalbody)) return true;
            for (const python::ExceptHandler* h : t.handlers) {
              if (any(h->body)) return true;
            }
            break;
          }
          // Function and class definitions land here and are not entered, because annotations
          // inside them belong to their own units.
          default:
            break;
        }
      }
      return false;
    }
  };
  return Finder::any(body);
}

// Only a plain string literal as the very first statement counts. An f-string is a different node
// kind and gives null, as does an empty body.
const python::StringLiteral* docstring_of(python::StmtList body) {
  if (body.empty()) return nullptr;
  const auto* statement = body.front()->if_is<python::ExprStmt>();
  if (statement == nullptr) return nullptr;
  return statement->value->if_is<python::StringLiteral>();
}

// Success of either folding entry point is enough. The position rules below depend on this answer,
// because a constant expression statement leaves no value-producing code to carry its line.
bool folds_to_constant(const python::Expr& value, PythonVersion target) {
  return constant::fold_expression(value, target, false).has_value() ||
         constant::fold_expression_with_mode(value, target).has_value();
}

// The location of the class body's epilogue: none, except after a last `if ...:` whose body
// ends in a constant expression statement, where CPython's epilogue takes that statement's.
SourceLocation epilogue_location(const Compiler& u, python::StmtList body) {
  if (body.empty()) return SourceLocation::none();
  const auto* branch = body.back()->if_is<python::If>();
  // The test has to be the literal ellipsis, with no elif or else clause. For a body ending in "if
  // ...:" with the statement 1 inside, the epilogue takes the position of that 1; with "if x:" it
  // has none.
  if (branch == nullptr || !branch->test->is<python::EllipsisLiteral>() || branch->body.empty() ||
      !branch->clauses.empty()) {
    return SourceLocation::none();
  }
  const auto* last = branch->body.back()->if_is<python::ExprStmt>();
  if (last == nullptr || !folds_to_constant(*last->value, u.target())) return SourceLocation::none();
  // From 3.14 on, a folded operation such as 1 + 2 or -1 is placed at the expression's own range,
  // not the statement's. emit_body_end makes the same distinction and has to stay in step.
  if (at_least(u.target(), PythonVersion::Py314) &&
      (last->value->is<python::BinOp>() || last->value->is<python::UnaryOp>())) {
    return u.context->location_of(*last->value);
  }
  return u.context->location_of(*last);
}

// The NOP that keeps the line of a class body's last statement when it left no instruction
// of its own there.
CompileResult<void> emit_body_end(Compiler& u, python::StmtList body, uint64_t count_before) {
  if (body.empty()) return {};
  const python::Stmt& last = *body.back();
  const PythonVersion target = u.target();
  if (const auto* expression = last.if_is<python::ExprStmt>()) {
    const python::Expr& value = *expression->value;
    // A trailing constant gets its NOP whatever the instruction count says, so this case is
    // settled before the count is looked at.
    if (folds_to_constant(value, target)) {
      python::TextRange range = last.range;
      if (const auto* fstring = value.if_is<python::FString>()) {
        range = u.context->generator->fstring_parts_range(*fstring);
      } else if (at_least(target, PythonVersion::Py314) &&
                 (value.is<python::BinOp>() || value.is<python::UnaryOp>())) {
        range = value.range;
      }
      u.set_location(range);
      return u.emit(Opcode::NOP);
    }
  }
  // The epilogue already carries the line of the last statement here, so a NOP for it would be
  // redundant.
  if (epilogue_location(u, body).has_line()) return {};
  // The count spans everything compiled since the caller took count_before, not just the last
  // statement.
  if (u.assembler.instruction_count > count_before) return {};
  // Declarations produce no code and get no NOP either. The same holds for a bare annotation such
  // as x: int, tested next, while x: int = 1 has a value and does not match that test.
  if (last.is<python::Global>() || last.is<python::Nonlocal>()) return {};
  if (const auto* annotated = last.if_is<python::AnnAssign>()) {
    if (annotated->simple && annotated->value == nullptr) return {};
  }
  u.set_location(last.range);
  return u.emit(Opcode::NOP);
}

CompileResult<void> store_name(Compiler& u, std::string_view name) { return symbol::compile_name_op(u, name); }

// The class body from its prologue to its code object.
CompileResult<code_object::CodeObject> compile_class_unit(Compiler& u, const python::ClassDef& statement) {
  const PythonVersion target = u.target();
  CodeGenerator& generator = *u.context->generator;
  TULO_TRY(definition::emit_unit_prologue(u));
  // Caps the unsigned line number at the largest signed 32-bit value. The result serves both
  // __firstlineno__ and the position of the annotate function further down.
  uint32_t line = std::min(u.unit.first_line, kMaxLine);
  TULO_TRY(symbol::compile_name_load(u, "__name__"));
  TULO_TRY(store_name(u, "__module__"));
  const std::string qualname = u.unit.qualname;
  // Before 3.14 the second argument depends on nesting: a top-level class A has a qualified name
  // equal to its name and passes 2, whereas Outer.A passes 1.
  u.context->mark_string(qualname, at_least(target, PythonVersion::Py314) || qualname == u.unit.name ? 2 : 1);
  auto qualname_index = u.add_constant(constant::ConstantValue::str(qualname));
  if (!qualname_index) return Err(std::move(qualname_index).error());
  u.qualname_constant = qualname_index.value();
  TULO_TRY(u.emit(Opcode::LOAD_CONST, qualname_index.value()));
  TULO_TRY(store_name(u, "__qualname__"));
  // CPython has set __firstlineno__ since 3.13, so 3.12 is the one target that goes without it.
  if (target != PythonVersion::Py312) {
    TULO_TRY(emit_load_small_int(u, line));
    TULO_TRY(store_name(u, "__firstlineno__"));
  }
  // A class with type parameters, such as class A[T], closes over the variable .type_params of the
  // unit around it. Finding that name among the free variables is how the body learns it is
  // generic.
  bool generic = false;
  for (NameId id : u.free_names) generic = generic || id == scope::well_known::kDotTypeParams;
  if (generic) {
    TULO_TRY(symbol::compile_name_load(u, ".type_params"));
    TULO_TRY(store_name(u, "__type_params__"));
  }
  // Puts the live class namespace into the __classdict__ cell, through which nested annotation
  // scopes read class variables. It has to happen before the body runs, since functions created
  // there may capture the cell.
  if (has_cell(u, scope::well_known::kClassDict)) {
    TULO_TRY(u.emit(Opcode::LOAD_LOCALS));
    TULO_TRY(u.emit(Opcode::STORE_DEREF, *own_slot_of(u, scope::well_known::kClassDict)));
  }
  // The set starts empty and must exist before the first conditional annotation runs and adds its
  // index to it.
  if (has_cell(u, scope::well_known::kConditionalAnnotations)) {
    TULO_TRY(u.emit(Opcode::BUILD_SET, 0));
    auto slot = symbol::closure_variable_slot(u, scope::well_known::kConditionalAnnotations);
    if (!slot) return Err(std::move(slot).error());
    TULO_TRY(u.emit(Opcode::STORE_DEREF, slot.value()));
  }
  const bool future_annotations = (u.unit.flags & code_flags::kFutureAnnotations) != 0;
  // SETUP_ANNOTATIONS creates the __annotations__ dictionary that eager annotations are stored in.
  // From 3.14 on, annotations are evaluated lazily through __annotate_func__ instead, unless the
  // future import keeps them as strings.
  if ((!at_least(target, PythonVersion::Py314) || future_annotations) && body_has_annotations(statement.body)) {
    TULO_TRY(u.emit(Opcode::SETUP_ANNOTATIONS));
  }
  if (has_cell(u, scope::well_known::kConditionalAnnotations) && !future_annotations) {
    // The statement compiler adds the index of each conditional annotation that runs to the
    // class's set; it finds the index by the assignment's range.
    for (python::Stmt* statement_in_body : statement.body) {
      // An annotation directly in the body is not conditional and gets no key. For a: int followed
      // by "if c: b: int; d: int", the keys are the ranges of b and d, in that order. An
      // annotation in a finally block is pushed twice, as collect_simple_annotations lists it
      // twice.
      if (statement_in_body->is<python::AnnAssign>()) continue;
      std::vector<const python::AnnAssign*> nested;
      collect_simple_annotations(python::StmtList(&statement_in_body, 1), nested);
      for (const python::AnnAssign* assignment : nested) u.conditional_annotation_keys.push_back(assignment->range);
    }
  }
  python::StmtList body = statement.body;
  bool docstring_taken = false;
  if (const python::StringLiteral* literal = docstring_of(body)) {
    // From 3.13 on, CPython strips the common indentation from docstrings at compile time; 3.12
    // keeps the text as written.
    std::string text = target == PythonVersion::Py312 ? std::string(literal->value)
                                                      : definition::clean_docstring(literal->value);
    auto index = u.add_constant(constant::ConstantValue::str(std::move(text)));
    if (!index) return Err(std::move(index).error());
    u.set_location(literal->range);
    TULO_TRY(u.emit(Opcode::LOAD_CONST, index.value()));
    // CPython stores `__doc__` without a location.
    u.set_location(SourceLocation::none());
    TULO_TRY(store_name(u, "__doc__"));
    docstring_taken = true;
  }
  // The docstring is dropped so that it is not compiled again as an expression statement. A class
  // holding nothing else is left with an empty list, for which emit_body_end adds no NOP and
  // epilogue_location gives no position.
  python::StmtList rest = docstring_taken ? python::StmtList(body.begin() + 1, body.size() - 1) : body;
  // Taken after the prologue and the docstring, so their instructions do not pass for code of the
  // body's statements.
  uint64_t count_before = u.assembler.instruction_count;
  TULO_TRY(generator.compile_body(u, rest, false, docstring_taken));
  TULO_TRY(emit_body_end(u, rest, count_before));

  if (at_least(target, PythonVersion::Py314) && !future_annotations) {
    auto annotate = definition::compile_class_annotate(u, statement);
    if (!annotate) return Err(std::move(annotate).error());
    // An empty result means there is no annotate function to create, and __annotate_func__ is then
    // not stored.
    if (annotate.value()) {
      u.set_location(SourceLocation{line, line, 0, 0});
      TULO_TRY(emit_nested_function(u, std::move(*annotate.value())));
      TULO_TRY(store_name(u, "__annotate_func__"));
    }
  }
  u.set_location(epilogue_location(u, rest));
  if (target != PythonVersion::Py312) {
    constant::ConstantVector names;
    // Closes the record that compile_class_body opened under the same version test. The names
    // become __static_attributes__, the attributes that methods assign through self, so they can
    // be read only once the whole body is compiled. With no names, an empty tuple is still stored.
    for (std::string& name : u.context->leave_class_body()) names.push_back(constant::ConstantValue::str(std::move(name)));
    auto index = u.add_constant(constant::ConstantValue::tuple(std::move(names)));
    if (!index) return Err(std::move(index).error());
    TULO_TRY(u.emit(Opcode::LOAD_CONST, index.value()));
    TULO_TRY(store_name(u, "__static_attributes__"));
  }
  // Stores the cell itself, not its contents, so that type creation can find it in the namespace.
  if (has_cell(u, scope::well_known::kClassDict)) {
    TULO_TRY(emit_cell_load(u, *own_slot_of(u, scope::well_known::kClassDict)));
    TULO_TRY(store_name(u, "__classdictcell__"));
  }
  // When the body has a __class__ cell, as it does when a method uses super(), the cell is both
  // stored and returned. COPY makes two references: store_name consumes one and RETURN_VALUE the
  // other. Type creation later fills the cell with the new class.
  if (has_cell(u, scope::well_known::kClass)) {
    TULO_TRY(emit_cell_load(u, *own_slot_of(u, scope::well_known::kClass)));
    TULO_TRY(u.emit_with_effect(Opcode::COPY, 1, 1));
    TULO_TRY(store_name(u, "__classcell__"));
    TULO_TRY(u.emit(Opcode::RETURN_VALUE));
    // Passes false because RETURN_VALUE is already emitted. finish_unit consumes u, so nothing may
    // use the unit after this call.
    auto finished = finish_unit(std::move(u), false);
    if (!finished) return Err(std::move(finished).error());
    return std::move(finished.value().code);
  }
  auto finished = finish_unit(std::move(u), true);
  if (!finished) return Err(std::move(finished).error());
  return std::move(finished.value().code);
}

// The arguments of the class builder after the body function and the name: bases (and the
// generic base), keywords, and the call.
CompileResult<void> compile_class_call(Compiler& unit, const python::ClassDef& statement, bool generic,
                                       const SourceLocation& header) {
  const PythonVersion target = unit.target();
  CodeGenerator& generator = *unit.context->generator;
  // Both lists stay empty for a class without parentheses, and the call then passes just the body
  // function and the name, plus the generic base if there is one.
  python::ExprList bases;
  python::NodeList<python::Keyword*> keywords;
  if (statement.arguments != nullptr) {
    bases = statement.arguments->args;
    keywords = statement.arguments->keywords;
  }
  bool unpacking = false;
  for (const python::Expr* base : bases) unpacking = unpacking || base->is<python::Starred>();
  // A keyword without a name is a ** mapping, whose keys are unknown until run time, so the names
  // cannot go into a constant tuple.
  for (const python::Keyword* keyword : keywords) unpacking = unpacking || !keyword->arg.present();
  auto load_generic_base = [&]() -> CompileResult<void> {
    return symbol::compile_name_load(unit, ".generic_base");
  };
  // Each keyword counts twice, once for its name and once for its value. Ten bases with ten
  // keywords make 30 and stay in this form; an eleventh keyword makes 32 and moves to the
  // unpacking form. The function, the name and the generic base are not part of this sum.
  if (!unpacking && uint64_t{bases.size()} + 2 * uint64_t{keywords.size()} <= kCallStackLimit) {
    for (const python::Expr* base : bases) TULO_TRY(generator.compile_expression(unit, *base));
    if (generic) TULO_TRY(load_generic_base());
    for (const python::Keyword* keyword : keywords) TULO_TRY(generator.compile_expression(unit, *keyword->value));
    unit.set_location(header);
    // The 2 stands for the body function and the class name, already on the stack. For class A(B,
    // metaclass=M) the count is 2 + 1 + 0 + 1 = 4.
    auto count = checked_u32(2 + uint64_t{bases.size()} + (generic ? 1 : 0) + keywords.size(), "class argument count");
    if (!count) return Err(std::move(count).error());
    if (keywords.empty()) return unit.emit(Opcode::CALL, count.value());
    auto names = definition::note_interned_str_constants(unit, definition::keyword_name_constants(keywords.span()));
    if (!names) return Err(std::move(names).error());
    // In 3.12 KW_NAMES hands the names to the CALL that follows it, so the two must stay adjacent.
    // Later targets push the tuple of names on top of the values, where CALL_KW takes it.
    if (target == PythonVersion::Py312) {
      TULO_TRY(unit.emit(Opcode::KW_NAMES, names.value()));
      return unit.emit(Opcode::CALL, count.value());
    }
    TULO_TRY(unit.emit(Opcode::LOAD_CONST, names.value()));
    return unit.emit(Opcode::CALL_KW, count.value());
  }

  // The unpacking form: one tuple of positional arguments and one dictionary of keywords.
  uint64_t n = 2 + uint64_t{bases.size()} + (generic ? 1 : 0);
  bool starred = false;
  for (const python::Expr* base : bases) starred = starred || base->is<python::Starred>();
  // Reached without starred bases because of a ** mapping or too many keywords. BUILD_TUPLE also
  // takes in the function and the name below the bases: class A(B, **kw) gives n = 3.
  if (n <= kCallStackLimit && !starred) {
    for (const python::Expr* base : bases) TULO_TRY(generator.compile_expression(unit, *base));
    if (generic) TULO_TRY(load_generic_base());
    unit.set_location(header);
    TULO_TRY(unit.emit(Opcode::BUILD_TUPLE, static_cast<uint32_t>(n)));
  } else {
    bool list_built = false;
    uint32_t before = 0;
    auto build_list = [&](uint32_t count) -> CompileResult<void> {
      unit.set_location(header);
      list_built = true;
      return unit.emit(Opcode::BUILD_LIST, count);
    };
    // Past 30 items the list is started at once from the function and the name, so that the bases
    // are appended one by one and the stack stays shallow.
    if (n > kCallStackLimit) TULO_TRY(build_list(2));
    for (const python::Expr* base : bases) {
      // Bases ahead of the first star wait on the stack, and before counts them. For class A(B, C,
      // *D, E), B and C are pushed, BUILD_LIST takes 2 + 2 = 4 items, then D extends the list and
      // E is appended.
      if (!list_built) {
        if (!base->is<python::Starred>()) {
          TULO_TRY(generator.compile_expression(unit, *base));
          ++before;
          continue;
        }
        TULO_TRY(build_list(2 + before));
      }
      if (const auto* star = base->if_is<python::Starred>()) {
        TULO_TRY(generator.compile_expression(unit, *star->value));
        unit.set_location(header);
        TULO_TRY(unit.emit(Opcode::LIST_EXTEND, 1));
      } else {
        TULO_TRY(generator.compile_expression(unit, *base));
        unit.set_location(header);
        TULO_TRY(unit.emit(Opcode::LIST_APPEND, 1));
      }
    }
    if (!list_built) TULO_TRY(build_list(2 + before));
    // The generic base goes last here too, after anything the starred bases expand to, which
    // matches the order of the plain form.
    if (generic) {
      TULO_TRY(load_generic_base());
      unit.set_location(header);
      TULO_TRY(unit.emit(Opcode::LIST_APPEND, 1));
    }
    unit.set_location(header);
    // The stack effect is 0 because the intrinsic replaces the list with a tuple.
    TULO_TRY(unit.emit_with_effect(Opcode::CALL_INTRINSIC_1, definition::intrinsic::kListToTuple, 0));
  }
  bool dict_on_stack = false;
  size_t run_start = 0;
  // Turns the named keywords from run_start up to end into one dictionary, merging it if an
  // earlier one is on the stack. An empty run emits nothing, so two ** mappings in a row need no
  // special case.
  auto close_run = [&](size_t end) -> CompileResult<void> {
    if (end > run_start) {
      TULO_TRY(definition::compile_class_keywords(
          unit, std::span<python::Keyword* const>(keywords.begin() + run_start, end - run_start), header));
      if (dict_on_stack) TULO_TRY(unit.emit(Opcode::DICT_MERGE, 1));
      dict_on_stack = true;
    }
    return {};
  };
  // For metaclass=M, **a, x=1 the mapping at index 1 closes the run [0, 1), a is merged into that
  // dictionary, and run_start becomes 2. The close after the loop then merges x.
  for (size_t i = 0; i < keywords.size(); ++i) {
    if (keywords[i]->arg.present()) continue;
    TULO_TRY(close_run(i));
    unit.set_location(header);
    // A mapping that comes first is merged into a fresh dictionary, so the caller's own object is
    // not modified. DICT_MERGE raises an error on a duplicate key, as a call requires.
    if (!dict_on_stack) TULO_TRY(unit.emit(Opcode::BUILD_MAP, 0));
    dict_on_stack = true;
    TULO_TRY(generator.compile_expression(unit, *keywords[i]->value));
    unit.set_location(header);
    TULO_TRY(unit.emit(Opcode::DICT_MERGE, 1));
    run_start = i + 1;
  }
  TULO_TRY(close_run(keywords.size()));
  unit.set_location(header);
  // Any keyword at all leaves exactly one dictionary above the positional tuple, so testing the
  // list is enough to choose the operand.
  return unit.emit(Opcode::CALL_FUNCTION_EX, keywords.empty() ? 0 : 1);
}

}  // namespace

// Emits the whole class statement into the enclosing unit. With inside_type_params set, decorators
// are neither evaluated nor applied here, so the caller has to handle both. A missing scope or
// layout is returned as an internal error, before any builder code is emitted.
CompileResult<void> compile_class_body(Compiler& unit, const python::ClassDef& statement, bool inside_type_params) {
  const PythonVersion target = unit.target();
  if (!inside_type_params) {
    // Decorators are evaluated in source order ahead of everything else and stay on the stack
    // below the class until apply_decorators calls them.
    for (const python::Decorator* decorator : statement.decorator_list) {
      TULO_TRY(unit.context->generator->compile_expression(unit, *decorator->expression));
    }
  }
  const scope::ModuleAnalysis& analysis = unit.analysis();
  ScopeId scope = analysis.child_scope(unit.scope_id, scope::kChildClassTag, statement.range.start, statement.range.end);
  if (scope == scope::kNoScope) {
    return Err(CompileError::internal(str_cat("missing scope plan for nested class `", statement.name.text, "`")));
  }
  if (analysis.scope(scope).kind.tag() != scope::ScopeKindTag::Class) {
    return Err(CompileError::internal("class scope has no plan"));
  }
  auto layout = layout_unit_of(*unit.context, statement, scope::BlockRole::Class,
                               str_cat("nested class `", statement.name.text, "`"));
  if (!layout) return Err(std::move(layout).error());
  std::string qualname = unit.pending_qualname ? *unit.pending_qualname : analysis.unit(layout.value()).qualname;
  CompilerBox body = enter_class_unit(unit, statement, layout.value(), scope, std::move(qualname));
  // Finds where the enclosing unit keeps each variable the body closes over. The names are read
  // here because compile_class_unit consumes the body unit.
  auto slots = symbol::closure_slots(unit, body->free_names);
  if (!slots) return Err(std::move(slots).error());
  bool generic = false;
  for (NameId id : body->free_names) generic = generic || id == scope::well_known::kDotTypeParams;
  if (target != PythonVersion::Py312) unit.context->enter_class_body();
  auto code = compile_class_unit(*body, statement);
  if (!code) return Err(std::move(code).error());

  const SourceLocation header = definition::definition_header_location(unit, statement);
  unit.set_location(header);
  // The call convention differs: 3.12 wants the NULL below the callable, later targets want it
  // above.
  if (target == PythonVersion::Py312) {
    TULO_TRY(unit.emit(Opcode::PUSH_NULL));
    TULO_TRY(unit.emit(Opcode::LOAD_BUILD_CLASS));
  } else {
    TULO_TRY(unit.emit(Opcode::LOAD_BUILD_CLASS));
    TULO_TRY(unit.emit(Opcode::PUSH_NULL));
  }
  TULO_TRY(emit_function_object(unit, std::move(code.value()), slots.value()));
  unit.context->mark_string(statement.name.text, 2);
  TULO_TRY(emit_load_str(unit, std::string(statement.name.text)));
  // Subscripts Generic with the type parameters and parks the result in .generic_base. It is
  // computed before the explicit bases but passed after them, so it cannot simply stay on the
  // stack.
  if (generic) {
    TULO_TRY(symbol::compile_name_load(unit, ".type_params"));
    TULO_TRY(unit.emit_with_effect(Opcode::CALL_INTRINSIC_1, definition::intrinsic::kSubscriptGeneric, 0));
    TULO_TRY(symbol::compile_name_op(unit, ".generic_base"));
  }
  TULO_TRY(compile_class_call(unit, statement, generic, header));
  if (!inside_type_params) TULO_TRY(apply_decorators(unit, statement.decorator_list));
  unit.set_location(header);
  // With a pending qualified name the class object is left on the stack and not bound to its name,
  // so the caller must consume it.
  if (unit.pending_qualname) return {};
  return symbol::compile_name_op(unit, statement.name.text);
}

}  // namespace tulo::compiler::orchestration
