// Comprehensions and generator expressions. List, set and dict comprehensions are inlined into
// the enclosing unit (3.12+) where scope analysis says so: their names are isolated by saving
// the outer values on the stack (LOAD_FAST_AND_CLEAR) and restoring them afterwards, also when
// an exception leaves the comprehension. Generator expressions, and comprehensions that are not
// inlined, get a unit of their own that receives the outermost iterator as its argument.
#include "common/stack_guard.h"
#include "compiler/expression/expression.h"
#include "target/changes.h"

namespace tulo::compiler::codegen::expressions {

namespace {

using scope::SymbolScope;

enum class CompKind { List, Set, Dict, Generator };

struct ComprehensionParts {
  CompKind kind;
  const char* name;
  python::NodeList<python::Comprehension*> generators;
  const python::Expr* element;  // the key of a dict comprehension (null for `**mapping`)
  const python::Expr* value;    // the value of a dict comprehension
};

ComprehensionParts parts_of(const python::Expr& e) {
  switch (e.kind) {
    case python::NodeKind::ListComp: {
      const auto& n = e.as<python::ListComp>();
      return {CompKind::List, "<listcomp>", n.generators, n.elt, nullptr};
    }
    case python::NodeKind::SetComp: {
      const auto& n = e.as<python::SetComp>();
      return {CompKind::Set, "<setcomp>", n.generators, n.elt, nullptr};
    }
    case python::NodeKind::DictComp: {
      const auto& n = e.as<python::DictComp>();
      return {CompKind::Dict, "<dictcomp>", n.generators, n.key, n.value};
    }
    default: {
      const auto& n = e.as<python::GeneratorExp>();
      return {CompKind::Generator, "<genexpr>", n.generators, n.elt, nullptr};
    }
  }
}

// What compiling an inlined comprehension changed in the enclosing unit, to undo afterwards.
struct InlinedState {
  std::vector<std::string> pushed_locals;
  std::vector<std::pair<std::string, std::optional<SymbolScope>>> saved_scopes;  // previous overrides
  std::vector<std::string> fast_hidden;
  bool saved_in_inlined = false;
  LabelId cleanup;
  LabelId end;
};

class ComprehensionCompiler {
 public:
  ComprehensionCompiler(Codegen& c, const python::Expr& e)
      : c_(c), e_(e), parts_(parts_of(e)), location_(expression_location(c, e)) {}

  CompileResult<void> compile();

 private:
  CompileResult<void> push_inlined_state(const scope::Block& comprehension, InlinedState& state);
  CompileResult<void> pop_inlined_state(InlinedState& state);
  void restore_locals(const InlinedState& state);
  // `iter_on_stack`: the iterable (or, `iterator_ready`, its iterator) is on the stack already.
  CompileResult<void> generator(uint32_t index, int depth, bool iter_on_stack, bool iterator_ready = false);
  CompileResult<void> sync_generator(uint32_t index, int depth, bool iter_on_stack, bool iterator_ready);
  CompileResult<void> async_generator(uint32_t index, int depth, bool iter_on_stack, bool iterator_ready);
  CompileResult<void> element(int depth, Location& element_location);
  CompileResult<void> unpacked_element(const python::Starred& starred, int depth, const Location& location);
  CompileResult<void> visit_outermost_iter();
  void add_get_iter(const python::Comprehension& generator);

  void hoist_outermost_iterator();
  Location iter_location(const python::Comprehension& generator) const;
  int loop_depth() const { return target::comprehension_loop_depth_two(c_.target()) ? 2 : 1; }

  Codegen& c_;
  const python::Expr& e_;
  ComprehensionParts parts_;
  Location location_;
};

CompileResult<void> ComprehensionCompiler::visit_outermost_iter() {
  const python::Comprehension& outermost = *parts_.generators[0];
  TULO_CHECK_OK(visit_iterable(c_, *outermost.iter));
  // From 3.15 the comprehension's own code turns the iterable into an iterator.
  if (target::gets_iterator_inside_comprehension(c_.target())) return Ok();
  c_.addop(outermost.is_async ? Opcode::GET_AITER : Opcode::GET_ITER, iter_location(outermost));
  return Ok();
}

void ComprehensionCompiler::add_get_iter(const python::Comprehension& generator) {
  if (target::get_iter_takes_oparg(c_.target())) {
    c_.addop_i(Opcode::GET_ITER, 0, c_.loc(*generator.iter));
  } else {
    c_.addop(Opcode::GET_ITER, iter_location(generator));
  }
}

// The loop's own instructions are placed at the iterable. (3.12.1 placed them at the whole
// comprehension; 3.12.7 and the later 3.12 releases do as 3.13.)
Location ComprehensionCompiler::iter_location(const python::Comprehension& generator) const {
  return c_.loc(*generator.iter);
}

// 3.15: a generator expression turns its argument into an iterator when it is called, before
// the generator is created (so that a non-iterable fails at once).
void ComprehensionCompiler::hoist_outermost_iterator() {
  InstructionSequence& sequence = c_.unit().sequence;
  size_t position = 0;
  for (size_t i = 0; i < sequence.size() && i < 4; ++i) {
    if (sequence.instructions()[i].opcode == Opcode::RETURN_GENERATOR) {
      position = i;
      break;
    }
  }
  const python::Comprehension& outermost = *parts_.generators[0];
  const Location iter_location = c_.loc(*outermost.iter);
  sequence.insert(position, Opcode::RESUME, 4, Location::none());
  sequence.insert(position + 1, Opcode::LOAD_FAST, 0, iter_location);
  if (outermost.is_async) {
    sequence.insert(position + 2, Opcode::GET_AITER, 0, iter_location);
  } else {
    sequence.insert(position + 2, Opcode::GET_ITER, 0, iter_location);
  }
}

CompileResult<void> ComprehensionCompiler::compile() {
  const scope::BlockId block_id = c_.analysis().symbols.find(&e_, scope::BlockRole::Comprehension);
  if (block_id == scope::kNoBlock) return Err(CompileError::internal("comprehension without a scope"));
  const scope::Block& block = c_.analysis().symbols.block(block_id);
  const bool inlined = block.comp_inlined;
  const bool is_async_generator = block.coroutine;
  const bool is_generator = parts_.kind == CompKind::Generator;

  InlinedState state;
  if (inlined) {
    TULO_CHECK_OK(visit_outermost_iter());
    TULO_CHECK_OK(push_inlined_state(block, state));
  } else {
    TULO_CHECK_OK(c_.enter_scope(parts_.name, UnitType::Comprehension, e_, scope::BlockRole::Comprehension,
                                 location_.lineno));
  }
  if (!is_generator) {
    Opcode build = Opcode::BUILD_LIST;
    if (parts_.kind == CompKind::Set) build = Opcode::BUILD_SET;
    if (parts_.kind == CompKind::Dict) build = Opcode::BUILD_MAP;
    c_.addop_i(build, 0, location_);
    if (inlined) c_.addop_i(Opcode::SWAP, 2, location_);
  }
  // 3.15 generator expressions take the iterator before they start (below).
  const bool hoisted = is_generator && target::hoists_outermost_iterable_of_generators(c_.target());
  TULO_CHECK_OK(generator(0, 0, inlined || hoisted, hoisted));
  if (inlined) return pop_inlined_state(state);

  if (!is_generator) c_.addop(Opcode::RETURN_VALUE, location_);
  if (is_generator) c_.wrap_in_stopiteration_handler();
  if (hoisted) hoist_outermost_iterator();
  TULO_TRY(auto code, c_.exit_scope(true));
  TULO_CHECK_OK(c_.make_closure(std::move(code), 0, location_));
  TULO_CHECK_OK(visit_outermost_iter());
  c_.addop_i(Opcode::CALL, 0, location_);
  if (is_async_generator && !is_generator) {
    c_.addop_i(Opcode::GET_AWAITABLE, 0, location_);
    if (target::send_pushes_null(c_.target())) c_.addop(Opcode::PUSH_NULL, location_);
    TULO_CHECK_OK(c_.addop_load_none(location_));
    add_yield_from(c_, location_, true);
  }
  return Ok();
}

CompileResult<void> ComprehensionCompiler::push_inlined_state(const scope::Block& comprehension, InlinedState& state) {
  Unit& u = c_.unit();
  const scope::Block& outer = c_.symbols();
  const bool in_class_block = outer.kind == scope::BlockKind::Class && !u.in_inlined_comprehension;
  state.saved_in_inlined = u.in_inlined_comprehension;
  u.in_inlined_comprehension = true;
  const scope::NameInterner& interner = c_.analysis().interner;
  for (const auto& [id, symbol] : comprehension.symbols) {
    const std::string name(interner.name(id));
    const SymbolScope scope = symbol.scope;
    const SymbolScope outer_scope = c_.scope_of(name);
    const bool bound_here = scope::binds_in_comprehension(symbol);
    const bool saved = scope::saved_by_comprehension(symbol, in_class_block, c_.target());
    if (bound_here || in_class_block) {
      if (!outer.function_like()) {
        // Module and class bodies: the name is a fast local while the comprehension runs.
        auto it = u.fast_hidden.find(name);
        if (it == u.fast_hidden.end() || !it->second) {
          u.fast_hidden[name] = true;
          state.fast_hidden.push_back(name);
        }
      }
    }
    if (scope::comprehension_scope_shows(scope, outer_scope, in_class_block)) {
      // The name has another scope inside: use the comprehension's while it is compiled.
      std::optional<SymbolScope> previous;
      if (auto it = u.scope_overrides.find(name); it != u.scope_overrides.end()) previous = it->second;
      state.saved_scopes.emplace_back(name, previous);
      u.scope_overrides[name] = scope;
    }
    if (saved) {
      // Save the outer value (possibly unbound), or the outer cell itself.
      c_.addop_i(Opcode::LOAD_FAST_AND_CLEAR, u.varnames.add(name), location_);
      if (scope == SymbolScope::Cell) {
        // The outer free variable's cell is replaced (its index counts after the cells). From
        // 3.14 a class body sees the name with the comprehension's scope by now, so the new cell
        // goes to the name's own slot.
        const bool replaces_free = outer_scope == SymbolScope::Free &&
                                   !(in_class_block && target::class_comprehensions_keep_own_scope(c_.target()));
        const uint32_t index = replaces_free
                                   ? static_cast<uint32_t>(u.cellvars.size()) + *u.freevars.find(name)
                                   : c_.deref_index(name);
        c_.addop_i(Opcode::MAKE_CELL, index, location_);
      }
      state.pushed_locals.push_back(name);
    }
  }
  if (!state.pushed_locals.empty()) {
    // The outermost iterator goes back on top; a virtual try/finally restores the saved values
    // when the comprehension raises.
    c_.addop_i(Opcode::SWAP, static_cast<int64_t>(state.pushed_locals.size()) + 1, location_);
    state.cleanup = c_.new_label();
    state.end = c_.new_label();
    c_.addop_jump(Opcode::SETUP_FINALLY, state.cleanup, location_);
  }
  return Ok();
}

void ComprehensionCompiler::restore_locals(const InlinedState& state) {
  Unit& u = c_.unit();
  const auto count = static_cast<int64_t>(state.pushed_locals.size());
  c_.addop_i(Opcode::SWAP, count + 1, location_);
  for (auto it = state.pushed_locals.rbegin(); it != state.pushed_locals.rend(); ++it) {
    c_.addop_i(Opcode::STORE_FAST_MAYBE_NULL, u.varnames.add(*it), location_);
  }
}

CompileResult<void> ComprehensionCompiler::pop_inlined_state(InlinedState& state) {
  Unit& u = c_.unit();
  u.in_inlined_comprehension = state.saved_in_inlined;
  for (auto it = state.saved_scopes.rbegin(); it != state.saved_scopes.rend(); ++it) {
    if (it->second) {
      u.scope_overrides[it->first] = *it->second;
    } else {
      u.scope_overrides.erase(it->first);
    }
  }
  if (!state.pushed_locals.empty()) {
    c_.addop(Opcode::POP_BLOCK, Location::none());
    c_.addop_jump(target::jumps_forward_without_interrupt(c_.target()) ? Opcode::JUMP_NO_INTERRUPT : Opcode::JUMP,
                  state.end, Location::none());
    // An exception inside: drop the unfinished result (under the exception), restore, re-raise.
    c_.use_label(state.cleanup);
    c_.addop_i(Opcode::SWAP, 2, Location::none());
    c_.addop(Opcode::POP_TOP, Location::none());
    restore_locals(state);
    c_.addop_i(Opcode::RERAISE, 0, Location::none());
    c_.use_label(state.end);
    restore_locals(state);
  }
  // The names stay marked (false): they were fast locals for a while.
  for (const std::string& name : state.fast_hidden) u.fast_hidden[name] = false;
  return Ok();
}

CompileResult<void> ComprehensionCompiler::generator(uint32_t index, int depth, bool iter_on_stack,
                                                    bool iterator_ready) {
  if (parts_.generators[index]->is_async) return async_generator(index, depth, iter_on_stack, iterator_ready);
  return sync_generator(index, depth, iter_on_stack, iterator_ready);
}

CompileResult<void> ComprehensionCompiler::element(int depth, Location& element_location) {
  const python::Expr& elt = *(parts_.kind == CompKind::Dict && parts_.element == nullptr ? parts_.value : parts_.element);
  element_location = c_.loc(elt);
  if (const auto* starred = elt.if_is<python::Starred>()) return unpacked_element(*starred, depth, element_location);
  if (parts_.kind == CompKind::Dict && parts_.element == nullptr) {
    // 3.15: `{**mapping for ...}`.
    TULO_CHECK_OK(c_.visit_expr(elt));
    c_.addop_i(Opcode::DICT_UPDATE, depth + 1, element_location);
    return Ok();
  }
  switch (parts_.kind) {
    case CompKind::Generator:
      TULO_CHECK_OK(c_.visit_expr(elt));
      add_yield(c_, element_location);
      c_.addop(Opcode::POP_TOP, element_location);
      return Ok();
    case CompKind::List:
      TULO_CHECK_OK(c_.visit_expr(elt));
      c_.addop_i(Opcode::LIST_APPEND, depth + 1, element_location);
      return Ok();
    case CompKind::Set:
      TULO_CHECK_OK(c_.visit_expr(elt));
      c_.addop_i(Opcode::SET_ADD, depth + 1, element_location);
      return Ok();
    case CompKind::Dict: {
      // The key is evaluated before the value.
      TULO_CHECK_OK(c_.visit_expr(*parts_.element));
      TULO_CHECK_OK(c_.visit_expr(*parts_.value));
      const Location value_location = c_.loc(*parts_.value);
      element_location = Location{element_location.lineno, value_location.end_lineno, element_location.col_offset,
                                  value_location.end_col_offset};
      c_.addop_i(Opcode::MAP_ADD, depth + 1, element_location);
      return Ok();
    }
  }
  return Ok();
}

// 3.15: `[*x for ...]`, `{*x for ...}` extend the result; `(*x for ...)` yields each item.
CompileResult<void> ComprehensionCompiler::unpacked_element(const python::Starred& starred, int depth,
                                                           const Location& location) {
  TULO_CHECK_OK(c_.visit_expr(*starred.value));
  switch (parts_.kind) {
    case CompKind::List: c_.addop_i(Opcode::LIST_EXTEND, depth + 1, location); return Ok();
    case CompKind::Set: c_.addop_i(Opcode::SET_UPDATE, depth + 1, location); return Ok();
    case CompKind::Dict: break;
    case CompKind::Generator: {
      const LabelId loop = c_.new_label();
      const LabelId end = c_.new_label();
      c_.addop_i(Opcode::GET_ITER, 0, location);
      c_.use_label(loop);
      c_.addop_jump(Opcode::FOR_ITER, end, location);
      add_yield(c_, location);
      c_.addop(Opcode::POP_TOP, location);
      c_.addop_jump(Opcode::JUMP, loop, Location::none());
      c_.use_label(end);
      c_.addop(Opcode::END_FOR, Location::none());
      c_.addop(Opcode::POP_ITER, Location::none());
      return Ok();
    }
  }
  return Err(CompileError::internal("starred element in a dict comprehension"));
}

CompileResult<void> ComprehensionCompiler::sync_generator(uint32_t index, int depth, bool iter_on_stack,
                                                         bool iterator_ready) {
  check_stack();
  const python::Comprehension& gen = *parts_.generators[index];
  const PythonVersion target = c_.target();
  bool loops = true;
  if (!iter_on_stack) {
    if (index == 0) {
      // The outermost iterator is the unit's argument.
      c_.addop_i(Opcode::LOAD_FAST, 0, location_);
    } else {
      // `for y in [f(x)]` assigns without a loop.
      python::ExprList elements;
      bool literal = false;
      if (!is_constant(c_, *gen.iter)) {
        if (const auto* list = gen.iter->if_is<python::List>()) {
          elements = list->elts;
          // Before 3.14 a list of constants is a constant tuple by now.
          literal = target::folds_constants_in_flow_graph(c_.target()) || elements.size() != 1 ||
                    !is_constant(c_, *elements[0]);
        } else if (const auto* tuple = gen.iter->if_is<python::Tuple>()) {
          elements = tuple->elts;
          literal = true;
        }
      }
      if (literal && elements.size() == 1 && !elements[0]->is<python::Starred>()) {
        TULO_CHECK_OK(c_.visit_expr(*elements[0]));
        loops = false;
      } else {
        TULO_CHECK_OK(visit_iterable(c_, *gen.iter));
        if (!target::gets_iterator_inside_comprehension(target)) add_get_iter(gen);
      }
    }
  }
  // 3.13 and 3.15 get the iterator right before the loop (3.13 even when it is one already).
  if (loops && (target::repeats_get_iter_before_comprehension_loop(target) ||
                (target::gets_iterator_inside_comprehension(target) && !iterator_ready))) {
    add_get_iter(gen);
  }
  const LabelId start = c_.new_label();
  const LabelId if_cleanup = c_.new_label();
  const LabelId anchor = c_.new_label();
  if (loops) {
    depth += loop_depth();
    c_.use_label(start);
    c_.addop_jump(Opcode::FOR_ITER, anchor, iter_location(gen));
  }
  TULO_CHECK_OK(compile_store(c_, *gen.target));
  for (const python::Expr* test : gen.ifs) TULO_CHECK_OK(c_.jump_if(location_, *test, if_cleanup, false));
  Location element_location = location_;
  if (index + 1 < parts_.generators.size()) {
    TULO_CHECK_OK(generator(index + 1, depth, false));
    const python::Expr& elt =
        *(parts_.kind == CompKind::Dict && parts_.element == nullptr ? parts_.value : parts_.element);
    element_location = c_.loc(elt);
  } else {
    TULO_CHECK_OK(element(depth, element_location));
  }
  c_.use_label(if_cleanup);
  if (loops) {
    c_.addop_jump(Opcode::JUMP, start, element_location);
    c_.use_label(anchor);
    c_.addop(Opcode::END_FOR, Location::none());
    if (target::pops_iterator_with_pop_iter(c_.target())) {
      c_.addop(Opcode::POP_ITER, Location::none());
    } else if (target::pops_after_end_for(c_.target())) {
      c_.addop(Opcode::POP_TOP, Location::none());
    }
  }
  return Ok();
}

CompileResult<void> ComprehensionCompiler::async_generator(uint32_t index, int depth, bool iter_on_stack,
                                                          bool iterator_ready) {
  check_stack();
  const python::Comprehension& gen = *parts_.generators[index];
  const LabelId start = c_.new_label();
  const LabelId except = c_.new_label();
  const LabelId if_cleanup = c_.new_label();
  if (!iter_on_stack) {
    if (index == 0) {
      c_.addop_i(Opcode::LOAD_FAST, 0, location_);
    } else {
      TULO_CHECK_OK(visit_iterable(c_, *gen.iter));
      c_.addop(Opcode::GET_AITER, c_.loc(*gen.iter));
    }
  }
  if (target::gets_iterator_inside_comprehension(c_.target()) && (iter_on_stack || index == 0) && !iterator_ready) {
    c_.addop(Opcode::GET_AITER, c_.loc(*gen.iter));
  }
  c_.use_label(start);
  // The runtime pushes a block here.
  TULO_CHECK_OK(c_.push_frame(c_.loc(*gen.iter), FrameKind::AsyncComprehensionGenerator, start, LabelId{}));
  c_.addop_jump(Opcode::SETUP_FINALLY, except, location_);
  c_.addop(Opcode::GET_ANEXT, location_);
  if (target::send_pushes_null(c_.target())) c_.addop(Opcode::PUSH_NULL, location_);
  TULO_CHECK_OK(c_.addop_load_none(location_));
  const LabelId send = add_yield_from(c_, location_, true);
  c_.addop(Opcode::POP_BLOCK, location_);
  TULO_CHECK_OK(compile_store(c_, *gen.target));
  for (const python::Expr* test : gen.ifs) TULO_CHECK_OK(c_.jump_if(location_, *test, if_cleanup, false));
  depth += 1;
  Location element_location = location_;
  if (index + 1 < parts_.generators.size()) {
    TULO_CHECK_OK(generator(index + 1, depth, false));
    const python::Expr& elt =
        *(parts_.kind == CompKind::Dict && parts_.element == nullptr ? parts_.value : parts_.element);
    element_location = c_.loc(elt);
  } else {
    TULO_CHECK_OK(element(depth, element_location));
  }
  c_.use_label(if_cleanup);
  c_.addop_jump(Opcode::JUMP, start, element_location);
  c_.pop_frame(FrameKind::AsyncComprehensionGenerator, start);
  c_.use_label(except);
  // From 3.14 END_ASYNC_FOR names the SEND it ends.
  if (target::end_async_for_names_its_send(c_.target())) {
    c_.addop_jump(Opcode::END_ASYNC_FOR, send, location_);
  } else {
    c_.addop(Opcode::END_ASYNC_FOR, location_);
  }
  return Ok();
}

}  // namespace

CompileResult<void> compile_comprehension(Codegen& c, const python::Expr& e) {
  return ComprehensionCompiler(c, e).compile();
}

}  // namespace tulo::compiler::codegen::expressions
