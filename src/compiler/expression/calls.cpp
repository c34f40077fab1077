// Calls: method calls through LOAD_ATTR's method form (and LOAD_SUPER_ATTR's), plain calls with
// their NULL slot, the argument passing of CPython's call helper (positional, keyword, `*` and
// `**` arguments), and from 3.14 the inlined `all`/`any`/`tuple` (3.15: also `list`/`set`) of
// a generator expression.
#include "compiler/expression/expression.h"
#include "target/changes.h"

namespace tulo::compiler::codegen::expressions {

namespace {

bool has_starred(python::ExprList elements) {
  for (const python::Expr* element : elements) {
    if (element->is<python::Starred>()) return true;
  }
  return false;
}

bool has_double_star(python::NodeList<python::Keyword*> keywords) {
  for (const python::Keyword* keyword : keywords) {
    if (!keyword->arg.present()) return true;
  }
  return false;
}

// The tuple of keyword names of a call without `**`.
ConstantValue keyword_names(python::NodeList<python::Keyword*> keywords, uint32_t begin, uint32_t end) {
  constant::ConstantVector names;
  names.reserve(end - begin);
  for (uint32_t i = begin; i < end; ++i) names.push_back(ConstantValue::str(std::string(keywords[i]->arg.text)));
  return ConstantValue::tuple(std::move(names));
}

// KW_NAMES (3.12) or the names' LOAD_CONST (3.13+) before the call instruction.
CompileResult<void> call_simple_kw_helper(Codegen& c, const Location& location,
                                          python::NodeList<python::Keyword*> keywords) {
  ConstantValue names = keyword_names(keywords, 0, keywords.size());
  if (target::calls_keywords_with_call_kw(c.target())) return c.addop_load_identifiers(std::move(names), location);
  TULO_TRY(const uint32_t index, c.add_identifier_const(std::move(names)));
  c.addop_i(Opcode::KW_NAMES, index, location);
  return Ok();
}

// The instruction that calls with `count` arguments, the keyword names already loaded.
void add_call(Codegen& c, const Location& location, int count, bool has_keywords) {
  if (has_keywords && target::calls_keywords_with_call_kw(c.target())) {
    c.addop_i(Opcode::CALL_KW, count, location);
  } else {
    c.addop_i(Opcode::CALL, count, location);
  }
}

CompileResult<void> visit_keywords(Codegen& c, python::NodeList<python::Keyword*> keywords, uint32_t begin,
                                   uint32_t end) {
  for (uint32_t i = begin; i < end; ++i) TULO_CHECK_OK(c.visit_expr(*keywords[i]->value));
  return Ok();
}

// A run of named keyword arguments as one dict (CPython's compiler_subkwargs).
CompileResult<void> subkwargs(Codegen& c, const Location& location, python::NodeList<python::Keyword*> keywords,
                              uint32_t begin, uint32_t end) {
  const uint32_t n = end - begin;
  const bool big = n * 2 > kStackUseGuideline;
  if (n > 1 && !big && !target::drops_build_const_key_map(c.target())) {
    TULO_CHECK_OK(visit_keywords(c, keywords, begin, end));
    TULO_CHECK_OK(c.addop_load_identifiers(keyword_names(keywords, begin, end), location));
    c.addop_i(Opcode::BUILD_CONST_KEY_MAP, n, location);
    return Ok();
  }
  if (big) c.addop_i(Opcode::BUILD_MAP, 0, Location::none());
  for (uint32_t i = begin; i < end; ++i) {
    TULO_CHECK_OK(c.addop_load_identifiers(ConstantValue::str(std::string(keywords[i]->arg.text)), location));
    TULO_CHECK_OK(c.visit_expr(*keywords[i]->value));
    if (big) c.addop_i(Opcode::MAP_ADD, 1, Location::none());
  }
  if (!big) c.addop_i(Opcode::BUILD_MAP, n, location);
  return Ok();
}

// Whether the module binds `name` by an import (CPython then never takes `name.attr(...)` for a
// method call).
bool is_import_originated(Codegen& c, const python::Expr& e) {
  const auto* name = e.if_is<python::Name>();
  if (name == nullptr) return false;
  const scope::ModuleAnalysis& analysis = c.analysis();
  scope::NameId id = analysis.symbols.name_id(*name);
  if (id == scope::kNoName) id = analysis.interner.lookup(name->id);
  if (id == scope::kNoName) return false;
  const scope::Symbol* symbol = analysis.symbols.block(analysis.symbols.module_block()).find(id);
  if (symbol == nullptr || (symbol->flags & scope::symbol_flag::kDefImport) == 0) return false;
  // An inlined comprehension at module level that gives the name another scope replaces the
  // module's entry (and its import flag) while it is compiled, and so for the lambdas and
  // generator expressions compiled inside it too. (3.12.1 still saw the import; 3.12.7 and
  // later 3.12 releases do as 3.13.) The module's name is looked up unmangled: no class is
  // around a module-level comprehension.
  return !c.unit_at(0).scope_overrides.contains(name->id);
}

// `obj.name(args)` without `*`/`**` arguments: LOAD_ATTR with the method bit, then a plain call.
CompileResult<bool> maybe_optimize_method_call(Codegen& c, const python::Call& e) {
  const auto* method = e.func->if_is<python::Attribute>();
  if (method == nullptr || method->ctx != python::ExprContext::Load) return false;
  if (is_import_originated(c, *method->value)) return false;
  const python::ExprList args = e.arguments->args;
  const python::NodeList<python::Keyword*> keywords = e.arguments->keywords;
  const int argsl = static_cast<int>(args.size());
  const int kwdsl = static_cast<int>(keywords.size());
  if (argsl + kwdsl + (kwdsl != 0 ? 1 : 0) >= kStackUseGuideline) return false;
  if (has_starred(args) || has_double_star(keywords)) return false;

  const Location own = c.loc(*method);
  Location location = own;
  if (can_optimize_super_call(c, *method)) {
    const auto& call = method->value->as<python::Call>();
    TULO_CHECK_OK(load_args_for_super(c, call));
    const Opcode opcode = call.arguments->args.empty() ? Opcode::LOAD_ZERO_SUPER_METHOD : Opcode::LOAD_SUPER_METHOD;
    c.addop_name(opcode, method->attr.text, location);
    location = attribute_location(*method, own, location);
    c.addop(Opcode::NOP, location);
  } else {
    TULO_CHECK_OK(c.visit_expr(*method->value));
    location = attribute_location(*method, own, location);
    c.addop_name(Opcode::LOAD_METHOD, method->attr.text, location);
  }
  for (const python::Expr* arg : args) TULO_CHECK_OK(c.visit_expr(*arg));
  if (kwdsl != 0) {
    TULO_CHECK_OK(visit_keywords(c, keywords, 0, keywords.size()));
    TULO_CHECK_OK(call_simple_kw_helper(c, location, keywords));
  }
  add_call(c, attribute_location(*method, own, c.loc(e)), argsl + kwdsl, kwdsl != 0);
  return true;
}

// 3.14+: `all(genexp)`, `any(genexp)` and `tuple(genexp)` (3.15: also `list` and `set`) run the
// generator in place when the name is still the builtin at run time. The callable is on the
// stack; `end`, made here when the call is one of these, follows the normal call (a label no
// jump targets makes no block in these targets: other calls have none).
CompileResult<bool> maybe_optimize_function_call(Codegen& c, const python::Call& e, LabelId& end) {
  const auto* func = e.func->if_is<python::Name>();
  const python::ExprList args = e.arguments->args;
  if (func == nullptr || args.size() != 1 || !e.arguments->keywords.empty() || !args[0]->is<python::GeneratorExp>()) {
    return false;
  }
  // An asynchronous generator expression cannot be run by FOR_ITER.
  const scope::BlockId block = c.analysis().symbols.find(args[0], scope::BlockRole::Comprehension);
  if (block != scope::kNoBlock && c.analysis().symbols.block(block).coroutine) return false;
  enum class Builtin { All, Any, Tuple, List, Set };
  Builtin builtin;
  int common_constant;
  const bool py315 = target::inlines_list_and_set_calls(c.target());
  if (func->id == "all") {
    builtin = Builtin::All;
    common_constant = 3;
  } else if (func->id == "any") {
    builtin = Builtin::Any;
    common_constant = 4;
  } else if (func->id == "tuple") {
    builtin = Builtin::Tuple;
    common_constant = 2;
  } else if (py315 && func->id == "list") {
    builtin = Builtin::List;
    common_constant = 5;
  } else if (py315 && func->id == "set") {
    builtin = Builtin::Set;
    common_constant = 6;
  } else {
    return false;
  }
  const Location location = c.loc(*func);
  end = c.new_label();
  const LabelId skip = c.new_label();
  c.addop_i(Opcode::COPY, 1, location);
  c.addop_i(Opcode::LOAD_COMMON_CONSTANT, common_constant, location);
  add_compare(c, python::CmpOp::Is, location);
  c.addop_jump(Opcode::POP_JUMP_IF_FALSE, skip, location);
  c.addop(Opcode::POP_TOP, location);
  const bool collects = builtin == Builtin::Tuple || builtin == Builtin::List || builtin == Builtin::Set;
  if (collects) c.addop_i(builtin == Builtin::Set ? Opcode::BUILD_SET : Opcode::BUILD_LIST, 0, location);
  TULO_CHECK_OK(c.visit_expr(*args[0]));
  const LabelId loop = c.new_label();
  const LabelId cleanup = c.new_label();
  if (py315) c.addop(Opcode::PUSH_NULL, location);
  c.use_label(loop);
  c.addop_jump(Opcode::FOR_ITER, cleanup, location);
  if (collects) {
    c.addop_i(builtin == Builtin::Set ? Opcode::SET_ADD : Opcode::LIST_APPEND, py315 ? 3 : 2, location);
    c.addop_jump(Opcode::JUMP, loop, location);
  } else {
    c.addop(Opcode::TO_BOOL, location);
    c.addop_jump(builtin == Builtin::All ? Opcode::POP_JUMP_IF_TRUE : Opcode::POP_JUMP_IF_FALSE, loop, location);
  }
  c.addop(Opcode::POP_ITER, Location::none());
  if (!collects) TULO_CHECK_OK(c.addop_load_const(ConstantValue::boolean(builtin != Builtin::All), location));
  c.addop_jump(Opcode::JUMP, end, location);
  c.use_label(cleanup);
  c.addop(Opcode::END_FOR, Location::none());
  c.addop(Opcode::POP_ITER, Location::none());
  if (builtin == Builtin::Tuple) {
    c.addop_i(Opcode::CALL_INTRINSIC_1, 6, location);  // INTRINSIC_LIST_TO_TUPLE
  } else if (!collects) {
    TULO_CHECK_OK(c.addop_load_const(ConstantValue::boolean(builtin == Builtin::All), location));
  }
  c.addop_jump(Opcode::JUMP, end, location);
  c.use_label(skip);
  return true;
}

}  // namespace

void note_bare_generator(Codegen& c, const python::Arguments& arguments) {
  if (arguments.args.size() != 1) return;
  const auto* generator = arguments.args[0]->if_is<python::GeneratorExp>();
  if (generator == nullptr || generator->parenthesized) return;
  c.expression_module_state.bare_generator_ranges.emplace(generator->node_id, arguments.range);
}

CompileResult<void> compile_call(Codegen& c, const python::Call& e) {
  note_bare_generator(c, *e.arguments);
  TULO_TRY(const bool method, maybe_optimize_method_call(c, e));
  if (method) return Ok();
  if (call_warns(c, *e.func)) c.note_warning();
  const Location func_location = c.loc(*e.func);
  if (!target::pushes_null_after_callable(c.target())) {
    c.addop(Opcode::PUSH_NULL, func_location);
    TULO_CHECK_OK(c.visit_expr(*e.func));
    return call_helper_with(c, c.loc(e), 0, nullptr, e.arguments->args, e.arguments->keywords);
  }
  TULO_CHECK_OK(c.visit_expr(*e.func));
  if (target::inlines_builtin_calls_on_generators(c.target())) {
    LabelId skip_normal_call;
    TULO_TRY(const bool optimized, maybe_optimize_function_call(c, e, skip_normal_call));
    c.addop(Opcode::PUSH_NULL, func_location);
    TULO_CHECK_OK(call_helper_with(c, c.loc(e), 0, nullptr, e.arguments->args, e.arguments->keywords));
    if (optimized) c.use_label(skip_normal_call);
    return Ok();
  }
  c.addop(Opcode::PUSH_NULL, func_location);
  return call_helper_with(c, c.loc(e), 0, nullptr, e.arguments->args, e.arguments->keywords);
}

CompileResult<void> call_helper_with(Codegen& c, const Location& location, int already_pushed,
                                     const InjectedName* injected, python::ExprList args,
                                     python::NodeList<python::Keyword*> keywords) {
  // Before 3.14 the injected name is one more positional argument.
  const bool injected_last = injected != nullptr && !target::loads_injected_name_last(c.target());
  const int nelts = static_cast<int>(args.size()) + (injected_last ? 1 : 0);
  const int nkwelts = static_cast<int>(keywords.size());
  const bool ex_call = nelts + nkwelts * 2 > kStackUseGuideline || has_starred(args) || has_double_star(keywords);
  if (!ex_call) {
    for (const python::Expr* arg : args) TULO_CHECK_OK(c.visit_expr(*arg));
    int count = nelts;
    if (injected != nullptr) {
      TULO_CHECK_OK(c.nameop(injected->name, python::ExprContext::Load,
                             injected_last ? injected->location : location));
      if (!injected_last) ++count;
    }
    if (nkwelts != 0) {
      TULO_CHECK_OK(visit_keywords(c, keywords, 0, keywords.size()));
      TULO_CHECK_OK(call_simple_kw_helper(c, location, keywords));
    }
    add_call(c, location, already_pushed + count + nkwelts, nkwelts != 0);
    return Ok();
  }

  // Positional arguments as one tuple.
  if (already_pushed == 0 && injected == nullptr && args.size() == 1 && args[0]->is<python::Starred>()) {
    TULO_CHECK_OK(c.visit_expr(*args[0]->as<python::Starred>().value));
  } else {
    TULO_CHECK_OK(starunpack_helper(c, location, args, injected, already_pushed, SequenceKind::Tuple));
  }
  // Keyword arguments as one dict: runs of named ones, merged with each `**` mapping.
  if (nkwelts != 0) {
    bool have_dict = false;
    uint32_t seen = 0;
    for (uint32_t i = 0; i < keywords.size(); ++i) {
      const python::Keyword* keyword = keywords[i];
      if (keyword->arg.present()) {
        ++seen;
        continue;
      }
      if (seen != 0) {
        TULO_CHECK_OK(subkwargs(c, location, keywords, i - seen, i));
        if (have_dict) c.addop_i(Opcode::DICT_MERGE, 1, location);
        have_dict = true;
        seen = 0;
      }
      if (!have_dict) {
        c.addop_i(Opcode::BUILD_MAP, 0, location);
        have_dict = true;
      }
      TULO_CHECK_OK(c.visit_expr(*keyword->value));
      c.addop_i(Opcode::DICT_MERGE, 1, location);
    }
    if (seen != 0) {
      TULO_CHECK_OK(subkwargs(c, location, keywords, keywords.size() - seen, keywords.size()));
      if (have_dict) c.addop_i(Opcode::DICT_MERGE, 1, location);
    }
  }
  if (target::call_function_ex_takes_null_kwargs(c.target())) {
    if (nkwelts == 0) c.addop(Opcode::PUSH_NULL, location);
    c.addop(Opcode::CALL_FUNCTION_EX, location);
  } else {
    c.addop_i(Opcode::CALL_FUNCTION_EX, nkwelts > 0 ? 1 : 0, location);
  }
  return Ok();
}

}  // namespace tulo::compiler::codegen::expressions

namespace tulo::compiler::codegen {

CompileResult<void> Codegen::call_helper(const Location& location, int already_pushed, python::ExprList args,
                                         python::NodeList<python::Keyword*> keywords) {
  return expressions::call_helper_with(*this, location, already_pushed, nullptr, args, keywords);
}

}  // namespace tulo::compiler::codegen
